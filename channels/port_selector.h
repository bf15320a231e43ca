#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "channels/hid_backend.h"
#include "channels/port_inventory.h"

// Choosing a device by what stays the same across plugs (its USB ids and serial number) rather
// than by its node name, which follows the order of plugging. Several matches are refused: the
// caller gets the list, never the first one.

// A USB id in hexadecimal, an optional "0x" before at most four digits.
bool ParseUsbId(const std::string& text, uint16_t& value);

// True for a --port text of the form "usb:SERIAL", "usb:VID:PID" or "usb:VID:PID:SERIAL".
bool IsUsbPortSelector(const std::string& text);

struct PortSelection {
    std::string path;   // the one matching port's node; "" when none was chosen
    std::string error;  // "" on success; else a sentence for the user that lists `candidates`
    std::vector<SerialPortInfo> candidates;  // every match when there were several
    bool malformed = false;                  // the selector itself cannot be read
};

// Resolves a usb: selector against `ports` (as CSerialChannel::ListPorts gives them).
PortSelection SelectUsbPort(const std::string& selector, const std::vector<SerialPortInfo>& ports);

// The HID devices with these ids, and this serial number when `serial` is not "". Ids wider than
// 16 bits match nothing.
std::vector<HidDeviceInfo> MatchingHidDevices(const std::vector<HidDeviceInfo>& devices,
                                              uint32_t vendorId, uint32_t productId,
                                              const std::string& serial);

// "/dev/hidraw3 (serial A1)" lines, one per device, each starting with two blanks.
std::string HidDeviceList(const std::vector<HidDeviceInfo>& devices);
