#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "channels/hid_channel.h"
#include "channels/serial_channel.h"
#include "channels/udp_channel.h"
#include "hex/hex_source.h"
#include "link/channel_target.h"
#include "link/commands.h"
#include "link/firmware_file.h"
#include "link/frame_codec.h"
#include "link/loader_notify.h"
#include "link/program_batch.h"
#include "link/skip_evidence.h"
#include "link/tick_clock.h"

enum SendState : uint32_t { SendIdle = 0, SendAwaitingReply = 1 };

// What became of the open channel's far end.
enum class ChannelLoss {
    None,
    Gone,     // the device went away (unplugged, its pseudo-terminal closed)
    Refused,  // the address refused what was sent: nothing listens there
};

// Frame trace for diagnostics: called on the thread that writes or reads the channel, with the
// bytes exactly as they crossed it. `outgoing` true for writes.
using FrameTrace = std::function<void(bool outgoing, const uint8_t* bytes, size_t count)>;

// The tool's one connection to the device's bootloader: the channels, the loaded hex file, the
// single request slot and the worker thread that sends, resends and reports.
//
// Threads: the owner's thread (the window's, or the command line's main thread) calls every
// public operation; the worker runs the steps of its loop. The request slot and the loaded file
// are guarded by one lock, taken inside every operation that touches them, never held across a
// channel read or write, a sleep or a notice; the receive state is the worker's alone. Channels
// are opened and closed only while no worker runs.
class CLoaderSession {
  public:
    // `clock` null: the system clock. `hidBackend` null: the system's HID library.
    explicit CLoaderSession(ITickClock* clock = nullptr, IHidBackend* hidBackend = nullptr);
    ~CLoaderSession();
    CLoaderSession(const CLoaderSession&) = delete;
    CLoaderSession& operator=(const CLoaderSession&) = delete;

    // Channel selector. Opens the channel of `target.kind` at serial baud table entry
    // `baudIndex` (the other channels have no rate); the channel shows its own message when it
    // cannot open. A request left in the slot never goes out on the new channel.
    bool OpenChannel(const ChannelTarget& target, uint32_t baudIndex);
    bool IsChannelOpen(ChannelKind kind) const;
    void CloseChannel();
    // True when `path` names the open USB HID device (only kind CHANNEL_HID can match).
    bool IsChannelDevice(ChannelKind kind, const char* path) const;
    // Whether the open channel's far end was lost since it was opened. Once it is, the request
    // in the slot ends at once as if its tries had run out, so the face hears of it at once.
    // Any thread.
    ChannelLoss ChannelLost() const { return m_channelLoss.load(); }

    // Starts the worker (or, when one runs, only changes where it reports).
    void StartWorker(ILoaderNotify* notify);
    // Requests built from now on carry `stamp`, and so does every notice about them (the
    // follow-on programming batches included).
    void SetNoticeStamp(NoticeStamp stamp);
    // Asks the worker to stop and joins it; returns as soon as it has left its loop.
    void StopWorker();
    bool IsWorkerRunning() const { return m_pWorkerThread != nullptr; }

    // The file that programming batches and the verification request are built from; null
    // forgets it. A new file takes effect with the next programming run.
    void SetHexFile(std::shared_ptr<const CFirmwareFile> file);

    // Builds request `code` into the send buffer and arms it. False when nothing was armed;
    // LastBuildFailure() says why. The run request gets one try; the worker reports
    // RunRequestWritten once it left and RUN_SETTLE_MS passed, or a time-out of CMD_RUN when
    // it could not be written.
    bool BuildRequest(uint8_t code, uint16_t tries, uint16_t timeoutMs);
    // Arms CMD_VERIFY for `range` in place of the loaded file's verification range.
    bool BuildVerifyRequest(const CrcRange& range, uint16_t tries, uint16_t timeoutMs);
    BuildFailure LastBuildFailure() const;
    // The code of the request built last.
    uint8_t PendingCode() const;
    // Sends the raw wake string at once on the caller's thread. Only while no worker runs.
    void SendWakeString();
    // The CRC of the loaded file's flash image over the verification range (0 without a file).
    uint16_t ComputeImageCrc() const;

