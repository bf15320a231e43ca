#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "link/loader_notify.h"

class COperationController;

// A thread-safe queue of the worker's notices for a face without an event loop of its own (the
// command line, tests): the worker pushes, the face's thread takes them in the order posted.
class CNotifyQueue final : public ILoaderNotify {
  public:
    void Post(LoaderNotice notice) override;

    // Takes one notice (waiting up to `timeoutMs`) and hands it to the controller. False when
    // none came.
    bool DispatchOne(COperationController& controller, uint32_t timeoutMs);
    size_t Size() const;

  private:
    mutable std::mutex m_lock;
    std::condition_variable m_ready;
    std::deque<LoaderNotice> m_notices;
};
