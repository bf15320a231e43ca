#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The serial ports the kernel has, as the device database describes them. Nothing is opened.

// The USB device above a port (a USB-serial adapter, a CDC-ACM board), when there is one.
struct UsbIdentity {
    bool present = false;
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    std::string serial;  // the USB serial number string, "" when the device has none
    std::string manufacturer;
    std::string product;
};

struct TtyDevice {
    std::string name;  // the kernel's name, "ttyUSB0"
    std::string node;  // the device node, "/dev/ttyUSB0" (below the device root in tests)
    UsbIdentity usb;
    bool modemManagerIgnores = false;  // udev set ID_MM_DEVICE_IGNORE for it
};

// The ttys that have hardware behind them (no virtual consoles, no pseudo-terminals, no empty
// 8250 slots), sorted by name in natural order (ttyS2 before ttyS10). Asks libudev; when libudev
// cannot be used, or `deviceRoot` is not "" (tests: a fake /sys and /dev below it), reads sysfs.
std::vector<TtyDevice> ListTtyDevices(const std::string& deviceRoot);

// The two sources, for callers that want one of them (tests compare them).
// False when libudev could not enumerate; `devices` is then left empty.
bool ListTtyDevicesWithUdev(std::vector<TtyDevice>& devices);
std::vector<TtyDevice> ListTtyDevicesFromSysfs(const std::string& deviceRoot);

// Natural order of device names: the trailing numbers compare as numbers.
bool NaturalLess(const std::string& a, const std::string& b);
