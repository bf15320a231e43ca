// The serial port list and the numbering of ports as COMn for the faces. Nothing here opens a
// port: opening one to find out whether it exists raises DTR, which resets many boards.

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

constexpr uint32_t HIGHEST_PORT = 128;
constexpr uint32_t FIRST_OTHER_PORT = 97;  // ports without a fixed range, and explicit paths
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

// The number a device name gets when it is free: on-board ports keep their classic COM numbers,
// USB adapters and modems get ranges of their own so that plugging one in does not renumber the
// others. 0 when the name has no fixed place.
uint32_t PreferredNumber(const std::string& path) {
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

UdevMatch UdevMatchOf(const TtyDevice& device) {
    UdevMatch match;
    match.usb = device.usb.present;
    match.vendorId = device.usb.vendorId;
    match.productId = device.usb.productId;
    match.kernelName = device.name;
    return match;
}

}  // namespace

CSerialPortRegistry& CSerialPortRegistry::Instance() {
    static CSerialPortRegistry s_registry;
    return s_registry;
}

uint32_t CSerialPortRegistry::NumberForPath(const std::string& path) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto known = m_numberByPath.find(path);
    if (known != m_numberByPath.end()) {
        return known->second;
    }
    auto isFree = [this](uint32_t number) { return m_pathByNumber.count(number) == 0; };
    uint32_t number = PreferredNumber(path);
    if (number == 0 || !isFree(number)) {
        number = 0;
        for (uint32_t candidate = FIRST_OTHER_PORT; candidate <= HIGHEST_PORT; ++candidate) {
            if (isFree(candidate)) {
                number = candidate;
                break;
            }
        }
        for (uint32_t candidate = 1; number == 0 && candidate < FIRST_OTHER_PORT; ++candidate) {
            if (isFree(candidate)) {
                number = candidate;
            }
        }
    }
    if (number != 0) {
        m_pathByNumber[number] = path;
        m_numberByPath[path] = number;
    }
    return number;
}

std::string CSerialPortRegistry::PathForNumber(uint32_t number) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto known = m_pathByNumber.find(number);
    return known == m_pathByNumber.end() ? std::string() : known->second;
}

void CSerialPortRegistry::SetDeviceRoot(const std::string& root) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_deviceRoot = root;
}

const std::string& CSerialPortRegistry::DeviceRoot() const {
    return m_deviceRoot;
}

void CSerialPortRegistry::Reset() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_pathByNumber.clear();
    m_numberByPath.clear();
}

std::vector<std::pair<uint32_t, std::string>> CSerialPortRegistry::Assignments() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return {m_pathByNumber.begin(), m_pathByNumber.end()};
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
    DescribePortStates(ports, (fs::path(root.empty() ? "/" : root) / "dev").string());
    return ports;
}

void CSerialChannel::EnumeratePorts(std::vector<uint32_t>& ports, uint32_t highest) {
    if (highest == 0) {
        return;
    }
    for (const SerialPortInfo& port : ListPorts(highest)) {
        ports.push_back(port.number);
    }
}

std::string CSerialChannel::BaudRateList() {
    std::string list;
    for (uint32_t i = 0; i < BAUD_COUNT; ++i) {
        list += (i == 0 ? "" : i + 1 == BAUD_COUNT ? " or " : ", ") + std::to_string(BaudRate(i));
    }
    return list;
}
