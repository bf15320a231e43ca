#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "channels/hid_backend.h"
#include "channels/open_failure.h"

// The link over USB HID: 65-byte output reports (report id 0, 64 data bytes, 0xFF fill) and
// 64-byte input reports. Not thread-safe: one thread at a time.
class CHidChannel {
  public:
    static constexpr uint32_t READ_WAIT_MS = 100;
    static constexpr size_t REPORT_DATA_BYTES = 64;

    explicit CHidChannel(IHidBackend* backend = nullptr);  // null: the system's back end
    ~CHidChannel();
    CHidChannel(const CHidChannel&) = delete;
    CHidChannel& operator=(const CHidChannel&) = delete;

    // Opens the one present device with these ids, and with serial number `serial` when it is
    // not "" (else the serial number pinned for these ids, if any). False when none matches
    // ("USB Device with VID= 0x%X and PID= 0x%X is not found"), when several match (the reason
    // lists them: the first one is not taken), and when the one matching device cannot be
    // opened (the reason names the fix, such as the udev rule to install): LastOpenFailure()
    // says which.
    bool Open(uint32_t vendorId, uint32_t productId, const std::string& serial = "");
    // Why the last Open failed (kind None after one that succeeded).
    const OpenFailure& LastOpenFailure() const { return m_openFailure; }
    bool IsOpen() const;
    void Close();
    // Sends `length` bytes in ceil(length / 64) reports; the success of the last one.
    // Length 0 or a closed channel: nothing sent, false.
    bool Write(const uint8_t* data, uint32_t length);
    // Waits at most 100 ms for one input report: 64 when one arrived (its data bytes in
    // `buffer`, which must hold 64), else 0.
    uint16_t Read(uint8_t* buffer, uint32_t capacity);
    // True when `path` names the matched device, letter case ignored (null counts as "").
    bool MatchesDevicePath(const char* path) const;
    const std::string& DevicePath() const;
    // True when the open device went away since Open. Any thread: the link's worker finds it
    // out while it reads, the owner asks after a time-out.
    bool IsGone() const { return m_bGone.load(); }

    void SetBackend(IHidBackend* backend);

  private:
    IHidBackend* m_pBackend;
    std::unique_ptr<IHidDevice> m_device;
    bool m_bOpen = false;
    std::atomic<bool> m_bGone{false};  // the device went away; reads only wait out their time
    std::string m_devicePath;          // kept after Close, replaced by the next match
    OpenFailure m_openFailure;
};
