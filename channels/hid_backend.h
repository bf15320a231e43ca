#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// The narrow seam between CHidChannel and the system's HID library: the few calls that need a
// real device. The real back end uses hidapi (hidraw) on Linux, SetupAPI and hid.dll on Windows;
// tests install a stand-in.

struct HidDeviceInfo {
    std::string path;  // the device node ("/dev/hidraw3"), on Windows the interface's path
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    std::string product;
    std::string serial;
};

class IHidDevice {
  public:
    virtual ~IHidDevice() = default;
    // Writes one report (byte 0 the report id). Returns bytes written or -1.
    virtual int Write(const uint8_t* report, size_t length) = 0;
    // Waits at most `timeoutMs` for one input report and places its data bytes (the report id
    // is not included on a device without numbered reports) in `buffer`. Returns the count,
    // 0 on time-out, -1 on error (device gone).
    virtual int Read(uint8_t* buffer, size_t capacity, int timeoutMs) = 0;
};

class IHidBackend {
  public:
    virtual ~IHidBackend() = default;
    // Present HID devices, in the system's enumeration order.
    virtual std::vector<HidDeviceInfo> Enumerate() = 0;
    // Opens a device by path; null when it cannot be opened.
    virtual std::unique_ptr<IHidDevice> Open(const std::string& path) = 0;
};

// The process's back end for the system's HID devices.
IHidBackend& SystemHidBackend();
