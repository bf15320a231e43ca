// The serial port list and the COM numbers Linux ports prefer. Nothing here opens a port:
// opening one to find out whether it exists raises DTR, which resets many boards.

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <optional>

#include "channels/port_inventory.h"
#include "channels/serial_channel.h"
#include "channels/tty_devices.h"

namespace fs = std::filesystem;

namespace {

constexpr uint32_t PORTS_PER_RANGE = 32;

// The trailing decimal number of a device name after `prefix` ("ttyUSB3" -> 3).
std::optional<uint32_t> IndexAfter(const std::string& name, const std::string& prefix) {
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) {
        return std::nullopt;
    }
    uint32_t value = 0;
    for (size_t i = prefix.size(); i < name.size(); ++i) {
        if (!std::isdigit(static_cast<unsigned char>(name[i])) || value > 1000000) {
            return std::nullopt;
        }
        value = value * 10 + static_cast<uint32_t>(name[i] - '0');
    }
    return value;
}

UdevMatch UdevMatchOf(const TtyDevice& device) {
    UdevMatch match;
    match.usb = device.usb.present;
    match.vendorId = device.usb.vendorId;
    match.productId = device.usb.productId;
    match.kernelName = device.name;
    return match;
}

}  // namespace

// The number a device name gets when it is free: on-board ports keep their classic COM numbers,
// USB adapters and modems get ranges of their own so that plugging one in does not renumber the
// others. 0 when the name has no fixed place.
uint32_t CSerialPortRegistry::PreferredNumber(const std::string& path) {
    const std::string name = fs::path(path).filename().string();
    struct Range {
        const char* prefix;
        uint32_t first;
    };
    static const Range RANGES[] = {{"ttyS", 1}, {"ttyUSB", 33}, {"ttyACM", 65}};
    for (const Range& range : RANGES) {
        std::optional<uint32_t> index = IndexAfter(name, range.prefix);
        if (index && *index < PORTS_PER_RANGE) {
            return range.first + *index;
        }
    }
    return 0;
}

std::vector<SerialPortInfo> CSerialChannel::ListPorts(uint32_t highest) {
    CSerialPortRegistry& registry = CSerialPortRegistry::Instance();
    const std::string root = registry.DeviceRoot();
    std::vector<SerialPortInfo> ports;
    for (const TtyDevice& device : ListTtyDevices(root)) {
        SerialPortInfo port;
        port.path = device.node;
        port.number = registry.NumberForPath(port.path);
        if (port.number == 0 || port.number > highest) {
            continue;
        }
        port.usb = device.usb;
        port.modemManagerIgnores = device.modemManagerIgnores;
        port.udevManaged = true;
        port.udev = UdevMatchOf(device);
        ports.push_back(std::move(port));
    }

    // Paths named explicitly (a pseudo-terminal given on the command line) while they exist.
    for (const auto& [number, path] : registry.Assignments()) {
        const bool listed =
            std::any_of(ports.begin(), ports.end(),
                        [wanted = number](const SerialPortInfo& p) { return p.number == wanted; });
        if (listed || number > highest || access(path.c_str(), F_OK) != 0) {
            continue;
        }
        SerialPortInfo port;
        port.number = number;
        port.path = path;
        ports.push_back(std::move(port));
    }

    std::sort(ports.begin(), ports.end(),
              [](const SerialPortInfo& a, const SerialPortInfo& b) { return a.number < b.number; });
    FindByIdPaths(ports, (fs::path(root.empty() ? "/" : root) / "dev").string());
    return ports;
}

bool CSerialChannel::Exists(const std::string& path) {
    return access(path.c_str(), F_OK) == 0;
}

std::string CSerialChannel::PortName(const std::string& path) {
    return path;
}
