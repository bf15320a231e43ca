#include "link/loader_session.h"

#include <cstring>
#include <vector>

namespace {

// An IPv4 address in host order as the sockets layer keeps it (network order in memory).
uint32_t NetworkOrder(uint32_t address) {
    const uint8_t bytes[4] = {static_cast<uint8_t>(address >> 24),
                              static_cast<uint8_t>(address >> 16),
                              static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address)};
    uint32_t network = 0;
    std::memcpy(&network, bytes, sizeof(network));
    return network;
}

}  // namespace

CLoaderSession::CLoaderSession(ITickClock* clock, IHidBackend* hidBackend)
    : m_pClock(clock != nullptr ? clock : &SystemTickClock()), m_hid(hidBackend) {}

CLoaderSession::~CLoaderSession() {
    StopWorker();
    m_udp.Close();
    m_hid.Close();
    m_serial.Close();
}

bool CLoaderSession::OpenChannel(const ChannelTarget& target, uint32_t baudIndex) {
    m_channelKind = target.kind;
    m_lineBaud = target.kind == CHANNEL_SERIAL ? CSerialChannel::BaudRate(baudIndex) : 0;
    m_channelLoss = ChannelLoss::None;
    {
        // A request armed for the channel that was closed never goes out on the new one. In the
        // connect sequence that is the framed wake, whose first byte a bootloader would take
        // for an erase.
        std::lock_guard<std::mutex> lock(m_slotLock);
        m_triesLeft = 0;
        m_sendState = SendIdle;
        m_bTimedOut = false;
        m_bDraining = false;
    }
    switch (target.kind) {
        case CHANNEL_HID:
            return m_hid.Open(target.vendorId, target.productId, target.hidSerial);
        case CHANNEL_SERIAL:
            return m_serial.OpenPath(target.serialPath, baudIndex,
                                     target.openHeldPort ? HeldPort::Open : HeldPort::Refuse);
        case CHANNEL_UDP:
            return m_udp.Open(target.udpPort, NetworkOrder(target.udpAddress));
        default:
            return false;
    }
}

bool CLoaderSession::IsChannelOpen(ChannelKind kind) const {
    switch (kind) {
        case CHANNEL_HID:
            return m_hid.IsOpen();
        case CHANNEL_SERIAL:
            return m_serial.IsOpen();
        case CHANNEL_UDP:
            return m_udp.IsOpen();
        default:
            return false;
    }
}

void CLoaderSession::CloseChannel() {
    switch (m_channelKind) {
        case CHANNEL_HID:
            m_hid.Close();
            break;
        case CHANNEL_SERIAL:
            m_serial.Close();
            break;
        case CHANNEL_UDP:
            m_udp.Close();
            break;
        default:
            break;
    }
}

bool CLoaderSession::IsChannelDevice(ChannelKind kind, const char* path) const {
    return kind == CHANNEL_HID && m_hid.MatchesDevicePath(path);
}

ChannelLoss CLoaderSession::CheckChannel() const {
    switch (m_channelKind) {
        case CHANNEL_HID:
            return m_hid.IsGone() ? ChannelLoss::Gone : ChannelLoss::None;
        case CHANNEL_SERIAL:
            return m_serial.IsGone() ? ChannelLoss::Gone : ChannelLoss::None;
        case CHANNEL_UDP:
            return m_udp.IsRefused() ? ChannelLoss::Refused : ChannelLoss::None;
        default:
            return ChannelLoss::None;
    }
}

uint32_t CLoaderSession::LineTimeMs(size_t frameBytes) const {
    // Start bit, eight data bits, stop bit; and room for the reply's frame.
    constexpr uint64_t BITS_PER_BYTE = 10;
    constexpr uint64_t REPLY_BYTES = 16;
    if (m_lineBaud == 0) {
        return 0;
    }
    return static_cast<uint32_t>(
        ((frameBytes + REPLY_BYTES) * BITS_PER_BYTE * 1000 + m_lineBaud - 1) / m_lineBaud);
}

bool CLoaderSession::WriteChannel(const uint8_t* bytes, uint32_t count) {
    if (m_frameTrace) {
        m_frameTrace(true, bytes, count);
    }
    m_bytesWritten.fetch_add(count, std::memory_order_relaxed);
    // A lost write of a request that expects a reply shows as a missing reply and is resent;
    // only the run request, which gets none, looks at the result.
    switch (m_channelKind) {
        case CHANNEL_HID:
            return m_hid.Write(bytes, count);
        case CHANNEL_SERIAL:
            return m_serial.Write(bytes, count);
        case CHANNEL_UDP:
            return m_udp.Write(bytes, count);
        default:
            return false;
    }
}

