/*
 * Passes notices from the posting thread to the one that calls DispatchOne, first in, first out,
 * under one mutex.
 */
#include "controller/notify_queue.h"

#include <chrono>

#include "controller/operation_controller.h"

void CNotifyQueue::Post(LoaderNotice notice) {
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_notices.push_back(std::move(notice));
    }
    m_ready.notify_one();
}

bool CNotifyQueue::DispatchOne(COperationController& controller, uint32_t timeoutMs) {
    LoaderNotice notice;
    {
        std::unique_lock<std::mutex> lock(m_lock);
        // The predicate covers a notice posted before the wait began and spurious wake-ups.
        if (!m_ready.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                              [this] { return !m_notices.empty(); })) {
            return false;
        }
        notice = std::move(m_notices.front());
        m_notices.pop_front();
    }
    // Called with the lock released, so Post is not held up while the controller works.
    controller.OnNotice(notice);
    return true;
}

size_t CNotifyQueue::Size() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_notices.size();
}
