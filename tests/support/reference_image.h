#pragma once

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

// An Intel HEX reader written for the tests alone, apart from the tool's own (hex/), to judge
// what a device must hold after a file is programmed. It is strict: any line it cannot read as
// a whole, well-formed record (a blank or foreign line before the last record, a bad checksum,
// a count that disagrees with the line) makes the file unreadable (nullopt).
//
// The device's program flash: 5 MiB from physical address 0x1D000000, erased to 0xFF; the
// device takes an address with its top three bits cleared (0x9D000000 is 0x1D000000). Data for
// other addresses is dropped.
namespace reference {

constexpr uint32_t FLASH_PHYSICAL_BASE = 0x1D000000;
constexpr uint32_t FLASH_BYTES = 0x500000;

inline int Nibble(char c) {
    if ('0' <= c && c <= '9')
        return c - '0';
    if ('a' <= c && c <= 'f')
        return c - 'a' + 10;
    if ('A' <= c && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

inline std::optional<std::vector<uint8_t>> ExpectedFlash(const std::string& text) {
    std::vector<uint8_t> flash(FLASH_BYTES, 0xFF);
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(line);
    }
    // Trailing lines of blanks are harmless; anything else must be a record.
    while (!lines.empty() && lines.back().find_first_not_of(" \t") == std::string::npos) {
        lines.pop_back();
    }
    if (lines.empty())
        return std::nullopt;
    uint32_t upper = 0;
    for (const std::string& line : lines) {
        if (line.size() < 11 || line[0] != ':' || (line.size() - 1) % 2 != 0)
            return std::nullopt;
        std::vector<uint8_t> bytes;
        for (size_t i = 1; i < line.size(); i += 2) {
            const int high = Nibble(line[i]);
            const int low = Nibble(line[i + 1]);
            if (high < 0 || low < 0)
                return std::nullopt;
            bytes.push_back(static_cast<uint8_t>(high * 16 + low));
        }
        unsigned sum = 0;
        for (uint8_t b : bytes)
            sum += b;
        if (sum % 256 != 0 || bytes[0] + 5u != bytes.size())
            return std::nullopt;
        const uint32_t offset = bytes[1] * 256u + bytes[2];
        switch (bytes[3]) {
            case 0:
                for (size_t i = 0; i < bytes[0]; ++i) {
                    const uint32_t physical = (upper + offset + i) & 0x1FFFFFFF;
                    if (physical >= FLASH_PHYSICAL_BASE &&
                        physical < FLASH_PHYSICAL_BASE + FLASH_BYTES) {
                        flash[physical - FLASH_PHYSICAL_BASE] = bytes[4 + i];
                    }
                }
                break;
            case 2:
                upper = (bytes[4] * 256u + bytes[5]) * 16u;
                break;
            case 4:
                upper = (bytes[4] * 256u + bytes[5]) << 16;
                break;
            case 1:
            case 3:
            case 5:
                upper = 0;
                break;
            default:
                return std::nullopt;
        }
    }
    return flash;
}

// CRC-16/XMODEM bit by bit, as the protocol defines it: the tests' own, apart from link/.
inline uint16_t Crc16(const uint8_t* bytes, size_t count) {
    uint16_t crc = 0;
    for (size_t i = 0; i < count; ++i) {
        crc = static_cast<uint16_t>(crc ^ (bytes[i] << 8));
        for (int bit = 0; bit < 8; ++bit) {
            crc = static_cast<uint16_t>((crc & 0x8000) != 0 ? (crc << 1) ^ 0x1021 : crc << 1);
        }
    }
    return crc;
}

}  // namespace reference
