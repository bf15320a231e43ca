/*
 * Formats device identifiers as short text for messages, using stack buffers for the numeric
 * parts.
 */
#include "link/channel_target.h"

#include <cstdio>

#include "channels/serial_channel.h"

std::string DefaultHidIds() {
    char text[16];
    std::snprintf(text, sizeof(text), "%04X:%04X", DEFAULT_HID_VENDOR, DEFAULT_HID_PRODUCT);
    return text;
}

std::string ChannelTarget::Describe() const {
    char text[64];
    switch (kind) {
        case CHANNEL_SERIAL:
            return CSerialChannel::PortName(serialPath);
        case CHANNEL_UDP:
            // The address is in host order, so its top byte prints first: 0xC0A8010B gives
            // 192.168.1.11.
            std::snprintf(text, sizeof(text), "udp %u.%u.%u.%u:%u", (udpAddress >> 24) & 0xFF,
                          (udpAddress >> 16) & 0xFF, (udpAddress >> 8) & 0xFF, udpAddress & 0xFF,
                          udpPort);
            return text;
        case CHANNEL_HID:
            std::snprintf(text, sizeof(text), "hid %04X:%04X", vendorId, productId);
            // The serial number is joined as a std::string, so its length is not bound by the 64
            // characters of `text`.
            return hidSerial.empty() ? std::string(text) : text + (":" + hidSerial);
        default:
            return "channel " + std::to_string(kind);
    }
}