uint16_t CLoaderSession::ReadChannel(uint8_t* buffer, uint32_t capacity) {
    uint16_t count = 0;
    if (!IsChannelOpen(m_channelKind)) {
        // No descriptor to wait on: pace the loop as a quiet channel would.
        m_pClock->SleepMs(CSerialChannel::READ_WAIT_MS);
        return 0;
    }
    switch (m_channelKind) {
        case CHANNEL_HID:
            count = m_hid.Read(buffer, capacity);
            break;
        case CHANNEL_SERIAL:
            count = m_serial.Read(buffer, capacity);
            break;
        case CHANNEL_UDP:
            count = m_udp.Read(buffer, capacity);
            break;
        default:
            break;
    }
    if (count > 0 && m_frameTrace) {
        m_frameTrace(false, buffer, count);
    }
    return count;
}

void CLoaderSession::StartWorker(ILoaderNotify* notify) {
    m_pNotify.store(notify);
    if (m_pWorkerThread) {
        return;
    }
    m_bStopWorker = false;
    m_bWorkerExited = false;
    m_pWorkerThread = std::make_unique<std::thread>([this] { WorkerProc(); });
}

void CLoaderSession::SetNoticeStamp(NoticeStamp stamp) {
    std::lock_guard<std::mutex> lock(m_slotLock);
    m_nextStamp = stamp;
}

void CLoaderSession::Post(NoticeKind kind, uint8_t code, NoticeStamp stamp,
                          std::vector<uint8_t> reply) {
    if (ILoaderNotify* notify = m_pNotify.load()) {
        notify->Post(LoaderNotice{kind, code, std::move(reply), stamp});
    }
}

void CLoaderSession::StopWorker() {
    if (!m_pWorkerThread) {
        return;
    }
    // Every step of the loop is bounded (one channel read, one write), so the worker sees
    // the flag within one round and the join returns as soon as it has left the loop.
    m_bStopWorker = true;
    m_pWorkerThread->join();
    m_pWorkerThread.reset();
}

void CLoaderSession::WorkerProc() {
    // The round's wait is the channel read, on the channel's own descriptor (or the pace of a
    // quiet channel when none is open): a reply is taken the moment it arrives, and the next
    // batch leaves in the same round, where a pause between rounds would hold it back. The
    // resends and time-outs keep their ticks: every round checks them.
    while (!m_bStopWorker) {
        ReceiveStep();
        TransmitStep();
    }
    m_bWorkerExited = true;
}

