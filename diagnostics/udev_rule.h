#pragma once

#include <cstdint>
#include <string>
#include <vector>

// udev rules that give a user access to a device node without root, and the rules installed on
// this system. Reads files only; nothing here changes the system.

// The device a rule is written for: a USB device by its ids (every hidraw and tty node below
// it), or, for a port with no USB device above it, the kernel's name of the node ("ttyS0").
struct UdevMatch {
    bool usb = false;
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    std::string kernelName;  // used when `usb` is false

    static UdevMatch Usb(uint16_t vendorId, uint16_t productId) {
        return {true, vendorId, productId, ""};
    }
};

// Where a rule written by hand goes, and what makes udev apply it to a device already present.
inline constexpr const char* UDEV_RULE_FILE = "/etc/udev/rules.d/60-velkor.rules";
inline constexpr const char* UDEV_RELOAD_COMMAND =
    "sudo udevadm control --reload-rules && sudo udevadm trigger";

// The group that the rule's fallback grants access to: the first of plugdev, dialout, uucp that
// exists on this system ("plugdev" when none does).
std::string UdevFallbackGroup();

// The rule text, comment lines included, ending in a newline. Two rules: one tags the node
// "uaccess" (the user logged in at the seat gets access from logind), the other gives `group`
// read and write access for sessions without a seat (ssh, a server). ModemManager is told to
// leave the device alone.
std::string UdevRuleText(const UdevMatch& match, const std::string& group);

// The rules.d folders udev reads, in its order of precedence.
std::vector<std::string> UdevRuleFolders();

// One rule line that names the device's ids and grants access (uaccess, a mode or a group).
struct InstalledUdevRule {
    std::string file;
    uint32_t line = 0;  // 1-based
    std::string text;
};

// The rules in `folders` (*.rules files) that match a USB device with these ids. Ids compare
// without regard to letter case, as udev's attribute values for ids are lower-case hex.
std::vector<InstalledUdevRule> FindInstalledUdevRules(uint16_t vendorId, uint16_t productId,
                                                      const std::vector<std::string>& folders);
