#include <algorithm>
#include <cstring>

#include "link/loader_session.h"

size_t CLoaderSession::ReadProgramBatch() {
    size_t n = 1;
    int records = 0;
    // A record that did not fit the previous batch opens this one.
    if (m_heldRecordLength > 0) {
        std::memcpy(g_requestPayload + n, m_heldRecord, m_heldRecordLength);
        n += m_heldRecordLength;
        m_heldRecordLength = 0;
        records = 1;
    }
    // Each read is one line; a line that gives nothing (end of file, a blank line) still counts
    // against the batch, so a blank line shortens it.
    for (; records < RECORDS_PER_BATCH; ++records) {
        uint8_t record[PROGRAM_LINE_LIMIT / 2];
        const uint16_t length = m_hexSource.ReadRecord(record, PROGRAM_LINE_LIMIT);
        if (m_hexSource.LastLineTooLong()) {
            m_lastBuildFailure = BuildFailure::RecordTooLong;
            return 0;
        }
        if (length == 0) {
            if (n == 1) {
                return 0;  // the batch's first line has no record: the run is over
            }
            continue;
        }
        // The device keeps the address base of the last address record it took, so a batch sent
        // again after a lost reply must find the base it found the first time: a record that
        // sets the base (any record but data) only ever opens a batch.
        const bool setsBase = length >= 4 && record[3] != 0;
        if (n + length > MAX_SAFE_PAYLOAD || (setsBase && n > 1)) {
            // Does not fit this batch's payload or frame, or would change its base: it opens
            // the next one.
            std::memcpy(m_heldRecord, record, length);
            m_heldRecordLength = length;
            break;
        }
        std::memcpy(g_requestPayload + n, record, length);
        n += length;
    }
    return n;
}

bool CLoaderSession::BuildRequest(uint8_t code, uint16_t tries, uint16_t timeoutMs) {
    std::lock_guard<std::mutex> lock(m_slotLock);
    if (!BuildRequestLocked(code, tries, timeoutMs)) {
        // Nothing to send: an earlier request left in the slot must not go out again under
        // this code with an empty frame.
        m_triesLeft = 0;
        m_sendState = SendIdle;
        return false;
    }
    return true;
}

bool CLoaderSession::BuildRequestLocked(uint8_t code, uint16_t tries, uint16_t timeoutMs) {
    m_txLength = 0;
    m_pendingCode = code;
    m_lastBuildFailure = BuildFailure::None;
    size_t n = 0;
    switch (code) {
        case CMD_VERSION:
        case CMD_ERASE:
        case CMD_RUN:
            g_requestPayload[0] = code;
            n = 1;
            break;
        case CMD_PROGRAM:
            g_requestPayload[0] = code;
            if (m_bRewindHex) {
                m_heldRecordLength = 0;
                if (!m_hexSource.Rewind()) {
                    m_lastBuildFailure = BuildFailure::NoFile;
                    return false;
                }
            }
            if (!m_hexSource.IsOpen()) {
                m_lastBuildFailure = BuildFailure::NoFile;
                return false;
            }
            n = ReadProgramBatch();
            if (n == 0) {
                if (m_lastBuildFailure == BuildFailure::None) {
                    m_lastBuildFailure = BuildFailure::NoRecord;
                }
                return false;
            }
            break;
        case CMD_VERIFY: {
            if (!m_hexSource.IsOpen()) {
                m_lastBuildFailure = BuildFailure::NoFile;
                return false;
            }
            const FlashImageSummary image = m_hexSource.BuildFlashImage();
            if (!image.hasData) {
                m_lastBuildFailure = BuildFailure::NoData;
                return false;
            }
            g_requestPayload[0] = code;
            for (int i = 0; i < 4; ++i) {
                g_requestPayload[1 + i] = static_cast<uint8_t>(image.start >> (8 * i));
                g_requestPayload[5 + i] = static_cast<uint8_t>(image.length >> (8 * i));
            }
            g_requestPayload[9] = static_cast<uint8_t>(image.crc & 0xFF);
            g_requestPayload[10] = static_cast<uint8_t>(image.crc >> 8);
            n = 11;
            break;
        }
        case CMD_WAKE:
            std::copy(std::begin(WAKE_STRING), std::end(WAKE_STRING), g_requestPayload);
            n = sizeof(WAKE_STRING);
            break;
        default:
            m_lastBuildFailure = BuildFailure::BadCode;
            return false;
    }
    EncodeFrame(n);
    if (code == CMD_RUN || code == CMD_WAKE) {
        // Nothing answers these: one try, and a short wait before the slot may be reused.
        m_triesTotal = m_triesLeft = 1;
        m_timeoutMs = 10;
    } else {
        m_triesTotal = m_triesLeft = tries;
        m_timeoutMs = timeoutMs;
    }
    return true;
}

void CLoaderSession::SendWakeString() {
    {
        std::lock_guard<std::mutex> lock(m_slotLock);
        m_txLength = 0;
        std::copy(std::begin(WAKE_STRING), std::end(WAKE_STRING), m_txBuffer);
        m_txLength = sizeof(WAKE_STRING);
        m_triesTotal = 1;
        m_timeoutMs = 10;
        m_triesLeft = 1;
    }
    TransmitStep();
}

uint16_t CLoaderSession::ComputeImageCrc() {
    // The worker may be reading the file for a batch (a late acknowledgement): one reader at a
    // time, since the file position and the line buffer are shared.
    std::lock_guard<std::mutex> lock(m_slotLock);
    if (!m_hexSource.IsOpen()) {
        return 0;
    }
    return m_hexSource.BuildFlashImage().crc;
}
