#include "sim/sim_frame_decoder.h"

#include "link/crc16.h"
#include "link/frame_codec.h"

size_t CSimFrameDecoder::Feed(const uint8_t* bytes, size_t count) {
    size_t consumed = 0;
    while (consumed < count && !m_bFrameReady) {
        const uint8_t byte = bytes[consumed++];
        if (m_length >= CONTENT_LIMIT) {
            m_length = 0;  // longer than any request: dropped, the next SOH starts over
        }
        if (m_bEscape) {
            m_content[m_length++] = byte;
            m_bEscape = false;
            continue;
        }
        switch (byte) {
            case FRAME_SOH:
                m_length = 0;
                break;
            case FRAME_DLE:
                m_bEscape = true;
                break;
            case FRAME_EOT:
                if (m_length > 2) {
                    const size_t held = m_length - 2;
                    const uint16_t crc = ComputeCrc16(m_content, static_cast<uint32_t>(held));
                    const uint16_t sent =
                        static_cast<uint16_t>(m_content[held] | (m_content[held + 1] << 8));
                    m_bFrameReady = (crc == sent);
                }
                break;
            default:
                m_content[m_length++] = byte;
                break;
        }
    }
    return consumed;
}

void CSimFrameDecoder::TakeFrame() {
    // Unlike the host, the device starts afresh after a frame, so a stray EOT right behind it
    // cannot make the same frame ready a second time.
    m_bFrameReady = false;
    m_length = 0;
}

void CSimFrameDecoder::Reset() {
    m_length = 0;
    m_bEscape = false;
    m_bFrameReady = false;
}
