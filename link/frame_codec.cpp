#include "link/frame_codec.h"

#include "link/crc16.h"

uint8_t g_requestPayload[REQUEST_PAYLOAD_SIZE];
bool g_rxEscape = false;

namespace {

bool NeedsEscape(uint8_t byte) {
    return byte == FRAME_SOH || byte == FRAME_EOT || byte == FRAME_DLE;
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

bool CFrameCodec::EncodeFrame(size_t n, uint8_t* payload) {
    if (n == 0 || n > MAX_SAFE_PAYLOAD) {
        m_txLength = 0;
        return false;
    }
    const uint16_t crc = ComputeCrc16(payload, static_cast<uint32_t>(n));
    payload[n] = static_cast<uint8_t>(crc & 0xFF);
    payload[n + 1] = static_cast<uint8_t>(crc >> 8);
    m_txLength = static_cast<uint16_t>(StuffFrame(payload, n + 2, m_txBuffer));
    return true;
}

uint16_t CFrameCodec::DecodeBytes(const uint8_t* bytes, uint16_t count) {
    uint16_t consumed = 0;
    bool& escape = *m_pEscape;
    while (consumed < count && !m_bFrameReady) {
        const uint8_t byte = bytes[consumed++];
        if (m_rxLength >= RX_CONTENT_LIMIT) {
            m_rxLength = 0;  // an over-long frame is dropped before the byte is looked at
        }
        if (escape) {
            m_rxBuffer[m_rxLength++] = byte;
            escape = false;
            continue;
        }
        switch (byte) {
            case FRAME_SOH:
                m_rxLength = 0;
                break;
            case FRAME_DLE:
                escape = true;
                break;
            case FRAME_EOT:
                if (m_rxLength > 2) {
                    const uint16_t held = m_rxLength - 2;
                    const uint16_t crc = ComputeCrc16(m_rxBuffer, held);
                    const uint16_t sent =
                        static_cast<uint16_t>(m_rxBuffer[held] | (m_rxBuffer[held + 1] << 8));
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
