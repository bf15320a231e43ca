#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "link/loader_notify.h"

class COperationController;

// A thread-safe queue of the worker's notices for a face without an event loop of its own (the
// command line, tests): the worker pushes, the face's thread takes them in the order posted.
class CNotifyQueue final : public ILoaderNotify {
  public:
    enum class Kind { Response, Timeout, Error };
    struct Notice {
        Kind kind = Kind::Response;
        uint8_t code = 0;
        std::vector<uint8_t> reply;
        std::string message;
    };

    void PostLoaderResponse(uint8_t code, std::vector<uint8_t> reply) override;
    void PostLoaderTimeout(uint8_t code) override;
    void PostLoaderError(uint8_t code, std::string message) override;

    // Waits up to `timeoutMs` for a notice; false when none came.
    bool Take(Notice& notice, uint32_t timeoutMs);
    // Takes one notice (waiting up to `timeoutMs`) and hands it to the controller's handler.
    bool DispatchOne(COperationController& controller, uint32_t timeoutMs);
    size_t Size() const;

  private:
    void Push(Notice notice);

    mutable std::mutex m_lock;
    std::condition_variable m_ready;
    std::deque<Notice> m_notices;
};
