/*
 * Turns a payload into one byte-stuffed frame for sending, and rebuilds received frames from
 * chunks that may split them anywhere. Sending appends the CRC before stuffing, so a CRC byte that
 * equals a control byte is escaped too. Receiving undoes the stuffing one byte at a time, keeps
 * its state in the members between calls, and checks the CRC over the unstuffed content.
 */
#include "link/frame_codec.h"

#include <algorithm>

#include "link/crc16.h"

namespace {

bool NeedsEscape(uint8_t byte) {
    return byte == FRAME_SOH || byte == FRAME_EOT || byte == FRAME_DLE;
}

// 1 for a byte that is escaped, 0 for the others, without a branch: counting a batch's escapes
// then runs as vector compares.
uint32_t EscapeCount(uint8_t byte) {
    return uint32_t{byte == FRAME_SOH} + uint32_t{byte == FRAME_EOT} + uint32_t{byte == FRAME_DLE};
}

}  // namespace

size_t StuffFrame(const uint8_t* content, size_t contentBytes, uint8_t* out) {
    size_t length = 0;
    out[length++] = FRAME_SOH;
    for (size_t i = 0; i < contentBytes; ++i) {
        if (NeedsEscape(content[i])) {
            out[length++] = FRAME_DLE;
        }
        out[length++] = content[i];
    }
    out[length++] = FRAME_EOT;
    return length;
}

size_t StuffedLength(const uint8_t* content, size_t contentBytes) {
    uint32_t escapes = 0;  // a frame holds far fewer than 2^32 bytes
    for (size_t i = 0; i < contentBytes; ++i) {
        escapes += EscapeCount(content[i]);
    }
    // The 2 is the SOH and EOT, which are never escaped themselves: content 01 20 10 gives 2 + 3 +
    // 2 = 7.
    return 2 + contentBytes + escapes;
}

bool CFrameCodec::EncodeFrame(uint8_t* payload, size_t n) {
    if (n == 0 || n > MAX_SAFE_PAYLOAD) {
        m_txLength = 0;
        return false;
    }
    const uint16_t crc = ComputeCrc16(payload, static_cast<uint32_t>(n));
    payload[n] = static_cast<uint8_t>(crc & 0xFF);
    payload[n + 1] = static_cast<uint8_t>(crc >> 8);
    // With n = 497 the content is 499 bytes; if every one is escaped, the frame takes 2 * 499 + 2
    // = 1000 bytes, exactly the send buffer.
    m_txLength = static_cast<uint16_t>(StuffFrame(payload, n + 2, m_txBuffer));
    return true;
}

void CFrameCodec::SetRawBytes(const uint8_t* bytes, size_t count) {
    count = std::min(count, TX_BUFFER_SIZE);
    std::copy(bytes, bytes + count, m_txBuffer);
    m_txLength = static_cast<uint16_t>(count);
}

uint16_t CFrameCodec::DecodeBytes(const uint8_t* bytes, uint16_t count) {
    uint16_t consumed = 0;
    while (consumed < count && !m_bFrameReady) {
        const uint8_t byte = bytes[consumed++];
        if (m_rxLength >= RX_CONTENT_LIMIT) {
            m_rxLength = 0;  // an over-long frame is dropped before the byte is looked at
        }
        // An escaped byte is data whatever its value: 10 04 stores 04 and does not end the frame.
        if (m_bRxEscape) {
            m_rxBuffer[m_rxLength++] = byte;
            m_bRxEscape = false;
            continue;
        }
        switch (byte) {
            case FRAME_SOH:
                m_rxLength = 0;
                break;
            case FRAME_DLE:
                m_bRxEscape = true;
                break;
            case FRAME_EOT:
                // At least one payload byte must precede the two CRC bytes, which also keeps the
                // subtraction below from going under 1.
                if (m_rxLength > 2) {
                    const uint16_t held = m_rxLength - 2;
                    const uint16_t crc = ComputeCrc16(m_rxBuffer, held);
                    const uint16_t sent =
                        static_cast<uint16_t>(m_rxBuffer[held] | (m_rxBuffer[held + 1] << 8));
                    // On a mismatch the loop simply goes on with the rest of the chunk, and the
                    // next unescaped SOH starts the content afresh.
                    m_bFrameReady = (crc == sent);
                }
                break;
            default:
                m_rxBuffer[m_rxLength++] = byte;
                break;
        }
    }
    return consumed;
}
