#pragma once

#include <cstdint>
#include <string>

// The channel a device command reaches the device through, resolved from the command line.
struct Transport {
    enum class Kind { Serial, Udp, Hid };
    Kind kind = Kind::Serial;
    // Serial: the port's device path and its "COMn" number in this process.
    std::string serialPath;
    uint32_t serialNumber = 0;
    // UDP: IPv4 address in host order, port in host order, and the host as written.
    uint32_t udpAddress = 0;
    uint32_t udpPort = 0;
    std::string udpHost;
    // USB HID ids, and the serial number that picks one of several devices ("" for any).
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    std::string hidSerial;

    // "COM3 (/dev/ttyUSB0)", "udp 127.0.0.1:6234", "hid 04D8:003C", "hid 04D8:003C:A1".
    std::string Describe() const;
};

constexpr uint32_t DEFAULT_UDP_PORT = 6234;
constexpr uint16_t DEFAULT_HID_VENDOR = 0x04D8;
constexpr uint16_t DEFAULT_HID_PRODUCT = 0x003C;
constexpr uint32_t DEFAULT_BAUD = 57600;

// Each returns false with `error` set (a sentence for the user) when the text is not usable.

// The serial channel's baud table index for `rate` (9600, 19200, 38400, 57600, 115200).
bool BaudIndexOf(uint32_t rate, uint32_t& index, std::string& error);
// "VID:PID" in hexadecimal (an optional 0x each); "" gives the defaults 04D8:003C.
bool ParseHidIds(const std::string& text, uint16_t& vendorId, uint16_t& productId,
                 std::string& error);
// "VID:PID" or "VID:PID:SERIAL" ("" the default ids). Pins the serial number for the HID
// channel of this process, so that opening by ids takes that device.
bool ResolveHid(const std::string& text, Transport& transport, std::string& error);
// "HOST" or "HOST:PORT"; HOST a dotted IPv4 address or a name resolved to IPv4.
bool ResolveUdp(const std::string& text, Transport& transport, std::string& error);
// A device path (such as /dev/serial/by-id/...), "COMn" as `velkor ports` numbers the ports,
// or a USB port selector: usb:SERIAL, usb:VID:PID or usb:VID:PID:SERIAL. Several ports
// matching a selector is an error that lists them.
bool ResolveSerialPort(const std::string& text, Transport& transport, std::string& error);
