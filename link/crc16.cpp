#include "link/crc16.h"

#include <array>

namespace {

constexpr uint16_t POLYNOMIAL = 0x1021;
constexpr int SLICES = 8;

using CrcTables = std::array<std::array<uint16_t, 256>, SLICES>;

// Slicing by eight: table 0, entry b, is the register after shifting the byte b through the
// polynomial; table k, entry b, what the byte b contributes when k more bytes follow it (table
// k - 1 shifted through one zero byte). Eight bytes then take eight independent look-ups and
// one dependent step, where a byte at a time takes a dependent look-up per byte. 4 KiB of
// tables, built by the compiler.
constexpr CrcTables MakeTables() {
    CrcTables tables{};
    for (uint32_t byte = 0; byte < 256; ++byte) {
        uint16_t crc = static_cast<uint16_t>(byte << 8);
        for (int bit = 0; bit < 8; ++bit) {
            crc = static_cast<uint16_t>((crc & 0x8000) != 0 ? (crc << 1) ^ POLYNOMIAL : crc << 1);
        }
        tables[0][byte] = crc;
    }
    for (int k = 1; k < SLICES; ++k) {
        for (uint32_t byte = 0; byte < 256; ++byte) {
            const uint16_t previous = tables[k - 1][byte];
            tables[k][byte] = static_cast<uint16_t>((previous << 8) ^ tables[0][previous >> 8]);
        }
    }
    return tables;
}

constexpr CrcTables TABLES = MakeTables();

}  // namespace

uint16_t UpdateCrc16(uint16_t crc, const uint8_t* bytes, uint32_t count) {
    const auto& t = TABLES;
    uint32_t i = 0;
    // The register meets the first two bytes of each block of eight; the other six enter alone.
    for (; i + SLICES <= count; i += SLICES) {
        const uint8_t* b = bytes + i;
        crc =
            static_cast<uint16_t>(t[7][b[0] ^ (crc >> 8)] ^ t[6][b[1] ^ (crc & 0xFF)] ^ t[5][b[2]] ^
                                  t[4][b[3]] ^ t[3][b[4]] ^ t[2][b[5]] ^ t[1][b[6]] ^ t[0][b[7]]);
    }
    for (; i < count; ++i) {
        crc = static_cast<uint16_t>((crc << 8) ^ t[0][(crc >> 8) ^ bytes[i]]);
    }
    return crc;
}

uint16_t ComputeCrc16(const uint8_t* bytes, uint32_t count) {
    return UpdateCrc16(0, bytes, count);
}
