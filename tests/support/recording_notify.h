#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "link/loader_notify.h"

// Records what the worker reports, in order.
class CRecordingNotify final : public ILoaderNotify {
  public:
    struct Entry {
        char kind;  // 'R' response, 'T' time-out
        uint8_t code;
        std::vector<uint8_t> reply;
    };
    void PostLoaderResponse(uint8_t code, std::vector<uint8_t> reply) override {
        std::lock_guard<std::mutex> lock(m_lock);
        m_entries.push_back({'R', code, std::move(reply)});
    }
    void PostLoaderTimeout(uint8_t code) override {
        std::lock_guard<std::mutex> lock(m_lock);
        m_entries.push_back({'T', code, {}});
    }
    std::vector<Entry> Entries() const {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_entries;
    }

  private:
    mutable std::mutex m_lock;
    std::vector<Entry> m_entries;
};