void CLoaderSession::ReceiveStep() {
    uint8_t chunk[RX_BUFFER_SIZE];
    const uint16_t count = ReadChannel(chunk, RECEIVE_CAPACITY);
    if (count > 0) {
        // Bytes after a completed frame are not kept: the link carries one reply at a time.
        m_codec.DecodeBytes(chunk, count);
    }
    if (m_channelLoss.load() == ChannelLoss::None) {
        m_channelLoss = CheckChannel();
    }
    if (m_channelLoss.load() != ChannelLoss::None) {
        // Nothing sent on a lost channel can be answered: the request ends now rather than
        // after its tries.
        std::lock_guard<std::mutex> lock(m_slotLock);
        if (m_triesLeft > 0 || m_sendState == SendAwaitingReply) {
            m_triesLeft = 0;
            m_sendState = SendIdle;
            m_bTimedOut = true;
        }
    }
    if (m_codec.FrameReady()) {
        m_codec.TakeFrame();
        const uint8_t* content = m_codec.Content();
        const uint16_t length = m_codec.ContentLength();  // code, data, two CRC bytes
        const uint8_t code = content[0];
        const uint16_t dataBytes = static_cast<uint16_t>(length - 3);
        bool answers = false;
        NoticeStamp stamp;
        {
            std::lock_guard<std::mutex> lock(m_slotLock);
            stamp = m_slotStamp;
            if (TakeStrayLocked(m_pClock->NowMs())) {
                return;  // an answer to an earlier copy: it answers nothing now
            }
            // Only a whole reply to the request in the slot ends it. A copy of an earlier reply
            // (a line that duplicates, a late answer to a resend) would otherwise end a request
            // that was never sent, or one whose own reply is then lost: nothing would be resent
            // and nothing would time out. A reply too short for its code (a verification
            // without its CRC) is malformed: reading the frame's own CRC as the device's would
            // make a match of chance.
            const bool sent = m_sendState == SendAwaitingReply || m_triesLeft == 0;
            answers = sent && code == m_pendingCode && dataBytes >= ReplyDataBytes(code);
            if (answers) {
                // Every other copy written may still be answered.
                const uint16_t copies = static_cast<uint16_t>(m_triesTotal - m_triesLeft);
                StartDrainLocked(static_cast<uint16_t>(copies - 1), m_pClock->NowMs());
                m_sendState = SendIdle;
                m_triesLeft = 0;
                // The reply answers the request even when its last try had just been given
                // up: reporting a time-out for it as well would tell the face two stories.
                m_bTimedOut = false;
            }
        }
        if (answers) {
            DispatchReply(code, std::vector<uint8_t>(content + 1, content + length), stamp);
            return;
        }
    }
    uint8_t timedOutCode = 0;
    bool written = false;
    NoticeStamp stamp;
    {
        std::lock_guard<std::mutex> lock(m_slotLock);
        if (m_bTimedOut) {
            timedOutCode = m_pendingCode;
            written = m_bSlotWritten;
            stamp = m_slotStamp;
            m_bTimedOut = false;
        }
    }
    if (timedOutCode >= CMD_VERSION && timedOutCode <= CMD_VERIFY) {
        Post(NoticeKind::Timeout, timedOutCode, stamp);
    } else if (timedOutCode == CMD_RUN) {
        // The run request's one try is over: it left and had its settle time, or it never
        // left whole (a lost channel, a refused write).
        Post(written ? NoticeKind::RunRequestWritten : NoticeKind::Timeout, CMD_RUN, stamp);
    }
}

void CLoaderSession::DispatchReply(uint8_t code, std::vector<uint8_t> reply, NoticeStamp stamp) {
    switch (code) {
        case CMD_VERSION:
        case CMD_ERASE:
        case CMD_VERIFY:
            Post(NoticeKind::Response, code, stamp, std::move(reply));
            break;
        case CMD_RUN:
            // A device that answers the run request has it: the link may close.
            Post(NoticeKind::RunRequestWritten, code, stamp);
            break;
        case CMD_PROGRAM: {
            bool armed = false;
            BuildFailure failure = BuildFailure::None;
            {
                std::lock_guard<std::mutex> lock(m_slotLock);
                // The reply acknowledges the batch in the slot.
                m_imageBytesDone += m_batchImageBytes;
                m_batchImageBytes = 0;
                m_bRewindHex = false;
                armed = BuildRequestLocked(CMD_PROGRAM, m_triesTotal, m_timeoutMs);
                m_bRewindHex = true;
                failure = m_lastBuildFailure;
            }
            if (!armed) {
                if (failure == BuildFailure::NoRecord) {
                    Post(NoticeKind::Response, CMD_PROGRAM, stamp, std::move(reply));
                } else {
                    // The run cannot go on (only a file that was never judged could get here):
                    // it ends as a batch that got no answer, never as a finished run.
                    Post(NoticeKind::Timeout, CMD_PROGRAM, stamp);
                }
            }
            break;
        }
        default:
            break;  // the request is over all the same
    }
}

