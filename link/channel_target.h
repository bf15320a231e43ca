#pragma once

#include <cstdint>
#include <string>

#include "link/commands.h"

// The serial channel's baud table index of the bootloader's rate by default: 57600.
constexpr uint32_t DEFAULT_BAUD_INDEX = 3;
// The running application listens at 9600 baud (index 0) for the wake string.
constexpr uint32_t WAKE_BAUD_INDEX = 0;
constexpr uint16_t DEFAULT_HID_VENDOR = 0x04D8;
constexpr uint16_t DEFAULT_HID_PRODUCT = 0x003C;
constexpr uint16_t DEFAULT_UDP_PORT = 6234;
// The device's UDP address when the operator has not set one: 192.168.1.11, host order.
constexpr uint32_t DEFAULT_UDP_ADDRESS = 0xC0A8010B;

// The default USB ids as the user writes them: "04D8:003C".
std::string DefaultHidIds();

// Where the device is, resolved by the face from what the user chose: a serial port by its
// device path, a USB HID device by its ids, or a UDP address.
struct ChannelTarget {
    ChannelKind kind = CHANNEL_SERIAL;
    std::string serialPath;                   // serial: "/dev/ttyUSB0", a pseudo-terminal ...
    uint32_t baudIndex = DEFAULT_BAUD_INDEX;  // serial: the bootloader's rate, 0 to 4
    uint32_t vendorId = DEFAULT_HID_VENDOR;   // USB HID
    uint32_t productId = DEFAULT_HID_PRODUCT;
    std::string hidSerial;                      // USB HID: "" for any serial number
    uint32_t udpAddress = DEFAULT_UDP_ADDRESS;  // UDP: IPv4, host order
    uint16_t udpPort = DEFAULT_UDP_PORT;
    // serial: open the port even when another program holds it (which would take the replies)
    bool openHeldPort = false;

    // How messages name the device: "/dev/ttyUSB0" (on Windows "COM5"), "udp 127.0.0.1:6234",
    // "hid 04D8:003C".
    std::string Describe() const;
};
