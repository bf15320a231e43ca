#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "link/loader_session.h"

// White-box access to a session for tests and fuzzers: steps the worker's loop by hand and reads
// the request slot under the session's own lock.
class CLoaderSessionProbe {
    template <typename F>
    auto Locked(F read) const {
        std::lock_guard<std::mutex> lock(m_session.m_slotLock);
        return read();
    }

  public:
    explicit CLoaderSessionProbe(CLoaderSession& session) : m_session(session) {}

    // Where the worker's steps report, without starting a worker: the rounds are stepped here.
    void SetNotify(ILoaderNotify* notify) { m_session.m_pNotify.store(notify); }
    void ReceiveStep() { m_session.ReceiveStep(); }
    void TransmitStep() { m_session.TransmitStep(); }
    // Feeds bytes to the decoder as a channel read would (worker side).
    uint16_t Feed(const uint8_t* bytes, uint16_t count) {
        return m_session.m_codec.DecodeBytes(bytes, count);
    }
    uint16_t ReceivedLength() const { return m_session.m_codec.ContentLength(); }

    uint16_t TriesLeft() const {
        return Locked([&] { return m_session.m_triesLeft; });
    }
    uint16_t TriesTotal() const {
        return Locked([&] { return m_session.m_triesTotal; });
    }
    uint16_t TimeoutMs() const {
        return Locked([&] { return m_session.m_timeoutMs; });
    }
    uint32_t SendState() const {
        return Locked([&] { return m_session.m_sendState; });
    }
    bool TimedOut() const {
        return Locked([&] { return m_session.m_bTimedOut; });
    }
    std::vector<uint8_t> SendBuffer() const {
        return Locked([&] {
            const CFrameCodec& codec = m_session.m_codec;
            return std::vector<uint8_t>(codec.SendBuffer(),
                                        codec.SendBuffer() + codec.SendLength());
        });
    }
    // The first `count` bytes of the payload built last.
    std::vector<uint8_t> Payload(size_t count) const {
        return Locked([&] {
            return std::vector<uint8_t>(m_session.m_requestPayload,
                                        m_session.m_requestPayload + count);
        });
    }
    bool WorkerExited() const { return m_session.m_bWorkerExited; }

  private:
    CLoaderSession& m_session;
};
