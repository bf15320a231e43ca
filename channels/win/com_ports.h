#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "channels/tty_devices.h"

// The COM ports of a Windows system, found without opening any (opening a port raises DTR,
// which resets many boards).

struct ComPort {
    uint32_t number = 0;      // the n of COMn
    std::string device;       // the path that opens it: "\\.\COM5"
    std::string description;  // the system's name for it, "USB Serial Port (COM5)"; "" if none
    UsbIdentity usb;          // the USB device behind it, when the system names one
};

// The ports in the system's serial port map (HARDWARE\DEVICEMAP\SERIALCOMM), completed from the
// Ports device class (names, USB ids and serial numbers), each once, by ascending number.
std::vector<ComPort> ListComPorts();

// n for "COMn" in any letter case, with or without the device namespace "\\.\" before it;
// 0 for anything else.
uint32_t ComPortNumber(const std::string& name);

// "\\.\COMn": the device namespace reaches COM10 and above too, which a plain "COMn" does not.
std::string ComPortDevice(uint32_t number);
