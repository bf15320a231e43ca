#include "link/loader_session.h"

#include <vector>

uint32_t g_nextSendTick = 0;

CLoaderSession::CLoaderSession(ITickClock* clock)
    : m_pClock(clock != nullptr ? clock : &SystemTickClock()) {}

CLoaderSession::~CLoaderSession() {
    StopWorker();
    m_udp.Close();
    m_hid.Close();
    m_serial.Close();
    m_hexSource.Close();
}

bool CLoaderSession::OpenChannel(ChannelKind kind, uint32_t port, uint32_t baudIndex,
                                 uint32_t vendorId, uint32_t productId, uint32_t udpPort,
                                 uint32_t udpAddress) {
    m_channelKind = kind;
    {
        // A request armed for the channel that was closed never goes out on the new one. In the
        // connect sequence that is the framed wake, whose first byte a bootloader would take
        // for an erase.
        std::lock_guard<std::mutex> lock(m_slotLock);
        m_triesLeft = 0;
        m_sendState = SendIdle;
        m_bTimedOut = false;
    }
    switch (kind) {
        case CHANNEL_HID:
            return m_hid.Open(vendorId, productId);
        case CHANNEL_SERIAL:
            return m_serial.Open(port, baudIndex);
        case CHANNEL_UDP:
            return m_udp.Open(udpPort, udpAddress);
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

void CLoaderSession::WriteChannel(const uint8_t* bytes, uint32_t count) {
    if (m_frameTrace) {
        m_frameTrace(true, bytes, count);
    }
    // The result is not looked at: a lost write shows as a missing reply and is resent.
    switch (m_channelKind) {
        case CHANNEL_HID:
            m_hid.Write(bytes, count);
            break;
        case CHANNEL_SERIAL:
            m_serial.Write(bytes, count);
            break;
        case CHANNEL_UDP:
            m_udp.Write(bytes, count);
            break;
        default:
            break;
    }
}

uint16_t CLoaderSession::ReadChannel(uint8_t* buffer, uint32_t capacity) {
    uint16_t count = 0;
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
            // No channel to wait on: pace the loop as a quiet channel would.
            m_pClock->SleepMs(CSerialChannel::READ_WAIT_MS);
            break;
    }
    if (count > 0 && m_frameTrace) {
        m_frameTrace(false, buffer, count);
    }
    return count;
}

bool CLoaderSession::IsChannelDevice(ChannelKind kind, const char* path) const {
    return kind == CHANNEL_HID && m_hid.MatchesDevicePath(path);
}

void CLoaderSession::StartWorker(ILoaderNotify* notify) {
    m_notifyTarget.store(notify);
    m_pNotify = notify;
    if (m_pWorkerThread) {
        return;
    }
    m_bStopWorker = false;
    m_bWorkerExited = false;
    m_pWorkerThread = std::make_unique<std::thread>([this] { WorkerProc(); });
}

void CLoaderSession::StopWorker() {
    if (!m_pWorkerThread) {
        return;
    }
    // Every step of the loop is bounded (one channel read, one write, 1 ms), so the worker sees
    // the flag within one round and the join returns as soon as it has left the loop.
    m_bStopWorker = true;
    m_pWorkerThread->join();
    m_pWorkerThread.reset();
}

void CLoaderSession::WorkerProc() {
    while (!m_bStopWorker) {
        ReceiveStep();
        TransmitStep();
        m_pClock->SleepMs(1);
    }
    m_bWorkerExited = true;
}

void CLoaderSession::ReceiveStep() {
    uint8_t chunk[RX_BUFFER_SIZE];
    const uint16_t count = ReadChannel(chunk, RECEIVE_CAPACITY);
    if (count > 0) {
        // Bytes after a completed frame are not kept: the link carries one reply at a time.
        DecodeBytes(chunk, count);
    }
    if (m_bFrameReady) {
        m_bFrameReady = false;
        bool answers = false;
        {
            std::lock_guard<std::mutex> lock(m_slotLock);
            // Only a reply to the request in the slot ends it. A copy of an earlier reply (a
            // line that duplicates, a late answer to a resend) would otherwise end a request
            // that was never sent, or one whose own reply is then lost: nothing would be
            // resent and nothing would time out.
            const bool sent = m_sendState == SendAwaitingReply || m_triesLeft == 0;
            answers = sent && m_rxBuffer[0] == m_pendingCode;
            if (answers) {
                m_sendState = SendIdle;
                m_triesLeft = 0;
                // The reply answers the request even when its last try had just been given
                // up: reporting a time-out for it as well would tell the face two stories.
                m_bTimedOut = false;
            }
        }
        if (answers) {
            DispatchReply();
            return;
        }
    }
    uint8_t timedOutCode = 0;
    {
        std::lock_guard<std::mutex> lock(m_slotLock);
        if (m_bTimedOut) {
            timedOutCode = m_pendingCode;
            m_bTimedOut = false;
        }
    }
    if (timedOutCode >= CMD_VERSION && timedOutCode <= CMD_VERIFY) {
        if (ILoaderNotify* notify = m_notifyTarget.load()) {
            notify->PostLoaderTimeout(timedOutCode);
        }
    }
}

void CLoaderSession::DispatchReply() {
    const uint8_t code = m_rxBuffer[0];
    ILoaderNotify* notify = m_notifyTarget.load();
    auto replyCopy = [this] {
        return std::vector<uint8_t>(m_rxBuffer + 1, m_rxBuffer + m_rxLength);
    };
    switch (code) {
        case CMD_VERSION:
        case CMD_ERASE:
        case CMD_VERIFY:
            if (notify != nullptr) {
                notify->PostLoaderResponse(code, replyCopy());
            }
            break;
        case CMD_PROGRAM: {
            uint16_t tries = 0;
            uint16_t timeoutMs = 0;
            {
                std::lock_guard<std::mutex> lock(m_slotLock);
                tries = m_triesTotal;
                timeoutMs = m_timeoutMs;
            }
            m_bRewindHex = false;
            const bool armed = BuildRequest(CMD_PROGRAM, tries, timeoutMs);
            m_bRewindHex = true;
            if (!armed && notify != nullptr) {
                if (LastBuildFailure() == BuildFailure::RecordTooLong) {
                    notify->PostLoaderError(
                        CMD_PROGRAM, "Record " + std::to_string(m_hexSource.LinesRead() + 1) +
                                         " of the hex file is too long for a programming "
                                         "request (a line of more than 994 characters)");
                } else {
                    notify->PostLoaderResponse(CMD_PROGRAM, replyCopy());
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
    {
        std::lock_guard<std::mutex> lock(m_slotLock);
        const uint32_t now = m_pClock->NowMs();
        if (m_sendState == SendIdle) {
            if (m_triesLeft == 0) {
                return;
            }
            m_sendState = SendAwaitingReply;
        } else {
            if (m_triesLeft == 0) {
                m_bTimedOut = true;
                m_sendState = SendIdle;
                return;
            }
            // Compared on the difference, so the wrap of the 32-bit tick count does no harm.
            if (static_cast<int32_t>(now - g_nextSendTick) <= 0) {
                return;
            }
        }
        g_nextSendTick = now + m_timeoutMs;
        --m_triesLeft;
        length = m_txLength;
        std::copy(m_txBuffer, m_txBuffer + length, frame);
    }
    WriteChannel(frame, length);
}

BuildFailure CLoaderSession::LastBuildFailure() const {
    std::lock_guard<std::mutex> lock(m_slotLock);
    return m_lastBuildFailure;
}

bool CLoaderSession::IsRequestSent() const {
    std::lock_guard<std::mutex> lock(m_slotLock);
    return m_triesLeft < m_triesTotal || m_triesTotal == 0;
}

bool CLoaderSession::GetProgress(uint32_t& position, uint32_t& range) {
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

bool CLoaderSession::LoadHexFile() {
    // The dialog runs without the lock: the worker keeps its loop while the operator chooses.
    const std::optional<std::string> path = m_hexSource.ChooseFile();
    if (!path) {
        return false;
    }
    std::lock_guard<std::mutex> lock(m_slotLock);
    if (!m_hexSource.OpenPath(*path)) {
        return false;
    }
    m_hexPath = m_hexSource.Path();
    return true;
}

HexFileCheck CLoaderSession::CheckHexFile() {
    std::lock_guard<std::mutex> lock(m_slotLock);
    HexFileCheck check;
    if (!m_hexSource.Rewind()) {
        return check;
    }
    check.readable = true;
    uint8_t record[PROGRAM_LINE_LIMIT / 2];
    check.hasRecord = m_hexSource.ReadRecord(record, PROGRAM_LINE_LIMIT) > 0;
    check.image = m_hexSource.BuildFlashImage();
    m_hexSource.Rewind();
    return check;
}
