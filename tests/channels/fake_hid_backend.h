#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "channels/hid_backend.h"

// A stand-in for the system's HID back end: devices that are listed, opened, written and read
// as a test says.

using Report = std::vector<uint8_t>;

// What one fake device saw and will deliver.
struct FakeDeviceState {
    std::vector<Report> written;
    std::deque<Report> toRead;      // data bytes of input reports, as hidapi hands them over
    std::vector<int> writeResults;  // per write: the result to give (default: the length)
    bool gone = false;
    int readCalls = 0;
};

class CFakeDevice : public IHidDevice {
  public:
    explicit CFakeDevice(FakeDeviceState& state) : m_state(state) {}
    int Write(const uint8_t* report, size_t length) override {
        m_state.written.emplace_back(report, report + length);
        const size_t index = m_state.written.size() - 1;
        if (m_state.gone) {
            return -1;
        }
        return index < m_state.writeResults.size() ? m_state.writeResults[index]
                                                   : static_cast<int>(length);
    }
    int Read(uint8_t* buffer, size_t capacity, int timeoutMs) override {
        ++m_state.readCalls;
        EXPECT_EQ(timeoutMs, 100);
        if (m_state.gone) {
            return -1;
        }
        if (m_state.toRead.empty()) {
            return 0;  // the real back end would have waited timeoutMs
        }
        Report report = m_state.toRead.front();
        m_state.toRead.pop_front();
        const size_t n = std::min(capacity, report.size());
        std::copy(report.begin(), report.begin() + n, buffer);
        return static_cast<int>(n);
    }

  private:
    FakeDeviceState& m_state;
};

class CFakeBackend : public IHidBackend {
  public:
    void Add(const std::string& path, uint16_t vendorId, uint16_t productId, bool openable = true,
             const std::string& serial = "") {
        m_devices.push_back({path, vendorId, productId, "", serial});
        if (!openable) {
            m_unopenable.push_back(path);
        }
    }
    std::vector<HidDeviceInfo> Enumerate() override { return m_devices; }
    std::unique_ptr<IHidDevice> Open(const std::string& path) override {
        opened.push_back(path);
        if (std::find(m_unopenable.begin(), m_unopenable.end(), path) != m_unopenable.end()) {
            return nullptr;
        }
        return std::make_unique<CFakeDevice>(states[path]);
    }

    std::vector<std::string> opened;
    std::map<std::string, FakeDeviceState> states;

  private:
    std::vector<HidDeviceInfo> m_devices;
    std::vector<std::string> m_unopenable;
};
