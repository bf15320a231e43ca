#include "cli/transport.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "channels/serial_channel.h"

namespace {

// Hexadecimal text of at most four digits, an optional "0x" before them.
bool ParseHexId(std::string text, uint16_t& value) {
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text = text.substr(2);
    }
    if (text.empty() || text.size() > 4) {
        return false;
    }
    char* end = nullptr;
    const unsigned long parsed = std::strtoul(text.c_str(), &end, 16);
    if (*end != '\0') {
        return false;
    }
    value = static_cast<uint16_t>(parsed);
    return true;
}

bool ParseDecimal(const std::string& text, uint32_t limit, uint32_t& value) {
    if (text.empty() || text.size() > 10 ||
        text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    const unsigned long long parsed = std::strtoull(text.c_str(), nullptr, 10);
    if (parsed > limit) {
        return false;
    }
    value = static_cast<uint32_t>(parsed);
    return true;
}

}  // namespace

bool BaudIndexOf(uint32_t rate, uint32_t& index, std::string& error) {
    for (uint32_t i = 0; i < CSerialChannel::BAUD_COUNT; ++i) {
        if (CSerialChannel::BaudRate(i) == rate) {
            index = i;
            return true;
        }
    }
    error = "--baud " + std::to_string(rate) +
            ": the bootloader runs at 9600, 19200, 38400, 57600 or 115200 baud";
    return false;
}

bool ParseHidIds(const std::string& text, uint16_t& vendorId, uint16_t& productId,
                 std::string& error) {
    if (text.empty()) {
        vendorId = DEFAULT_HID_VENDOR;
        productId = DEFAULT_HID_PRODUCT;
        return true;
    }
    const size_t colon = text.find(':');
    if (colon == std::string::npos || !ParseHexId(text.substr(0, colon), vendorId) ||
        !ParseHexId(text.substr(colon + 1), productId)) {
        error = "--hid " + text + ": expected VID:PID in hexadecimal, for example 04D8:003C";
        return false;
    }
    return true;
}

bool ResolveUdp(const std::string& text, ChannelTarget& target, std::string& error) {
    std::string host = text;
    uint32_t port = DEFAULT_UDP_PORT;
    const size_t colon = text.rfind(':');
    if (colon != std::string::npos) {
        host = text.substr(0, colon);
        if (!ParseDecimal(text.substr(colon + 1), 65535, port) || port == 0) {
            error = "--udp " + text + ": the port must be a number from 1 to 65535";
            return false;
        }
    }
    if (host.empty()) {
        error = "--udp " + text + ": no host given";
        return false;
    }
    in_addr address{};
    if (inet_pton(AF_INET, host.c_str(), &address) != 1) {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_DGRAM;
        addrinfo* found = nullptr;
        const int result = getaddrinfo(host.c_str(), nullptr, &hints, &found);
        if (result != 0 || found == nullptr) {
            error = "--udp " + text + ": cannot resolve " + host + " to an IPv4 address (" +
                    gai_strerror(result) + ")";
            return false;
        }
        address = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
        freeaddrinfo(found);
    }
    target.kind = CHANNEL_UDP;
    target.udpAddress = ntohl(address.s_addr);
    target.udpPort = static_cast<uint16_t>(port);
    return true;
}

bool ResolveSerialPort(const std::string& text, ChannelTarget& target, std::string& error) {
    CSerialPortRegistry& registry = CSerialPortRegistry::Instance();
    std::string path = text;
    uint32_t number = 0;
    if (text.size() > 3 && text.compare(0, 3, "COM") == 0 &&
        text.find_first_not_of("0123456789", 3) == std::string::npos) {
        // The numbers are handed out as the ports are listed, the same way `velkor ports` does.
        CSerialChannel::ListPorts();
        path = ParseDecimal(text.substr(3), 0xFFFFFFFFu, number) ? registry.PathForNumber(number)
                                                                 : std::string();
        if (path.empty()) {
            error = text + ": no such serial port (see `velkor ports`)";
            return false;
        }
    }
    target.kind = CHANNEL_SERIAL;
    target.serialPath = path;
    return true;
}
