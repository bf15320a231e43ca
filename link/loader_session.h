#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "channels/hid_channel.h"
#include "channels/serial_channel.h"
#include "channels/udp_channel.h"
#include "hex/hex_source.h"
#include "link/commands.h"
#include "link/frame_codec.h"
#include "link/loader_notify.h"
#include "link/tick_clock.h"

// Why the last BuildRequest armed nothing.
enum class BuildFailure {
    None,           // a request was armed
    BadCode,        // a code outside 1 to 6
    NoFile,         // CMD_PROGRAM or CMD_VERIFY without an open hex file
    NoRecord,       // CMD_PROGRAM: no record at the read position (for a follow-on batch: done)
    RecordTooLong,  // CMD_PROGRAM: a record line longer than a batch can carry
    NoData,         // CMD_VERIFY: the file puts no data into the image
};

// What a programming run and a verification would find in the loaded file.
struct HexFileCheck {
    bool readable = false;   // a file is open and can be rewound
    bool hasRecord = false;  // its first line is a record
    FlashImageSummary image;
};

enum SendState : uint32_t { SendIdle = 0, SendAwaitingReply = 1 };

// Frame trace for diagnostics: called on the thread that writes or reads the channel, with the
// bytes exactly as they crossed it. `outgoing` true for writes.
using FrameTrace = std::function<void(bool outgoing, const uint8_t* bytes, size_t count)>;

// The tool's one connection to the device's bootloader: the channels, the hex file, the single
// request slot and the worker thread that sends, resends and reports.
//
// Threads: the owner's thread (the window's, or the command line's main thread) calls
// everything public except the worker steps; the worker runs WorkerProc. The request slot is
// guarded by m_slotLock; the receive state is the worker's alone.
class CLoaderSession : public CFrameCodec {
  public:
    explicit CLoaderSession(ITickClock* clock = nullptr);  // null: the system clock
    ~CLoaderSession();
    CLoaderSession(const CLoaderSession&) = delete;
    CLoaderSession& operator=(const CLoaderSession&) = delete;

    // Channel selector. `udpPort` in host order, `udpAddress` IPv4 in network order.
    bool OpenChannel(ChannelKind kind, uint32_t port, uint32_t baudIndex, uint32_t vendorId,
                     uint32_t productId, uint32_t udpPort, uint32_t udpAddress);
    bool IsChannelOpen(ChannelKind kind) const;
    void CloseChannel();
    void WriteChannel(const uint8_t* bytes, uint32_t count);
    uint16_t ReadChannel(uint8_t* buffer, uint32_t capacity);
    bool IsChannelDevice(ChannelKind kind, const char* path) const;

    // Starts the worker (or, when one runs, only changes where it reports).
    void StartWorker(ILoaderNotify* notify);
    // Asks the worker to stop and joins it; returns as soon as it has left its loop.
    void StopWorker();
    bool IsWorkerRunning() const { return m_pWorkerThread != nullptr; }

    // Progress of the request last built: records read of the file's lines while programming,
    // tries used of tries allowed otherwise. False (outputs untouched) for other codes.
    bool GetProgress(uint32_t& position, uint32_t& range);

    // Lets the hex source choose and open a file; on success m_hexPath names it.
    bool LoadHexFile();
    // Looks at the loaded file the way a programming run and a verification will read it.
    // The worker may be reading the file for a batch at the same time: this takes the lock.
    HexFileCheck CheckHexFile();

    // Builds request `code` into the send buffer and arms it. False when nothing was armed;
    // LastBuildFailure() says why.
    bool BuildRequest(uint8_t code, uint16_t tries, uint16_t timeoutMs);
    BuildFailure LastBuildFailure() const;
    // True once the request built last has been written at least once, or when none is armed.
    bool IsRequestSent() const;
    // Sends the raw wake string at once on the caller's thread. Only while no worker runs.
    void SendWakeString();
    // Rebuilds the flash image of the loaded file and returns its CRC.
    uint16_t ComputeImageCrc();

    void SetFrameTrace(FrameTrace trace) { m_frameTrace = std::move(trace); }

    // Worker side.
    void WorkerProc();
    void ReceiveStep();
    void TransmitStep();
    void DispatchReply();

    // Fields (the request slot ones under m_slotLock).
    std::unique_ptr<std::thread> m_pWorkerThread;
    ILoaderNotify* m_pNotify = nullptr;
    uint8_t m_pendingCode = 0;
    bool m_bTimedOut = false;
    uint32_t m_sendState = SendIdle;
    CHexSource m_hexSource;
    std::atomic<bool> m_bRewindHex{true};  // cleared by the worker while it builds a batch
    ChannelKind m_channelKind = 0;
    uint16_t m_triesLeft = 0;
    uint16_t m_triesTotal = 0;
    uint16_t m_timeoutMs = 0;
    std::string m_hexPath;
    std::atomic<bool> m_bStopWorker{false};
    std::atomic<bool> m_bWorkerExited{false};
    CSerialChannel m_serial;
    CHidChannel m_hid;
    CUdpChannel m_udp;

  private:
    bool BuildRequestLocked(uint8_t code, uint16_t tries, uint16_t timeoutMs);
    // Reads the next batch of records into g_requestPayload from offset 1; the payload length.
    size_t ReadProgramBatch();

    ITickClock* m_pClock;
    mutable std::mutex m_slotLock;
    std::atomic<ILoaderNotify*> m_notifyTarget{nullptr};
    BuildFailure m_lastBuildFailure = BuildFailure::None;
    FrameTrace m_frameTrace;
    // A record read for a batch it did not fit into: it opens the next batch.
    uint8_t m_heldRecord[PROGRAM_LINE_LIMIT / 2] = {};
    uint16_t m_heldRecordLength = 0;
};

// The moment after which the armed request may be sent again, on the tick count.
extern uint32_t g_nextSendTick;
