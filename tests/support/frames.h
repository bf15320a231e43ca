#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "link/crc16.h"
#include "link/frame_codec.h"
#include "link/loader_session.h"
#include "tests/support/fake_clock.h"
#include "tests/support/session_probe.h"

// A channel kind that selects nothing: a session stepped by hand writes only to its trace.
constexpr uint32_t NO_CHANNEL = 99;

// A target on no channel at all.
inline ChannelTarget NoChannel() {
    ChannelTarget target;
    target.kind = NO_CHANNEL;
    return target;
}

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

// One worker round of a session stepped by hand: the channel read costs its 5 ms wait (during
// which `arriving` comes in), then the transmit step; the next round follows at once.
inline void StepRound(CLoaderSession& session, CFakeClock& clock,
                      const std::vector<uint8_t>& arriving = {}) {
    CLoaderSessionProbe probe(session);
    clock.Advance(5);
    if (!arriving.empty()) {
        probe.Feed(arriving.data(), static_cast<uint16_t>(arriving.size()));
    }
    probe.ReceiveStep();
    probe.TransmitStep();
}
