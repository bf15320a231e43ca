#pragma once

#include <cstddef>
#include <cstdint>

// The device's frame decoder: the same framing rules as the host's decoder (SOH starts, DLE
// escapes the next byte, EOT ends and checks the CRC-16), with a receive buffer large enough for
// the longest request the host may send, and its own escape state. Not thread-safe.
class CSimFrameDecoder {
  public:
    // Content bytes held at most (payload plus CRC); the host's payload area is 1000 bytes.
    static constexpr size_t CONTENT_LIMIT = 1000;

    // Feeds bytes in order and stops right after the EOT of a good frame. Returns the number of
    // bytes consumed; the caller feeds the rest again after taking the frame.
    size_t Feed(const uint8_t* bytes, size_t count);

    bool FrameReady() const { return m_bFrameReady; }
    // The ready frame's payload (CRC excluded) and its length.
    const uint8_t* Payload() const { return m_content; }
    size_t PayloadBytes() const { return m_bFrameReady ? m_length - 2 : 0; }
    // Takes the ready frame: the content is dropped, the next frame starts from nothing.
    void TakeFrame();
    // Forgets any partial frame and the escape state.
    void Reset();

  private:
    uint8_t m_content[CONTENT_LIMIT] = {};
    size_t m_length = 0;
    bool m_bEscape = false;
    bool m_bFrameReady = false;
};
