/*
 * Turns a repeatable pseudo-random byte sequence into Intel HEX text. WriteHexFile walks the data
 * once, emitting an address record whenever the upper half of the address changes, and PutRecord
 * frames and writes each record. Write errors are left to collect in the stream and are checked
 * once at the end.
 */
#include "hex_file_generator.h"

#include <algorithm>
#include <cstdio>
#include <random>
#include <vector>

namespace {

constexpr uint32_t SEGMENT_BYTES = 0x10000;
// Upper half of 0x1D000000, which floor_image maps to 0x9D000000 by setting the top bit.
constexpr uint32_t FIRST_UPPER_ADDRESS = 0x1D00;

void PutRecord(std::FILE* file, uint8_t type, uint16_t offset, const uint8_t* data,
               uint32_t count) {
    static const char digits[] = "0123456789ABCDEF";
    std::vector<uint8_t> bytes = {static_cast<uint8_t>(count), static_cast<uint8_t>(offset >> 8),
                                  static_cast<uint8_t>(offset), type};
    bytes.insert(bytes.end(), data, data + count);
    uint8_t sum = 0;
    for (uint8_t b : bytes) {
        sum = static_cast<uint8_t>(sum + b);
    }
    // The cast turns 0x100 into 0 when the sum is already zero.
    bytes.push_back(static_cast<uint8_t>(0x100 - sum));
    std::string line = ":";
    for (uint8_t b : bytes) {
        line += digits[b >> 4];
        line += digits[b & 0x0F];
    }
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), file);
}

}  // namespace

bool WriteHexFile(const std::string& path, uint32_t dataBytes, uint32_t recordBytes) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        return false;
    }
    std::mt19937 random(417);
    std::vector<uint8_t> data(dataBytes);
    for (uint8_t& b : data) {
        b = static_cast<uint8_t>(random());
    }
    // No segment number can equal this, so the first pass writes an address record.
    uint32_t upper = UINT32_MAX;
    for (uint32_t position = 0; position < dataBytes;) {
        const uint32_t segment = FIRST_UPPER_ADDRESS + position / SEGMENT_BYTES;
        if (segment != upper) {
            const uint8_t value[2] = {static_cast<uint8_t>(segment >> 8),
                                      static_cast<uint8_t>(segment)};
            PutRecord(file, 4, 0, value, 2);
            upper = segment;
        }
        uint32_t end = position + recordBytes;
        // A record stops at the 64 KiB boundary because its offset has 16 bits: with 24-byte
        // records, the one at 65520 carries 16.
        end = std::min({end, dataBytes, (position / SEGMENT_BYTES + 1) * SEGMENT_BYTES});
        PutRecord(file, 0, static_cast<uint16_t>(position % SEGMENT_BYTES), &data[position],
                  end - position);
        position = end;
    }
    PutRecord(file, 1, 0, nullptr, 0);
    // Read before fclose, which ends the stream's life; closing can itself fail while flushing.
    const bool written = std::ferror(file) == 0;
    return std::fclose(file) == 0 && written;
}