    // Progress of the request last built: records read of the file's record lines while
    // programming, tries used of tries allowed otherwise. False (outputs untouched) for other
    // codes.
    bool GetProgress(uint32_t& position, uint32_t& range) const;
    // Data bytes of the file's image that the device has acknowledged in the programming run
    // under way (or the last one): the programming progress in what the flash receives.
    uint64_t ImageBytesProgrammed() const;
    // Bytes written to the channel since the session was made. Any thread.
    uint64_t BytesWritten() const { return m_bytesWritten.load(std::memory_order_relaxed); }

    // Installs the trace; only while no worker runs.
    void SetFrameTrace(FrameTrace trace) { m_frameTrace = std::move(trace); }

  private:
    friend class CLoaderSessionProbe;  // white-box tests step the worker by hand

    void WorkerProc();
    void ReceiveStep();
    void TransmitStep();
    void DispatchReply(uint8_t code, std::vector<uint8_t> reply, NoticeStamp stamp);
    // Hands `notice` to the face, when one listens.
    void Post(NoticeKind kind, uint8_t code, NoticeStamp stamp, std::vector<uint8_t> reply = {});
    // True when the channel took every byte.
    bool WriteChannel(const uint8_t* bytes, uint32_t count);
    uint16_t ReadChannel(uint8_t* buffer, uint32_t capacity);
    // The loss the open channel reports now (worker side, or while no worker runs).
    ChannelLoss CheckChannel() const;
    // Milliseconds `frameBytes` and the reply to them take on the line (0 but on a serial line).
    uint32_t LineTimeMs(size_t frameBytes) const;
    bool BuildRequestLocked(uint8_t code, uint16_t tries, uint16_t timeoutMs);
    // Starts the drain after the request in the slot ended with `strays` of its copies' answers
    // still to come; under the lock.
    void StartDrainLocked(uint16_t strays, uint32_t now);
    // Whether a reply that arrives now is a stray of the drain; under the lock.
    bool TakeStrayLocked(uint32_t now);

    ITickClock* m_pClock;
    std::unique_ptr<std::thread> m_pWorkerThread;
    std::atomic<ILoaderNotify*> m_pNotify{nullptr};
    std::atomic<bool> m_bStopWorker{false};
    std::atomic<bool> m_bWorkerExited{false};
    ChannelKind m_channelKind = 0;
    uint32_t m_lineBaud = 0;  // the serial line's rate while a serial channel is open, else 0
    CSerialChannel m_serial;
    CHidChannel m_hid;
    CUdpChannel m_udp;
    FrameTrace m_frameTrace;
    std::atomic<uint64_t> m_bytesWritten{0};
    std::atomic<ChannelLoss> m_channelLoss{ChannelLoss::None};

    // The request slot and the loaded file, under m_slotLock.
    mutable std::mutex m_slotLock;
    uint8_t m_requestPayload[REQUEST_PAYLOAD_SIZE] = {};
    CFrameCodec m_codec;  // send side under the lock, receive side the worker's
    uint8_t m_pendingCode = 0;
    NoticeStamp m_nextStamp;      // for the requests built from now on
    NoticeStamp m_slotStamp;      // the request's in the slot
    uint32_t m_armings = 0;       // counts the requests armed, so a write is matched to its request
    bool m_bSlotWritten = false;  // the request in the slot went out whole at least once
    bool m_bTimedOut = false;
    uint32_t m_sendState = SendIdle;
    uint16_t m_triesLeft = 0;
    uint16_t m_triesTotal = 0;
    uint16_t m_timeoutMs = 0;
    uint32_t m_nextSendTick = 0;
    // After a request that went out more than once is answered (or given up), the device may
    // still answer the other copies, and replies carry no sequence number: such a reply must
    // never be taken for the next request. The next request that expects a reply waits until
    // the strays have come, or the line was quiet for one try's time-out and two have passed
    // since the last copy left (an answer up to one time-out later than its own is drained).
    bool m_bDraining = false;
    uint16_t m_straysExpected = 0;
    uint32_t m_drainWindowMs = 0;
    uint32_t m_drainUntilTick = 0;
    BuildFailure m_lastBuildFailure = BuildFailure::None;
    std::shared_ptr<const CFirmwareFile> m_file;
    std::optional<CrcRange> m_verifyRange;  // set only while BuildVerifyRequest builds
    CHexSource m_hexSource;
    CProgramBatcher m_batcher;
    bool m_bRewindHex = true;        // cleared while the worker builds a follow-on batch
    uint64_t m_imageBytesDone = 0;   // data bytes of the batches acknowledged in this run
    uint32_t m_batchImageBytes = 0;  // data bytes of the batch in the slot
};
