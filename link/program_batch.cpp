#include "link/program_batch.h"

#include <cstring>

#include "hex/hex_lines.h"
#include "link/frame_codec.h"

uint32_t BatchDataBytes(const uint8_t* payload, size_t length) {
    uint32_t bytes = 0;
    for (size_t at = 1; at + RECORD_FRAME_BYTES <= length; at += RECORD_FRAME_BYTES + payload[at]) {
        if (payload[at + 3] == RECORD_DATA) {
            bytes += payload[at];
        }
    }
    return bytes;
}

size_t CProgramBatcher::ReadBatch(IRecordReader& source, uint8_t* payload, BuildFailure& failure) {
    failure = BuildFailure::None;
    size_t n = 1;
    int records = 0;
    if (m_heldRecordLength > 0) {
        std::memcpy(payload + n, m_heldRecord, m_heldRecordLength);
        n += m_heldRecordLength;
        m_heldRecordLength = 0;
        records = 1;
    }
    // Each read is one line; a line that gives nothing (end of file, a blank line) still counts
    // against the batch, so a blank line shortens it.
    for (; records < RECORDS_PER_BATCH; ++records) {
        uint8_t record[PROGRAM_LINE_LIMIT / 2];
        const uint16_t length = source.ReadRecord(record, PROGRAM_LINE_LIMIT);
        if (source.LastLineTooLong()) {
            failure = BuildFailure::RecordTooLong;
            return 0;
        }
        if (length == 0) {
            if (n == 1) {
                failure = BuildFailure::NoRecord;  // the batch's first line has no record
                return 0;
            }
            continue;
        }
        // The device keeps the address base of the last address record it took, so a batch sent
        // again after a lost reply must find the base it found the first time: a record that
        // sets the base (any record but data) only ever opens a batch.
        const bool setsBase = length >= 4 && record[3] != RECORD_DATA;
        if (n + length > MAX_SAFE_PAYLOAD || (setsBase && n > 1)) {
            // Does not fit this batch's payload or frame, or would change its base: it opens
            // the next one.
            std::memcpy(m_heldRecord, record, length);
            m_heldRecordLength = length;
            break;
        }
        std::memcpy(payload + n, record, length);
        n += length;
    }
    return n;
}
