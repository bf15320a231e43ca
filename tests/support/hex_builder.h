#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// Builds Intel HEX text with correct checksums, for fixtures.
inline std::string HexRecordLine(uint8_t type, uint16_t offset, const std::vector<uint8_t>& data) {
    std::vector<uint8_t> bytes = {static_cast<uint8_t>(data.size()),
                                  static_cast<uint8_t>(offset >> 8),
                                  static_cast<uint8_t>(offset & 0xFF), type};
    bytes.insert(bytes.end(), data.begin(), data.end());
    uint8_t sum = 0;
    for (uint8_t b : bytes) {
        sum = static_cast<uint8_t>(sum + b);
    }
    bytes.push_back(static_cast<uint8_t>(0x100 - sum));
    std::string line = ":";
    char hex[3];
    for (uint8_t b : bytes) {
        std::snprintf(hex, sizeof(hex), "%02X", b);
        line += hex;
    }
    return line + "\n";
}

inline std::string LinearAddressLine(uint16_t upper) {
    return HexRecordLine(4, 0, {static_cast<uint8_t>(upper >> 8), static_cast<uint8_t>(upper)});
}

inline std::string EofLine() {
    return HexRecordLine(1, 0, {});
}

// `records` data records of `bytesPerRecord` bytes from 0x1D000000 upward, deterministic data,
// with an address record first (and wherever the address crosses 64 KiB) and the end-of-file
// record last.
inline std::string MakeHexFile(int records, int bytesPerRecord, uint32_t seed = 1) {
    std::string text;
    uint32_t state = seed;
    uint32_t address = 0x1D000000;
    uint32_t upper = 0xFFFFFFFF;
    for (int r = 0; r < records; ++r) {
        if ((address >> 16) != upper) {
            upper = address >> 16;
            text += LinearAddressLine(static_cast<uint16_t>(upper));
        }
        // A record never crosses a 64 KiB boundary.
        const uint32_t room = 0x10000 - (address & 0xFFFF);
        const uint32_t count = std::min<uint32_t>(static_cast<uint32_t>(bytesPerRecord), room);
        std::vector<uint8_t> data(count);
        for (auto& b : data) {
            state = state * 1103515245u + 12345u;
            b = static_cast<uint8_t>(state >> 16);
        }
        text += HexRecordLine(0, static_cast<uint16_t>(address & 0xFFFF), data);
        address += count;
    }
    return text + EofLine();
}
