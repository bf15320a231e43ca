#pragma once

#include <cstdint>
#include <string>

#include "link/channel_target.h"

// Resolving the device options of the command line into a channel target. Each returns false
// with `error` set (a sentence for the user) when the text is not usable.

// The serial channel's baud table index for `rate` (9600, 19200, 38400, 57600, 115200).
bool BaudIndexOf(uint32_t rate, uint32_t& index, std::string& error);
// "VID:PID" in hexadecimal (an optional 0x each); "" gives the defaults 04D8:003C.
bool ParseHidIds(const std::string& text, uint16_t& vendorId, uint16_t& productId,
                 std::string& error);
// "VID:PID" or "VID:PID:SERIAL" ("" the default ids): the USB HID device to open.
bool ResolveHid(const std::string& text, ChannelTarget& target, std::string& error);
// "HOST" or "HOST:PORT"; HOST a dotted IPv4 address or a name resolved to IPv4.
bool ResolveUdp(const std::string& text, ChannelTarget& target, std::string& error);
// What became of a --port text.
enum class PortLookup {
    Found,      // `target` holds the port's path
    Malformed,  // the text cannot be read as a port (a usage error)
    NotFound,   // no such port, or several where one was meant
};

// A device path (such as /dev/serial/by-id/...), "COMn" as `velkor ports` numbers the ports,
// or a USB port selector: usb:SERIAL, usb:VID:PID or usb:VID:PID:SERIAL. Several ports
// matching a selector are refused with their list in `error`.
PortLookup ResolveSerialPort(const std::string& text, ChannelTarget& target, std::string& error);
