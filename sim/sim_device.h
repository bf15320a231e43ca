#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <mutex>
#include <random>
#include <vector>

#include "sim/sim_faults.h"
#include "sim/sim_flash.h"
#include "sim/sim_frame_decoder.h"

enum class SimMode {
    Application,  // the running firmware: waits for the raw wake string, ignores all else
    Bootloader,   // decodes frames and answers requests
};

struct SimConfig {
    uint8_t versionMajor = 1;
    uint8_t versionMinor = 0;
    bool startInBootloader = false;
    bool keepRequestLog = true;        // record every request payload (tests); off for long runs
    bool checkRecordChecksums = true;  // refuse hex records whose checksum does not add up
    SimFaults faults;
};

struct SimCounters {
    std::array<uint64_t, 256> framesByCode{};  // good frames received, by their first byte
    uint64_t frames = 0;                       // good frames received in bootloader mode
    uint64_t wakes = 0;                        // raw wake strings seen in application mode
    uint64_t erases = 0;                       // erases done (framed wakes included)
    uint64_t framedWakes = 0;                  // frames whose payload is exactly 02 72 31 0A
    uint64_t runs = 0;                         // run requests received
    uint64_t runsOnPartialFlash = 0;           // of them, while the flash was partly programmed
    SimProgramTally program;
    uint64_t bytesIn = 0;   // every byte handed to Receive while the device was present
    uint64_t bytesOut = 0;  // every byte taken by TakeReply (noise and duplicates included)
    uint64_t replies = 0;   // replies produced (before drops)
    uint64_t repliesDropped = 0;
    uint64_t repliesCorrupted = 0;
    uint64_t repliesDuplicated = 0;
    uint64_t requestsDropped = 0;    // good request frames lost on their way in (not in `frames`)
    uint64_t requestsCorrupted = 0;  // request frames that arrived damaged (not in `frames`)
    uint64_t addedDelayUs = 0;  // sum of the hold-back of every reply queued (delay, erase, pacing)
};

// One block of bytes to send, in order; over UDP it is one packet.
struct SimReply {
    std::vector<uint8_t> bytes;
    uint64_t tag = 0;  // the tag given with the request that caused it (UDP: the sender)
};

// The QZ417 device: bytes in, replies out. Every public operation is thread-safe: a transport
// thread feeds and drains it while tests read its state.
class CSimDevice {
  public:
    using TraceSink = std::function<void(bool inbound, const uint8_t* bytes, size_t count)>;

    explicit CSimDevice(const SimConfig& config = SimConfig());

    // Feeds received bytes. Replies are queued, each due after its hold-back; `replyTag` travels
    // with them. Ignored once the device has disappeared.
    void Receive(const uint8_t* bytes, size_t count, uint64_t replyTag = 0);

    // Waits at most `waitMs` for the next reply to fall due and moves it into `reply`.
    // Returns false when none fell due in time.
    bool TakeReply(SimReply& reply, uint32_t waitMs);
    // Milliseconds until the next queued reply is due (0: due now), or -1 when none is queued.
    int64_t MillisecondsToNextReply() const;
    // The same in microseconds: paced replies leave on time, not up to a millisecond late.
    int64_t MicrosecondsToNextReply() const;
    // How long a transport may wait for input before the next reply falls due: at most
    // `idleUs`, as a timespec for ppoll.
    timespec WaitForNextEvent(int64_t idleUs) const;
    // True once the device has disappeared and its last reply has been taken: the transport
    // closes then.
    bool IsGone() const;
    // Wakes any TakeReply waiter; later waits return at once with what is due.
    void Shutdown();

    SimMode Mode() const;
    SimCounters Counters() const;
    // Payloads (CRC excluded) of the good frames received, in order (empty when not kept).
    std::vector<std::vector<uint8_t>> RequestLog() const;
    // A copy of the 5 MiB program flash; byte 0 is physical address 0x1D000000.
    std::vector<uint8_t> FlashSnapshot() const;
    uint8_t FlashByte(uint32_t deviceAddress) const;
    // Compares the flash with `expected` laid out the same way (byte 0 at 0x1D000000, at most
    // 5 MiB; bytes beyond it must be erased). Returns the index of the first difference, or -1.
    int64_t FirstFlashMismatch(const uint8_t* expected, size_t bytes) const;

    // Replaces the fault knobs and reseeds the random choices from `faults.seed`.
    void SetFaults(const SimFaults& faults);
    // Called with every chunk received and every reply taken, under the device's lock.
    void SetTraceSink(TraceSink sink);

  private:
    using Clock = std::chrono::steady_clock;
    struct QueuedReply {
        SimReply reply;
        Clock::time_point due;
    };

    void ReceiveInApplication(const uint8_t* bytes, size_t count, uint64_t replyTag);
    void ReceiveInBootloader(const uint8_t* bytes, size_t count, uint64_t replyTag);
    void EnterBootloader();
    bool RequestLostOnTheWay();
    void HandleFrame(const uint8_t* payload, size_t bytes, uint64_t replyTag);
    void SendReply(const std::vector<uint8_t>& payload, uint64_t extraDelayUs, uint64_t replyTag);
    bool Chance(double probability);
    uint8_t NoiseByte();

    mutable std::mutex m_mutex;
    std::condition_variable m_replyReady;
    SimConfig m_config;
    SimMode m_mode;
    CSimFlash m_flash;
    CSimFrameDecoder m_decoder;
    size_t m_wakeMatched = 0;         // bytes of the wake string matched so far
    uint64_t m_requestWireBytes = 0;  // bytes received since the last frame ended
    SimCounters m_counters;
    std::vector<std::vector<uint8_t>> m_requestLog;
    std::deque<QueuedReply> m_queue;       // by due time
    Clock::time_point m_lastInOrderDue{};  // due time of the last reply not held back
    std::mt19937_64 m_random;
    bool m_bGone = false;
    bool m_bShutdown = false;
    TraceSink m_trace;
};
