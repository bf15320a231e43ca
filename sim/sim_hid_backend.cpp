/*
 * Presents a CSimDevice through the HID interfaces, so host code can talk to it without hardware.
 * Write feeds report contents to the device; Read takes its queued replies and cuts them into
 * fixed-size reports. The CSimDevice is shared, not copied, and must outlive the backend and the
 * handles it opens.
 */
#include "sim/sim_hid_backend.h"

#include <algorithm>
#include <cstring>

CSimHidBackend::CSimHidBackend(CSimDevice& device, std::string path, uint16_t vendorId,
                               uint16_t productId)
    : m_device(device) {
    m_info.path = std::move(path);
    m_info.vendorId = vendorId;
    m_info.productId = productId;
    m_info.product = "QZ417 Bootloader (simulated)";
    m_info.serial = "SIM0001";
}

std::vector<HidDeviceInfo> CSimHidBackend::Enumerate() {
    if (m_device.IsGone()) {
        return {};
    }
    return {m_info};
}

std::unique_ptr<IHidDevice> CSimHidBackend::Open(const std::string& path) {
    if (path != m_info.path || m_device.IsGone()) {
        return nullptr;
    }
    return std::make_unique<CSimHidDevice>(m_device);
}

int CSimHidDevice::Write(const uint8_t* report, size_t length) {
    // The first byte of a report is not passed to the device, though the returned length counts
    // it.
    if (m_device.IsGone() || length < 2) {
        return -1;
    }
    // The host fills a short last report with 0xFF; the device's decoder takes the fill as noise
    // before the next frame's SOH.
    m_device.Receive(report + 1, length - 1);
    return static_cast<int>(length);
}

int CSimHidDevice::Read(uint8_t* buffer, size_t capacity, int timeoutMs) {
    if (m_pending.empty()) {
        SimReply reply;
        // A negative timeout becomes 0 here; cast directly, -1 would turn into a wait of
        // 4294967295 ms.
        if (!m_device.TakeReply(reply, static_cast<uint32_t>(std::max(timeoutMs, 0)))) {
            return m_device.IsGone() ? -1 : 0;
        }
        m_pending = std::move(reply.bytes);
    }
    uint8_t report[CSimHidBackend::REPORT_DATA_BYTES];
    std::memset(report, 0xFF, sizeof(report));
    const size_t carried = std::min(m_pending.size(), CSimHidBackend::REPORT_DATA_BYTES);
    std::memcpy(report, m_pending.data(), carried);
    // What did not fit stays for the next Read, which serves it before taking another reply.
    m_pending.erase(m_pending.begin(), m_pending.begin() + static_cast<std::ptrdiff_t>(carried));
    const size_t delivered = std::min(capacity, CSimHidBackend::REPORT_DATA_BYTES);
    std::memcpy(buffer, report, delivered);
    return static_cast<int>(delivered);
}
