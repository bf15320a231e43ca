#pragma once

#include <cstddef>
#include <cstdint>

// Frame on the wire: SOH, stuffed content (payload, CRC-16 low byte, CRC-16 high byte), EOT.
// Inside the content every 0x01, 0x04 and 0x10 is preceded by DLE (0x10).
constexpr uint8_t FRAME_SOH = 0x01;
constexpr uint8_t FRAME_EOT = 0x04;
constexpr uint8_t FRAME_DLE = 0x10;

constexpr size_t REQUEST_PAYLOAD_SIZE = 1000;  // payload plus the two CRC bytes
constexpr size_t TX_BUFFER_SIZE = 1000;        // one stuffed frame
constexpr size_t RX_BUFFER_SIZE = 256;
constexpr uint16_t RX_CONTENT_LIMIT =
    253;  // content bytes held before the overflow rule drops them

// The largest payload whose stuffed frame always fits TX_BUFFER_SIZE: 2 * (n + 2) + 2 <= 1000.
constexpr size_t MAX_SAFE_PAYLOAD = 497;

// Worst-case stuffed size of a frame whose payload is `payloadBytes` long.
constexpr size_t MaxFrameBytes(size_t payloadBytes) {
    return 2 * (payloadBytes + 2) + 2;
}

// Program-wide area in which a request's payload is assembled; the encoder appends the CRC
// behind it. Written only under the session's request lock.
extern uint8_t g_requestPayload[REQUEST_PAYLOAD_SIZE];

// The host decoder's escape state: set when the previous byte was an unescaped DLE. One for the
// whole program; it carries over between chunks and connections and nothing resets it.
extern bool g_rxEscape;

// Writes the frame of `content` (already holding payload and CRC, `contentBytes` long) into
// `out`, which must hold 2 * contentBytes + 2 bytes. Returns the frame's length.
size_t StuffFrame(const uint8_t* content, size_t contentBytes, uint8_t* out);

// The send buffer and the receive state of one link, with the encoder and the decoder.
// CLoaderSession embeds this; the device simulator uses one of its own with its own escape flag.
class CFrameCodec {
  public:
    // `escapeFlag` is the decoder's escape state; the host uses the program-wide g_rxEscape.
    explicit CFrameCodec(bool* escapeFlag = &g_rxEscape) : m_pEscape(escapeFlag) {}

    // Appends the CRC of the `n` payload bytes at the start of `payload` (g_requestPayload unless
    // given) at payload[n] (low) and payload[n + 1] (high) and writes the stuffed frame into
    // m_txBuffer, setting m_txLength. Requires n >= 1 and n <= MAX_SAFE_PAYLOAD; a larger n is
    // refused (returns false, m_txLength 0) so that nothing is written past either buffer.
    bool EncodeFrame(size_t n, uint8_t* payload = g_requestPayload);

    // Feeds `count` received bytes into the receive state, in order, and stops consuming as soon
    // as a frame is complete (m_bFrameReady). While a ready frame has not been taken it consumes
    // nothing. Returns the number of bytes consumed; callers that follow the link's rules drop
    // the rest of the chunk.
    uint16_t DecodeBytes(const uint8_t* bytes, uint16_t count);

    // Send side.
    uint8_t m_txBuffer[TX_BUFFER_SIZE] = {};
    uint16_t m_txLength = 0;

    // Receive side: unstuffed content collected so far; when m_bFrameReady is set, m_rxBuffer[0]
    // is the reply's code, then its data, then the two CRC bytes.
    uint8_t m_rxBuffer[RX_BUFFER_SIZE] = {};
    uint16_t m_rxLength = 0;
    bool m_bFrameReady = false;

  private:
    bool* m_pEscape;
};
