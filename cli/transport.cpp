/*
 * Turns the device texts of the command line into the fields of a channel target. Each kind of
 * device has its own resolver, which checks the whole text first and writes to the target only at
 * the end, so a refused text leaves the target as it was. The serial resolver also works with the
 * port registry, which ties COM numbers to paths for the run.
 */
#include "cli/transport.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "channels/hid_channel.h"
#include "channels/port_selector.h"
#include "channels/serial_channel.h"

namespace {

// Takes digits only, because strtoull alone would also accept blanks, a sign or trailing text. Ten
// digits fit easily into 64 bits, so the comparison with `limit` sees the true value: 4294967296
// is refused for a 32-bit limit instead of wrapping to 0. `value` stays unchanged on failure.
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
    error = "--baud " + std::to_string(rate) + ": the bootloader runs at " +
            CSerialChannel::BaudRateList() + " baud";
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
    // The missing colon is tested first, since npos + 1 would wrap to 0 and read the whole text as
    // the product id.
    if (colon == std::string::npos || !ParseUsbId(text.substr(0, colon), vendorId) ||
        !ParseUsbId(text.substr(colon + 1), productId)) {
        error =
            "--hid " + text + ": expected VID:PID in hexadecimal, for example " + DefaultHidIds();
        return false;
    }
    return true;
}

// Splits at the first two colons, so a serial number may itself hold colons: "04D8:003C:A:B" gives
// the serial "A:B". Without a second colon the whole text goes to the id parser, and "" ends up as
// the default ids.
bool ResolveHid(const std::string& text, ChannelTarget& target, std::string& error) {
    const size_t first = text.find(':');
    const size_t second = first == std::string::npos ? first : text.find(':', first + 1);
    const std::string serial = second == std::string::npos ? "" : text.substr(second + 1);
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    if (!ParseHidIds(text.substr(0, second), vendorId, productId, error) ||
        (second != std::string::npos && serial.empty())) {
        error = "--hid " + text + ": expected VID:PID or VID:PID:SERIAL, the ids in hexadecimal, " +
                "for example " + DefaultHidIds();
        return false;
    }
    target.kind = CHANNEL_HID;
    target.vendorId = vendorId;
    target.productId = productId;
    target.hidSerial = serial;
    return true;
}

bool ResolveUdp(const std::string& text, ChannelTarget& target, std::string& error) {
    // Has to come before the split at the colon: "fe80::1" would otherwise be read as host "fe80:"
    // and port 1.
    if (text.find('[') != std::string::npos || std::count(text.begin(), text.end(), ':') > 1) {
        error = "--udp " + text +
                ": an IPv6 address; the bootloader speaks IPv4: give an IPv4 address or a host "
                "name that has one";
        return false;
    }
    std::string host = text;
    uint32_t port = DEFAULT_UDP_PORT;
    const size_t colon = text.rfind(':');
    if (colon != std::string::npos) {
        host = text.substr(0, colon);
        // An empty port as in "host:" fails here as well. The limit of 65535 makes the later cast
        // to 16 bits lossless.
        if (!ParseDecimal(text.substr(colon + 1), 65535, port) || port == 0) {
            error = "--udp " + text + ": the port must be a number from 1 to 65535";
            return false;
        }
    }
    // Catches both an empty text and one with a port alone, such as ":6234".
    if (host.empty()) {
        error = "--udp " + text + ": no host given";
        return false;
    }
    in_addr address{};
    // A dotted address is taken directly; only other texts go to the resolver, which may block on
    // the network.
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
        // The first address found is used. The AF_INET hint makes the cast valid, and the copy
        // must be made before the list is freed.
        address = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
        freeaddrinfo(found);
    }
    target.kind = CHANNEL_UDP;
    target.udpAddress = ntohl(address.s_addr);
    target.udpPort = static_cast<uint16_t>(port);
    return true;
}

// A selector is first reduced to a path, which then runs through this function again and gets
// registered like a typed one. Found for a path does not mean that the device exists, as the path
// is not opened here.
PortLookup ResolveSerialPort(const std::string& text, ChannelTarget& target, std::string& error) {
    if (IsUsbPortSelector(text)) {
        const PortSelection selection = SelectUsbPort(text, CSerialChannel::ListPorts());
        error = selection.error;
        if (!error.empty()) {
            return selection.malformed ? PortLookup::Malformed : PortLookup::NotFound;
        }
        return ResolveSerialPort(selection.path, target, error);
    }
    CSerialPortRegistry& registry = CSerialPortRegistry::Instance();
    std::string path = text;
    // Only capital "COM" followed by nothing but digits counts as a number; "COM" alone or "com3"
    // is treated as a path.
    if (text.size() > 3 && text.compare(0, 3, "COM") == 0 &&
        text.find_first_not_of("0123456789", 3) == std::string::npos) {
        // The numbers are handed out as the ports are listed, the same way `velkor ports` does.
        CSerialChannel::ListPorts();
        uint32_t number = 0;
        // A number too large for 32 bits gives an empty path and so ends as "no such serial port",
        // like an unused number.
        path = ParseDecimal(text.substr(3), 0xFFFFFFFFu, number) ? registry.PathForNumber(number)
                                                                 : std::string();
        if (path.empty()) {
            error = text + ": no such serial port (see `velkor ports`)";
            return PortLookup::NotFound;
        }
    } else {
        // A path keeps a number for the run, so that listings name it like the other ports.
        registry.NumberForPath(path);
    }
    target.kind = CHANNEL_SERIAL;
    target.serialPath = path;
    return PortLookup::Found;
}
