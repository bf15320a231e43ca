/*
 * Keeps every posted notice in one list behind a mutex, so a test can read the record while
 * another thread is still posting.
 */
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "link/loader_notify.h"

// Records what the worker reports, in order.
class CRecordingNotify final : public ILoaderNotify {
  public:
    struct Entry {
        char kind;  // 'R' response, 'T' time-out, 'W' run request written
        uint8_t code;
        std::vector<uint8_t> reply;
        NoticeStamp stamp;
    };
    void Post(LoaderNotice notice) override {
        // Every kind other than Response and Timeout is recorded as 'W'.
        const char kind = notice.kind == NoticeKind::Response  ? 'R'
                          : notice.kind == NoticeKind::Timeout ? 'T'
                                                               : 'W';
        std::lock_guard<std::mutex> lock(m_lock);
        m_entries.push_back({kind, notice.code, std::move(notice.reply), notice.stamp});
    }
    std::vector<Entry> Entries() const {
        // The copy is made under the lock; a reference could dangle once a later Post grows the
        // vector.
        std::lock_guard<std::mutex> lock(m_lock);
        return m_entries;
    }

  private:
    mutable std::mutex m_lock;
    std::vector<Entry> m_entries;
};
