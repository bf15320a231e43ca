// The numbering of serial ports as COMn for the faces, the same on every platform; only the
// number a path prefers (CSerialPortRegistry::PreferredNumber) comes from the platform's listing.

#include "channels/serial_channel.h"

namespace {

constexpr uint32_t HIGHEST_PORT = 128;
// On Linux the preferred ranges end at 96 (ttyACM31 is 65 + 31), so the search from here leaves
// them alone.
constexpr uint32_t FIRST_OTHER_PORT = 97;  // ports without a fixed range, and explicit paths

}  // namespace

CSerialPortRegistry& CSerialPortRegistry::Instance() {
    static CSerialPortRegistry s_registry;
    return s_registry;
}

uint32_t CSerialPortRegistry::NumberForPath(const std::string& path) {
    // Held from look-up to insertion, so two threads asking for the same new path get the same
    // number.
    std::lock_guard<std::mutex> lock(m_mutex);
    auto known = m_numberByPath.find(path);
    if (known != m_numberByPath.end()) {
        return known->second;
    }
    auto isFree = [this](uint32_t number) { return m_pathByNumber.count(number) == 0; };
    uint32_t number = PreferredNumber(path);
    // On Linux /dev/ttyUSB3 prefers 36; if another path holds 36, it gets the first free number
    // from 97 up.
    if (number == 0 || !isFree(number)) {
        number = 0;
        for (uint32_t candidate = FIRST_OTHER_PORT; candidate <= HIGHEST_PORT; ++candidate) {
            if (isFree(candidate)) {
                number = candidate;
                break;
            }
        }
        // Last resort once 97 to 128 are full, since a number taken here may be one that a later
        // port prefers.
        for (uint32_t candidate = 1; number == 0 && candidate < FIRST_OTHER_PORT; ++candidate) {
            if (isFree(candidate)) {
                number = candidate;
            }
        }
    }
    // Both maps change together, so they stay inverses of each other. A 0 is not recorded, so the
    // path is tried afresh on the next call.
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

// The device root survives a reset.
void CSerialPortRegistry::Reset() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_pathByNumber.clear();
    m_numberByPath.clear();
}

std::vector<std::pair<uint32_t, std::string>> CSerialPortRegistry::Assignments() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Returns a copy, so callers can go through it without the lock.
    return {m_pathByNumber.begin(), m_pathByNumber.end()};
}

void CSerialChannel::EnumeratePorts(std::vector<uint32_t>& ports, uint32_t highest) {
    // Returning early also avoids ListPorts, which on Linux gives numbers to newly found ports as
    // it lists them.
    if (highest == 0) {
        return;
    }
    for (const SerialPortInfo& port : ListPorts(highest)) {
        ports.push_back(port.number);
    }
}
