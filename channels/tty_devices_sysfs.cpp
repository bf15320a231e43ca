// The serial ports read from sysfs by hand: the fallback when libudev cannot be used, and the
// reader of a fake device tree in tests.

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "channels/tty_devices.h"

namespace fs = std::filesystem;

namespace {

// A missing or unopenable file gives nullopt, an existing but empty one "". Only the first line is
// read, and its trailing whitespace is dropped.
std::optional<std::string> ReadAttribute(const fs::path& file) {
    std::ifstream in(file);
    if (!in) {
        return std::nullopt;
    }
    std::string value;
    std::getline(in, value);
    while (!value.empty() && std::isspace(static_cast<unsigned char>(value.back()))) {
        value.pop_back();
    }
    return value;
}

// The whole text must be hexadecimal and fit 16 bits: "0403" gives 0x0403, while "12345" or "04g3"
// gives 0, the same as a missing file.
uint16_t HexAttribute(const fs::path& file) {
    const std::string text = ReadAttribute(file).value_or("");
    char* end = nullptr;
    const unsigned long value = std::strtoul(text.c_str(), &end, 16);
    return text.empty() || *end != '\0' || value > 0xFFFF ? 0 : static_cast<uint16_t>(value);
}

// The USB device above the tty, when there is one: tty -> interface -> USB device.
UsbIdentity ReadUsbIdentity(const fs::path& deviceLink, const fs::path& sysRoot) {
    UsbIdentity identity;
    std::error_code error;
    // The link has to be resolved first: parent_path() works on the text of a path, so from the
    // unresolved link it would climb through the class directory instead of the device's real
    // ancestors.
    fs::path dir = fs::canonical(deviceLink, error);
    if (error) {
        return identity;
    }
    const fs::path stop = fs::weakly_canonical(sysRoot, error);
    // Looks at the resolved directory and at most three ancestors, never at the sysfs root or
    // above. The nearest directory with an idVendor wins, so a hub further up is not taken for the
    // adapter.
    for (int level = 0; level < 4 && !dir.empty() && dir != stop && dir != dir.root_path();
         ++level, dir = dir.parent_path()) {
        if (!fs::exists(dir / "idVendor", error)) {
            continue;
        }
        identity.present = true;
        identity.vendorId = HexAttribute(dir / "idVendor");
        identity.productId = HexAttribute(dir / "idProduct");
        identity.serial = ReadAttribute(dir / "serial").value_or("");
        identity.manufacturer = ReadAttribute(dir / "manufacturer").value_or("");
        identity.product = ReadAttribute(dir / "product").value_or("");
        break;
    }
    return identity;
}

}  // namespace

std::vector<TtyDevice> ListTtyDevicesFromSysfs(const std::string& deviceRoot) {
    const fs::path root = deviceRoot.empty() ? fs::path("/") : fs::path(deviceRoot);
    const fs::path sysRoot = root / "sys";
    std::vector<TtyDevice> devices;
    std::error_code error;
    // A tty class directory that cannot be opened gives an empty list; an error midway ends the
    // loop and keeps the ports found so far.
    for (fs::directory_iterator it(sysRoot / "class" / "tty", error), end; !error && it != end;
         it.increment(error)) {
        const fs::path classDir = it->path();
        const fs::path deviceLink = classDir / "device";
        TtyDevice device;
        device.name = classDir.filename().string();
        device.node = (root / "dev" / device.name).string();
        // Kept apart from `error`, which the loop condition tests: a failed check on one port must
        // not end the listing.
        std::error_code ignored;
        // No device link: a virtual console or the like. Type 0: an empty 8250 slot.
        if (!fs::exists(deviceLink, ignored) || !fs::exists(device.node, ignored) ||
            ReadAttribute(classDir / "type").value_or("") == "0") {
            continue;
        }
        // modemManagerIgnores keeps its default false, since no udev property is read here.
        device.usb = ReadUsbIdentity(deviceLink, sysRoot);
        devices.push_back(std::move(device));
    }
    std::sort(devices.begin(), devices.end(),
              [](const TtyDevice& a, const TtyDevice& b) { return NaturalLess(a.name, b.name); });
    return devices;
}

std::vector<TtyDevice> ListTtyDevices(const std::string& deviceRoot) {
    std::vector<TtyDevice> devices;
    // A successful udev listing is final even when it is empty; sysfs is read only after a failure
    // or for a given root.
    if (deviceRoot.empty() && ListTtyDevicesWithUdev(devices)) {
        return devices;
    }
    return ListTtyDevicesFromSysfs(deviceRoot);
}

bool NaturalLess(const std::string& a, const std::string& b) {
    auto split = [](const std::string& s) {
        size_t digits = s.size();
        while (digits > 0 && std::isdigit(static_cast<unsigned char>(s[digits - 1]))) {
            --digits;
        }
        const std::string tail = s.substr(digits);
        // "ttyS10" splits into ("ttyS", 10). A tail of more than 9 digits counts as 0, which keeps
        // std::stoul from throwing on overflow.
        return std::make_pair(s.substr(0, digits),
                              tail.empty() || tail.size() > 9 ? 0UL : std::stoul(tail));
    };
    const auto ka = split(a);
    const auto kb = split(b);
    // Equal keys fall back to plain text order, so "ttyS01" and "ttyS1", both ("ttyS", 1), still
    // have a fixed order.
    return ka != kb ? ka < kb : a < b;
}
