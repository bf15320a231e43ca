#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "link/crc16.h"
#include "link/frame_codec.h"

// A channel kind that selects nothing: a session stepped by hand writes only to its trace.
constexpr uint32_t NO_CHANNEL = 99;

inline std::vector<uint8_t> Bytes(std::initializer_list<int> values) {
    std::vector<uint8_t> out;
    for (int v : values)
        out.push_back(static_cast<uint8_t>(v));
    return out;
}

// The frame a device sends for `content` (the reply's code and data): CRC appended, stuffed.
inline std::vector<uint8_t> ReplyFrame(std::vector<uint8_t> content) {
    const uint16_t crc = ComputeCrc16(content.data(), static_cast<uint32_t>(content.size()));
    content.push_back(static_cast<uint8_t>(crc & 0xFF));
    content.push_back(static_cast<uint8_t>(crc >> 8));
    std::vector<uint8_t> frame(2 * content.size() + 2);
    frame.resize(StuffFrame(content.data(), content.size(), frame.data()));
    return frame;
}
