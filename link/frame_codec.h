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
// Content bytes held before the overflow rule drops them.
constexpr uint16_t RX_CONTENT_LIMIT = 253;

// The largest payload whose stuffed frame always fits TX_BUFFER_SIZE: 2 * (n + 2) + 2 <= 1000.
constexpr size_t MAX_SAFE_PAYLOAD = 497;

// Worst-case stuffed size of a frame whose payload is `payloadBytes` long.
constexpr size_t MaxFrameBytes(size_t payloadBytes) {
    return 2 * (payloadBytes + 2) + 2;
}

// Writes the frame of `content` (already holding payload and CRC, `contentBytes` long) into
// `out`, which must hold 2 * contentBytes + 2 bytes. Returns the frame's length.
size_t StuffFrame(const uint8_t* content, size_t contentBytes, uint8_t* out);
// The length StuffFrame would give, without writing anything.
size_t StuffedLength(const uint8_t* content, size_t contentBytes);

// The send buffer and the receive state of one link, with the encoder and the decoder.
// Not thread-safe: the session guards the send side with its request lock, and the receive side
// belongs to its worker alone.
class CFrameCodec {
  public:
    // Appends the CRC of the `n` payload bytes at the start of `payload` at payload[n] (low) and
    // payload[n + 1] (high), which the caller provides room for, and writes the stuffed frame
    // into the send buffer. Requires 1 <= n <= MAX_SAFE_PAYLOAD; a larger or empty payload is
    // refused (false, the send buffer emptied) so that nothing is written past either buffer.
    bool EncodeFrame(uint8_t* payload, size_t n);
    // Puts `count` bytes (at most TX_BUFFER_SIZE) into the send buffer unframed: the raw wake.
    void SetRawBytes(const uint8_t* bytes, size_t count);
    void ClearSendBuffer() { m_txLength = 0; }
    const uint8_t* SendBuffer() const { return m_txBuffer; }
    uint16_t SendLength() const { return m_txLength; }

    // Feeds `count` received bytes into the receive state, in order, and stops consuming as soon
    // as a frame is complete (FrameReady). While a ready frame has not been taken it consumes
    // nothing. Returns the number of bytes consumed; callers that follow the link's rules drop
    // the rest of the chunk.
    uint16_t DecodeBytes(const uint8_t* bytes, uint16_t count);
    bool FrameReady() const { return m_bFrameReady; }
    // Marks the ready frame as taken; its content stays readable until the next SOH.
    void TakeFrame() { m_bFrameReady = false; }
    // The content collected: when a frame is ready, the reply's code, its data, then the two
    // CRC bytes.
    const uint8_t* Content() const { return m_rxBuffer; }
    uint16_t ContentLength() const { return m_rxLength; }

  private:
    uint8_t m_txBuffer[TX_BUFFER_SIZE] = {};
    uint16_t m_txLength = 0;
    uint8_t m_rxBuffer[RX_BUFFER_SIZE] = {};
    uint16_t m_rxLength = 0;
    bool m_bFrameReady = false;
    // The previous byte was an unescaped DLE. It carries over from one chunk to the next and
    // from one connection to the next: nothing resets it.
    bool m_bRxEscape = false;
};
