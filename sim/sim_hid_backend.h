#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "channels/hid_backend.h"
#include "sim/sim_device.h"

// An in-process stand-in for the system's HID library that presents one simulated QZ417 HID
// device: output reports from the host (65 bytes, report id 0) feed their 64 data bytes to the
// CSimDevice; its replies come back cut into 64-byte input reports filled up with 0xFF.
// Install it with CHidChannel::SetBackend. The device must outlive the backend and every
// device object it opened. Thread-safe as far as CSimDevice is.
class CSimHidBackend : public IHidBackend {
  public:
    static constexpr uint16_t VENDOR_ID = 0x04D8;
    static constexpr uint16_t PRODUCT_ID = 0x003C;
    static constexpr size_t REPORT_DATA_BYTES = 64;

    explicit CSimHidBackend(CSimDevice& device, std::string path = "/dev/hidraw-sim0",
                            uint16_t vendorId = VENDOR_ID, uint16_t productId = PRODUCT_ID);

    // The one device, unless it has disappeared.
    std::vector<HidDeviceInfo> Enumerate() override;
    // A device object when `path` is the device's path and it is present; else null.
    std::unique_ptr<IHidDevice> Open(const std::string& path) override;

  private:
    CSimDevice& m_device;
    HidDeviceInfo m_info;
};

// One opened handle of the simulated HID device.
class CSimHidDevice : public IHidDevice {
  public:
    explicit CSimHidDevice(CSimDevice& device) : m_device(device) {}

    // Takes one output report: byte 0 the report id, then data. Returns `length`, or -1 once the
    // device has disappeared or for a report without data.
    int Write(const uint8_t* report, size_t length) override;
    // Waits at most `timeoutMs` for the next input report and places its 64 data bytes (at most
    // `capacity`) in `buffer`. Returns the count, 0 on time-out, -1 once the device is gone.
    int Read(uint8_t* buffer, size_t capacity, int timeoutMs) override;

  private:
    CSimDevice& m_device;
    std::vector<uint8_t> m_pending;  // reply bytes not yet carried by an input report
};
