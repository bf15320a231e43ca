#pragma once

#include <cstdint>

// Selects the channel a session uses.
using ChannelKind = uint32_t;
constexpr ChannelKind CHANNEL_HID = 0;
constexpr ChannelKind CHANNEL_SERIAL = 1;
constexpr ChannelKind CHANNEL_UDP = 2;

// Request codes: the first payload byte of a request, echoed as the first byte of its reply.
constexpr uint8_t CMD_VERSION = 1;
constexpr uint8_t CMD_ERASE = 2;
constexpr uint8_t CMD_PROGRAM = 3;
constexpr uint8_t CMD_VERIFY = 4;
constexpr uint8_t CMD_RUN = 5;
constexpr uint8_t CMD_WAKE = 6;

// The four raw bytes that make a running application hand over to its bootloader.
constexpr uint8_t WAKE_STRING[4] = {0x02, 0x72, 0x31, 0x0A};

// Read capacity of one receive step.
constexpr uint32_t RECEIVE_CAPACITY = 245;

// Longest record line a programming batch reads whole: 995 characters with the terminator.
constexpr int32_t PROGRAM_LINE_LIMIT = 995;
// Records per programming batch at most.
constexpr int RECORDS_PER_BATCH = 11;
