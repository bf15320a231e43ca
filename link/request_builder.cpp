/*
 * Fills the session's single request slot: a payload is put together for a code, framed into the
 * codec's send buffer and given its tries and time-out, ready to be sent. The public builders take
 * m_slotLock, copy the notice stamp and share BuildRequestLocked, which needs the lock to be held
 * already. Programming requests draw on m_hexSource and m_batcher, whose read position carries
 * over from one batch to the next.
 */
#include <algorithm>

#include "link/loader_session.h"

bool CLoaderSession::BuildRequest(uint8_t code, uint16_t tries, uint16_t timeoutMs) {
    std::lock_guard<std::mutex> lock(m_slotLock);
    m_slotStamp = m_nextStamp;
    return BuildRequestLocked(code, tries, timeoutMs);
}

bool CLoaderSession::BuildRequestLocked(uint8_t code, uint16_t tries, uint16_t timeoutMs) {
    // Arming ends the request in the slot: its resend time and its time-out go with it, and
    // the new request goes at the next round (after a drain, when one runs).
    ++m_armings;
    m_bSlotWritten = false;
    m_bTimedOut = false;
    m_sendState = SendIdle;
    m_codec.ClearSendBuffer();
    m_pendingCode = code;
    m_lastBuildFailure = BuildFailure::None;
    size_t n = 0;
    switch (code) {
        case CMD_VERSION:
        case CMD_ERASE:
        case CMD_RUN:
            m_requestPayload[0] = code;
            n = 1;
            break;
        case CMD_PROGRAM:
            m_requestPayload[0] = code;
            if (!m_hexSource.IsOpen()) {
                m_lastBuildFailure = BuildFailure::NoFile;
                break;
            }
            // A fresh run reads from the first line, with no held record and a zero byte count; a
            // follow-on batch skips this and goes on where the last one stopped.
            if (m_bRewindHex) {
                m_hexSource.Rewind();
                m_batcher.Restart();
                m_imageBytesDone = 0;
            }
            n = m_batcher.ReadBatch(m_hexSource, m_requestPayload, m_lastBuildFailure);
            // With n at 0 this gives 0 too, since the count needs a whole record frame after the
            // code byte.
            m_batchImageBytes = BatchDataBytes(m_requestPayload, n);
            break;
        case CMD_VERIFY: {
            if (!m_file && !m_verifyRange) {
                m_lastBuildFailure = BuildFailure::NoFile;
                break;
            }
            const CrcRange range =
                m_verifyRange
                    ? *m_verifyRange
                    : CrcRange{m_file->Plan().start, m_file->Plan().length, m_file->Plan().crc};
            m_requestPayload[0] = code;
            // Both numbers go out low byte first: a start of 0x12345678 puts 78 56 34 12 in bytes
            // 1 to 4, and the length fills bytes 5 to 8.
            for (int i = 0; i < 4; ++i) {
                m_requestPayload[1 + i] = static_cast<uint8_t>(range.start >> (8 * i));
                m_requestPayload[5 + i] = static_cast<uint8_t>(range.length >> (8 * i));
            }
            m_requestPayload[9] = static_cast<uint8_t>(range.crc & 0xFF);
            m_requestPayload[10] = static_cast<uint8_t>(range.crc >> 8);
            n = 11;
            break;
        }
        case CMD_WAKE:
            std::copy(std::begin(WAKE_STRING), std::end(WAKE_STRING), m_requestPayload);
            n = sizeof(WAKE_STRING);
            break;
        default:
            m_lastBuildFailure = BuildFailure::BadCode;
            break;
    }
    if (n == 0 || !m_codec.EncodeFrame(m_requestPayload, n)) {
        // Nothing to send: an earlier request left in the slot must not go out again under
        // this code with an empty frame.
        m_triesLeft = 0;
        m_sendState = SendIdle;
        return false;
    }
    // For these two codes the caller's tries and time-out are ignored.
    if (code == CMD_RUN || code == CMD_WAKE) {
        m_triesTotal = m_triesLeft = UNANSWERED_TRIES;
        m_timeoutMs = code == CMD_RUN ? RUN_SETTLE_MS : UNANSWERED_TIMEOUT_MS;
    } else {
        m_triesTotal = m_triesLeft = tries;
        m_timeoutMs = timeoutMs;
    }
    return true;
}

bool CLoaderSession::BuildVerifyRequest(const CrcRange& range, uint16_t tries, uint16_t timeoutMs) {
    std::lock_guard<std::mutex> lock(m_slotLock);
    m_slotStamp = m_nextStamp;
    // The range must be cleared again before the lock is released, or a later
    // BuildRequest(CMD_VERIFY) would use it instead of the file's plan.
    m_verifyRange = range;
    const bool armed = BuildRequestLocked(CMD_VERIFY, tries, timeoutMs);
    m_verifyRange.reset();
    return armed;
}

void CLoaderSession::SendWakeString() {
    {
        // The lock ends with this block because TransmitStep writes to the channel, and a
        // std::mutex cannot be taken twice by one thread.
        std::lock_guard<std::mutex> lock(m_slotLock);
        m_codec.SetRawBytes(WAKE_STRING, sizeof(WAKE_STRING));
        ++m_armings;
        m_bSlotWritten = false;
        m_pendingCode = CMD_WAKE;
        m_triesTotal = UNANSWERED_TRIES;
        m_timeoutMs = UNANSWERED_TIMEOUT_MS;
        m_triesLeft = UNANSWERED_TRIES;
    }
    TransmitStep();
}
