#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// The program flash the image stands for: device addresses 0x9D000000 to 0x9D4FFFFF.
constexpr uint32_t HEX_IMAGE_SIZE = 0x500000;
constexpr uint32_t HEX_IMAGE_BASE = 0x9D000000;
// Data at or above this address is for the boot flash and never part of the verified image.
constexpr uint32_t HEX_IMAGE_CEILING = 0x9FC00000;

// What one image pass found: the verification range, and what it left out.
struct FlashImageSummary {
    bool hasData = false;       // false: no data record was taken; start and length are 0
    uint32_t start = 0;         // device address, a multiple of 4
    uint32_t length = 0;        // bytes, a multiple of 4
    uint32_t records = 0;       // record lines read
    uint32_t dataBytes = 0;     // data bytes taken into the image
    uint32_t bootBytes = 0;     // data bytes at or above 0x9FC00000 (boot flash, never verified)
    uint32_t outsideBytes = 0;  // data bytes below 0x9FC00000 that the image cannot hold
    uint32_t firstOutsideAddress = 0;  // the first such address, when outsideBytes > 0
    uint32_t truncatedRecords = 0;     // data records whose count byte exceeds what the line holds
};

// The flash as a file fills it: HEX_IMAGE_SIZE bytes, byte i standing for device address
// HEX_IMAGE_BASE + i, 0xFF wherever no data record writes. Owned by whoever builds it; one
// thread at a time. Kept for another build, it is set back to 0xFF only over the bytes written
// since it was last cleared, so a build costs what its file holds rather than 5 MiB. Reads like
// the byte containers it is compared with (data(), size(), []).
class CFlashImage {
  public:
    CFlashImage() : m_bytes(HEX_IMAGE_SIZE, 0xFF) {}

    const uint8_t* data() const { return m_bytes.data(); }
    static constexpr size_t size() { return HEX_IMAGE_SIZE; }
    uint8_t operator[](size_t index) const { return m_bytes[index]; }

    // Back to 0xFF everywhere.
    void Clear();
    // Copies `count` bytes to image index `index`; requires index + count <= HEX_IMAGE_SIZE.
    void Write(uint32_t index, const uint8_t* bytes, uint32_t count);

  private:
    std::vector<uint8_t> m_bytes;
    // Every byte written since the last Clear lies in [m_writtenBegin, m_writtenEnd).
    uint32_t m_writtenBegin = HEX_IMAGE_SIZE;
    uint32_t m_writtenEnd = 0;
};
