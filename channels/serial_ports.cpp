// The serial port list and the numbering of ports as COMn for the faces. Everything here comes
// from sysfs: opening a port to find out whether it exists raises DTR, which resets many boards.

#include <fcntl.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>

#include "channels/serial_channel.h"

namespace fs = std::filesystem;

namespace {

constexpr uint32_t HIGHEST_PORT = 128;
constexpr uint32_t FIRST_OTHER_PORT = 97;  // ports without a fixed range, and explicit paths
constexpr uint32_t PORTS_PER_RANGE = 32;

const char* const PERMISSION_PROBLEM =
    "permission denied: add yourself to the dialout group (sudo usermod -aG dialout $USER, "
    "then log in again)";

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

std::string DriverName(const fs::path& deviceLink) {
    std::error_code error;
    fs::path target = fs::read_symlink(deviceLink / "driver", error);
    return error ? std::string() : target.filename().string();
}

// An 8250 driver registers a slot for every possible on-board UART; only those with a UART
// behind them have a type other than 0 (PORT_UNKNOWN).
bool HasUartBehindIt(const fs::path& classDir, const fs::path& deviceLink, const fs::path& node) {
    if (std::optional<std::string> type = ReadAttribute(classDir / "type")) {
        return !type->empty() && *type != "0";
    }
    const std::string driver = DriverName(deviceLink);
    if (driver != "serial8250" && driver != "8250") {
        return true;
    }
    // An old kernel without the type attribute: only the driver can tell.
    int fd = open(node.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    serial_struct info{};
    const bool real = ioctl(fd, TIOCGSERIAL, &info) == 0 && info.type != PORT_UNKNOWN;
    close(fd);
    return real;
}

// Manufacturer, product and serial number of the USB device above the tty, when there is one.
void ReadUsbDescription(const fs::path& deviceLink, const fs::path& sysRoot, SerialPortInfo& port) {
    std::error_code error;
    fs::path dir = fs::canonical(deviceLink, error);
    if (error) {
        return;
    }
    const fs::path stop = fs::weakly_canonical(sysRoot, error);
    // tty -> interface -> USB device: a few levels at most.
    for (int level = 0; level < 4 && !dir.empty() && dir != stop && dir != dir.root_path();
         ++level, dir = dir.parent_path()) {
        if (!fs::exists(dir / "idVendor", error)) {
            continue;
        }
        std::string text;
        for (const char* attribute : {"manufacturer", "product"}) {
            std::optional<std::string> value = ReadAttribute(dir / attribute);
            if (value && !value->empty()) {
                text += (text.empty() ? "" : " ") + *value;
            }
        }
        port.description = text;
        port.serial = ReadAttribute(dir / "serial").value_or("");
        return;
    }
}

std::string ProblemOf(const std::string& node) {
    if (access(node.c_str(), R_OK | W_OK) == 0) {
        return "";
    }
    const int error = errno;
    if (error == EACCES || error == EPERM) {
        return PERMISSION_PROBLEM;
    }
    return std::strerror(error);
}

struct FoundTty {
    std::string name;
    fs::path classDir;
};

// Natural order, so that ttyS2 comes before ttyS10 when numbers are handed out.
bool NaturalLess(const std::string& a, const std::string& b) {
    auto split = [](const std::string& s) {
        size_t digits = s.size();
        while (digits > 0 && std::isdigit(static_cast<unsigned char>(s[digits - 1]))) {
            --digits;
        }
        const std::string tail = s.substr(digits);
        return std::make_pair(s.substr(0, digits),
                              tail.empty() || tail.size() > 9 ? 0UL : std::stoul(tail));
    };
    auto ka = split(a);
    auto kb = split(b);
    return ka != kb ? ka < kb : a < b;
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
    const fs::path sysRoot = fs::path(root.empty() ? "/" : root) / "sys";
    const fs::path classRoot = sysRoot / "class" / "tty";
    const fs::path devRoot = fs::path(root.empty() ? "/" : root) / "dev";

    std::vector<FoundTty> ttys;
    std::error_code error;
    for (fs::directory_iterator it(classRoot, error), end; !error && it != end;
         it.increment(error)) {
        ttys.push_back({it->path().filename().string(), it->path()});
    }
    std::sort(ttys.begin(), ttys.end(),
              [](const FoundTty& a, const FoundTty& b) { return NaturalLess(a.name, b.name); });

    std::vector<SerialPortInfo> ports;
    std::set<std::string> considered;
    for (const FoundTty& tty : ttys) {
        // Virtual consoles, ptys and the like have no hardware device behind them.
        const fs::path deviceLink = tty.classDir / "device";
        if (!fs::exists(deviceLink, error)) {
            continue;
        }
        const fs::path node = devRoot / tty.name;
        considered.insert(node.string());
        if (!fs::exists(node, error)) {
            continue;
        }
        if (!HasUartBehindIt(tty.classDir, deviceLink, node)) {
            continue;
        }
        SerialPortInfo port;
        port.path = node.string();
        port.number = registry.NumberForPath(port.path);
        if (port.number == 0 || port.number > highest) {
            continue;
        }
        ReadUsbDescription(deviceLink, sysRoot, port);
        port.problem = ProblemOf(port.path);
        ports.push_back(port);
    }

    // Paths named explicitly (a pseudo-terminal given on the command line) while they exist.
    for (const auto& assignment : registry.Assignments()) {
        const uint32_t number = assignment.first;
        const std::string& path = assignment.second;
        const bool listed =
            std::any_of(ports.begin(), ports.end(),
                        [number](const SerialPortInfo& p) { return p.number == number; });
        if (listed || number > highest || considered.count(path) != 0 ||
            access(path.c_str(), F_OK) != 0) {
            continue;
        }
        SerialPortInfo port;
        port.number = number;
        port.path = path;
        port.problem = ProblemOf(path);
        ports.push_back(port);
    }

    std::sort(ports.begin(), ports.end(),
              [](const SerialPortInfo& a, const SerialPortInfo& b) { return a.number < b.number; });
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
