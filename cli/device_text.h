#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "channels/hid_backend.h"
#include "channels/tty_devices.h"

// How the command line writes USB identities and HID devices, for people and in JSON: ids in
// four upper-case hexadecimal digits.

// "04D8".
std::string HexId(uint16_t id);

// "0403:6001 FTDI FT232R USB UART, serial A9XYZ0A": ids, then maker, product and serial number
// as far as they are known.
std::string UsbText(const UsbIdentity& usb);

// "04D8:003C  /dev/hidraw3  Bootloader (serial A1)": a HID device on one line.
std::string HidText(const HidDeviceInfo& hid);

// {"vendor_id", "product_id", "serial", "manufacturer", "product"}.
nlohmann::json UsbJson(const UsbIdentity& usb);

// {"path", "vendor_id", "product_id", "product", "serial"}.
nlohmann::json HidJson(const HidDeviceInfo& hid);
