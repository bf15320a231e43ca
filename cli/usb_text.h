#pragma once

#include <cstdint>
#include <string>

#include "channels/tty_devices.h"

// How the command line writes USB identities: ids in four upper-case hexadecimal digits.

// "04D8".
std::string HexId(uint16_t id);

// "0403:6001 FTDI FT232R USB UART, serial A9XYZ0A": ids, then maker, product and serial number
// as far as they are known.
std::string UsbText(const UsbIdentity& usb);
