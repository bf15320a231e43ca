// The serial channel's bit rates, the same on every platform.

#include "channels/serial_channel.h"

const uint32_t CSerialChannel::s_baudTable[BAUD_COUNT] = {9600, 19200, 38400, 57600, 115200};

uint32_t CSerialChannel::BaudRate(uint32_t baudIndex) {
    return baudIndex < BAUD_COUNT ? s_baudTable[baudIndex] : 0;
}

std::string CSerialChannel::BaudRateList() {
    std::string list;
    for (uint32_t i = 0; i < BAUD_COUNT; ++i) {
        list += (i == 0 ? "" : i + 1 == BAUD_COUNT ? " or " : ", ") + std::to_string(BaudRate(i));
    }
    return list;
}
