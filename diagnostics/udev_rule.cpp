/*
 * Builds the text of udev rules for a device and searches rules folders for lines that already
 * grant access to a USB device. Both halves spell ids through the same helper, so a rule written
 * here has the form the search looks for. The search joins continued lines, strips blanks and
 * lowers case before it compares, then reports the line as it was read. No state is kept between
 * calls.
 */
#include "diagnostics/udev_rule.h"

#include <grp.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

std::string Lowered(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Blanks inside quotes go too, so the result serves for matching and not for display.
std::string WithoutBlanks(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (!std::isspace(static_cast<unsigned char>(c))) {
            out += c;
        }
    }
    return out;
}

// Four digits with leading zeros, since the ids are compared as text: 0x483 gives "0483". The
// eight bytes hold the four digits and the terminator.
std::string HexId(uint16_t id) {
    char text[8];
    std::snprintf(text, sizeof text, "%04x", id);
    return text;
}

// What a rule line matches on, as udev writes it.
std::string MatchKeys(const UdevMatch& match) {
    if (!match.usb) {
        return "KERNEL==\"" + match.kernelName + "\"";
    }
    return "SUBSYSTEM==\"hidraw|tty\", ATTRS{idVendor}==\"" + HexId(match.vendorId) +
           "\", ATTRS{idProduct}==\"" + HexId(match.productId) + "\"";
}

std::string Describe(const UdevMatch& match) {
    if (!match.usb) {
        return "the port " + match.kernelName;
    }
    char text[48];
    std::snprintf(text, sizeof text, "the USB device %04X:%04X", match.vendorId, match.productId);
    return text;
}

// Expects text without blanks and in lower case, because the patterns are written that way. Both =
// and := count as an assignment of mode or group.
bool GrantsAccess(const std::string& compact) {
    return compact.find("tag+=\"uaccess\"") != std::string::npos ||
           compact.find("mode=") != std::string::npos ||
           compact.find("mode:=") != std::string::npos ||
           compact.find("group=") != std::string::npos ||
           compact.find("group:=") != std::string::npos;
}

}  // namespace

std::string UdevFallbackGroup() {
    // The order is the preference: on a system with both dialout and uucp but no plugdev, dialout
    // is returned.
    for (const char* group : {"plugdev", "dialout", "uucp"}) {
        if (getgrnam(group) != nullptr) {
            return group;
        }
    }
    return "plugdev";
}

std::string UdevRuleText(const UdevMatch& match, const std::string& group) {
    // Both rules carry the same keys, so they apply to the same nodes.
    const std::string keys = MatchKeys(match);
    // uaccess must be tagged before 73-seat-late.rules applies the seat's ACLs, hence the 60- file.
    return "# velkor: access to " + Describe(match) +
           " without root.\n"
           "# The user logged in at the seat gets access (systemd-logind); ModemManager leaves it "
           "alone.\n" +
           keys +
           ", TAG+=\"uaccess\", ENV{ID_MM_DEVICE_IGNORE}=\"1\"\n"
           "# Sessions without a seat (ssh, a server): members of the group " +
           group + ".\n" + keys + ", MODE=\"0660\", GROUP=\"" + group + "\"\n";
}

std::vector<std::string> UdevRuleFolders() {
    return {"/etc/udev/rules.d", "/run/udev/rules.d", "/usr/local/lib/udev/rules.d",
            "/usr/lib/udev/rules.d", "/lib/udev/rules.d"};
}

std::vector<InstalledUdevRule> FindInstalledUdevRules(uint16_t vendorId, uint16_t productId,
                                                      const std::vector<std::string>& folders) {
    // Lower case to suit the lowered line, and without the leading ATTRS{, so that ATTR{idVendor}
    // matches as well.
    const std::string vendorKey = "idvendor}==\"" + HexId(vendorId) + "\"";
    const std::string productKey = "idproduct}==\"" + HexId(productId) + "\"";
    std::vector<InstalledUdevRule> found;
    for (const std::string& folder : folders) {
        std::vector<fs::path> files;
        std::error_code error;
        // The error code overload does not throw on a folder that is missing or unreadable; the
        // loop ends and the next folder is tried.
        for (fs::directory_iterator it(folder, error), end; !error && it != end;
             it.increment(error)) {
            if (it->path().extension() == ".rules") {
                files.push_back(it->path());
            }
        }
        // Directory order is unspecified; sorting makes the order of the results repeatable within
        // a folder.
        std::sort(files.begin(), files.end());
        for (const fs::path& file : files) {
            std::ifstream in(file);
            std::string line;
            uint32_t number = 0;
            while (std::getline(in, line)) {
                ++number;
                const uint32_t first = number;
                // A rule may go on over several lines, each but the last ending in a backslash.
                while (!line.empty() && line.back() == '\\') {
                    std::string next;
                    if (!std::getline(in, next)) {
                        // The file ended after a backslash; what was joined so far is still
                        // examined.
                        break;
                    }
                    ++number;
                    line.pop_back();
                    line += next;
                }
                const std::string compact = Lowered(WithoutBlanks(line));
                // Blanks are already gone, so an indented comment is recognised by its first
                // character too.
                if (compact.empty() || compact[0] == '#') {
                    continue;
                }
                if (compact.find(vendorKey) != std::string::npos &&
                    compact.find(productKey) != std::string::npos && GrantsAccess(compact)) {
                    found.push_back({file.string(), first, line});
                }
            }
        }
    }
    return found;
}