void CLoaderSession::TransmitStep() {
    uint8_t frame[TX_BUFFER_SIZE];
    uint16_t length = 0;
    uint32_t armed = 0;
    {
        std::lock_guard<std::mutex> lock(m_slotLock);
        const uint32_t now = m_pClock->NowMs();
        if (m_triesLeft == 0) {
            if (m_sendState == SendAwaitingReply && m_pendingCode == CMD_RUN &&
                static_cast<int32_t>(now - m_nextSendTick) <= 0) {
                return;  // the run request's settle time: the link stays open until it passed
            }
            if (m_sendState == SendAwaitingReply) {
                m_bTimedOut = true;
                m_sendState = SendIdle;
                // Every copy may still be answered, later than its time-out.
                StartDrainLocked(m_triesTotal, now);
            }
            return;
        }
        if (m_bDraining && m_pendingCode != CMD_RUN && m_pendingCode != CMD_WAKE) {
            // A request that expects a reply waits out the drain; one that gets none cannot be
            // confused with a stray and goes at once.
            if (static_cast<int32_t>(now - m_drainUntilTick) < 0) {
                return;
            }
            m_bDraining = false;
        }
        if (m_sendState == SendIdle) {
            m_sendState = SendAwaitingReply;
        } else {
            // Compared on the difference, so the wrap of the 32-bit tick count does no harm.
            if (static_cast<int32_t>(now - m_nextSendTick) <= 0) {
                return;
            }
        }
        armed = m_armings;
        length = m_codec.SendLength();
        // The device's time to answer counts from when the request has left the line: a full
        // programming batch takes about a second at 9600 baud, twice the batch's time-out.
        m_nextSendTick = now + m_timeoutMs + LineTimeMs(length);
        --m_triesLeft;
        std::copy(m_codec.SendBuffer(), m_codec.SendBuffer() + length, frame);
    }
    if (WriteChannel(frame, length)) {
        std::lock_guard<std::mutex> lock(m_slotLock);
        if (m_armings == armed) {  // still the request that was written
            m_bSlotWritten = true;
        }
    }
}

void CLoaderSession::StartDrainLocked(uint16_t strays, uint32_t now) {
    if (strays == 0 || m_pendingCode == CMD_RUN || m_pendingCode == CMD_WAKE) {
        // Nothing else can come. (A drain still running goes on: only a run or wake request,
        // which expects nothing, can have gone out during it.)
        return;
    }
    m_bDraining = true;
    m_straysExpected = strays;
    m_drainWindowMs = m_timeoutMs + LineTimeMs(m_codec.SendLength());
    // Quiet for one try's time-out from now, and at least two from when the last copy left: an
    // answer that comes as late as one more time-out after its own is still drained.
    const uint32_t from = static_cast<int32_t>(m_nextSendTick - now) > 0 ? m_nextSendTick : now;
    m_drainUntilTick = from + m_drainWindowMs;
}

bool CLoaderSession::TakeStrayLocked(uint32_t now) {
    if (!m_bDraining) {
        return false;
    }
    // While it lasts no request that expects a reply has gone out: every reply is a stray.
    if (m_bTimedOut) {
        // The last try has just been given up and not yet reported: a reply now answers it.
        return false;
    }
    // Another stray may follow while copies are unaccounted for: the quiet time starts again.
    if (--m_straysExpected == 0) {
        m_bDraining = false;
    } else {
        m_drainUntilTick = now + m_drainWindowMs;
    }
    return true;
}

BuildFailure CLoaderSession::LastBuildFailure() const {
    std::lock_guard<std::mutex> lock(m_slotLock);
    return m_lastBuildFailure;
}

uint8_t CLoaderSession::PendingCode() const {
    std::lock_guard<std::mutex> lock(m_slotLock);
    return m_pendingCode;
}

bool CLoaderSession::GetProgress(uint32_t& position, uint32_t& range) const {
    std::lock_guard<std::mutex> lock(m_slotLock);
    switch (m_pendingCode) {
        case CMD_PROGRAM:
            position = static_cast<uint32_t>(m_hexSource.LinesRead());
            range = static_cast<uint32_t>(m_hexSource.TotalLines());
            return true;
        case CMD_VERSION:
        case CMD_ERASE:
        case CMD_VERIFY:
        case CMD_RUN:
            position = static_cast<uint32_t>(m_triesTotal - m_triesLeft);
            range = m_triesTotal;
            return true;
        default:
            return false;
    }
}

uint64_t CLoaderSession::ImageBytesProgrammed() const {
    std::lock_guard<std::mutex> lock(m_slotLock);
    return m_imageBytesDone;
}

void CLoaderSession::SetHexFile(std::shared_ptr<const CFirmwareFile> file) {
    std::lock_guard<std::mutex> lock(m_slotLock);
    m_file = std::move(file);
    m_hexSource.Attach(m_file ? m_file->Snapshot() : nullptr,
                       m_file ? static_cast<int32_t>(m_file->Plan().records) : 0);
    m_batcher.Restart();
}

uint16_t CLoaderSession::ComputeImageCrc() const {
    std::lock_guard<std::mutex> lock(m_slotLock);
    // The image of the file's one snapshot was built and its CRC taken when the file was
    // judged; nothing on disk can change it since.
    return m_file ? m_file->Plan().crc : 0;
}
