// The serial port list on Windows and the COM numbers its ports keep: a port's number is its own
// COM number, so that "COM5" means what the system and its Device Manager call COM5.

#include <algorithm>

#include "channels/serial_channel.h"
#include "channels/win/com_ports.h"

uint32_t CSerialPortRegistry::PreferredNumber(const std::string& path) {
    return ComPortNumber(path);
}

std::vector<SerialPortInfo> CSerialChannel::ListPorts(uint32_t highest) {
    CSerialPortRegistry& registry = CSerialPortRegistry::Instance();
    std::vector<SerialPortInfo> ports;
    for (const ComPort& comPort : ListComPorts()) {
        // Every port gets its number, also those beyond `highest`, so that a face can name them.
        SerialPortInfo port;
        port.path = comPort.device;
        port.number = registry.NumberForPath(port.path);
        if (port.number == 0 || port.number > highest) {
            continue;
        }
        port.usb = comPort.usb;
        ports.push_back(std::move(port));
    }
    std::sort(ports.begin(), ports.end(),
              [](const SerialPortInfo& a, const SerialPortInfo& b) { return a.number < b.number; });
    return ports;
}

bool CSerialChannel::Exists(const std::string& path) {
    const uint32_t number = ComPortNumber(path);
    const std::vector<ComPort> ports = ListComPorts();
    return std::any_of(ports.begin(), ports.end(),
                       [number](const ComPort& port) { return port.number == number; });
}

std::string CSerialChannel::PortName(const std::string& path) {
    const uint32_t number = ComPortNumber(path);
    return number != 0 ? "COM" + std::to_string(number) : path;
}
