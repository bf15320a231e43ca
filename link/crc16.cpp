#include "link/crc16.h"

namespace {

// Entry i is the register after shifting the nibble i through the polynomial 0x1021.
// Taking four bits at a time keeps the table at 32 bytes.
constexpr uint16_t kNibbleTable[16] = {
    0x0000, 0x1021, 0x2042, 0x3063, 0x4084, 0x50A5, 0x60C6, 0x70E7,
    0x8108, 0x9129, 0xA14A, 0xB16B, 0xC18C, 0xD1AD, 0xE1CE, 0xF1EF,
};

}  // namespace

uint16_t UpdateCrc16(uint16_t crc, const uint8_t* bytes, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t byte = bytes[i];
        crc = static_cast<uint16_t>((crc << 4) ^ kNibbleTable[(crc >> 12) ^ (byte >> 4)]);
        crc = static_cast<uint16_t>((crc << 4) ^ kNibbleTable[(crc >> 12) ^ (byte & 0x0F)]);
    }
    return crc;
}

uint16_t ComputeCrc16(const uint8_t* bytes, uint32_t count) {
    return UpdateCrc16(0, bytes, count);
}
