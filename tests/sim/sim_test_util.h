#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "link/crc16.h"
#include "link/frame_codec.h"
#include "sim/sim_device.h"

namespace simtest {

using Bytes = std::vector<uint8_t>;

// The frame the host would send for `payload`.
inline Bytes Frame(const Bytes& payload) {
    Bytes content(payload);
    const uint16_t crc = ComputeCrc16(content.data(), static_cast<uint32_t>(content.size()));
    content.push_back(static_cast<uint8_t>(crc & 0xFF));
    content.push_back(static_cast<uint8_t>(crc >> 8));
    Bytes frame(MaxFrameBytes(payload.size()));
    frame.resize(StuffFrame(content.data(), content.size(), frame.data()));
    return frame;
}

// Decodes `wire` the way the host does and returns the reply's code and data (CRC removed);
// empty when no good frame is in it.
inline Bytes DecodeReply(const Bytes& wire) {
    CFrameCodec codec;
    codec.DecodeBytes(wire.data(), static_cast<uint16_t>(wire.size()));
    if (!codec.FrameReady()) {
        return {};
    }
    return Bytes(codec.Content(), codec.Content() + codec.ContentLength() - 2);
}

// One Intel HEX record as the host sends it: count, offset high, offset low, type, data, checksum.
inline Bytes Record(uint8_t type, uint16_t offset, const Bytes& data) {
    Bytes record{static_cast<uint8_t>(data.size()), static_cast<uint8_t>(offset >> 8),
                 static_cast<uint8_t>(offset & 0xFF), type};
    record.insert(record.end(), data.begin(), data.end());
    uint8_t sum = 0;
    for (uint8_t byte : record) {
        sum = static_cast<uint8_t>(sum + byte);
    }
    record.push_back(static_cast<uint8_t>(0x100 - sum));
    return record;
}

inline Bytes LinearAddress(uint16_t upper) {
    return Record(4, 0, {static_cast<uint8_t>(upper >> 8), static_cast<uint8_t>(upper & 0xFF)});
}

// CMD_PROGRAM payload carrying `records` back to back.
inline Bytes ProgramPayload(std::initializer_list<Bytes> records) {
    Bytes payload{0x03};
    for (const Bytes& record : records) {
        payload.insert(payload.end(), record.begin(), record.end());
    }
    return payload;
}

inline Bytes VerifyPayload(uint32_t start, uint32_t length) {
    Bytes payload{0x04};
    for (int i = 0; i < 4; ++i) {
        payload.push_back(static_cast<uint8_t>(start >> (8 * i)));
    }
    for (int i = 0; i < 4; ++i) {
        payload.push_back(static_cast<uint8_t>(length >> (8 * i)));
    }
    payload.push_back(0);
    payload.push_back(0);
    return payload;
}

inline void Send(CSimDevice& device, const Bytes& wire) {
    device.Receive(wire.data(), wire.size());
}

// Every reply that is due now, each as its wire bytes.
inline std::vector<Bytes> TakeAll(CSimDevice& device) {
    std::vector<Bytes> replies;
    SimReply reply;
    while (device.TakeReply(reply, 0)) {
        replies.push_back(reply.bytes);
    }
    return replies;
}

// Sends the frame of `payload` and returns the decoded replies that are due at once.
inline std::vector<Bytes> Exchange(CSimDevice& device, const Bytes& payload) {
    Send(device, Frame(payload));
    std::vector<Bytes> decoded;
    for (const Bytes& wire : TakeAll(device)) {
        decoded.push_back(DecodeReply(wire));
    }
    return decoded;
}

inline SimConfig BootloaderConfig() {
    SimConfig config;
    config.startInBootloader = true;
    return config;
}

}  // namespace simtest
