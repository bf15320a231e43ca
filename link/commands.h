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

// Data bytes a reply of `code` carries between its code byte and its CRC: the version's major
// and minor, the verification's CRC-16; the others carry nothing that is used. A shorter reply
// is malformed and answers nothing.
constexpr uint16_t ReplyDataBytes(uint8_t code) {
    return code == CMD_VERSION || code == CMD_VERIFY ? 2 : 0;
}

// The four raw bytes that make a running application hand over to its bootloader.
constexpr uint8_t WAKE_STRING[4] = {0x02, 0x72, 0x31, 0x0A};

// Read capacity of one receive step.
constexpr uint32_t RECEIVE_CAPACITY = 245;

// Longest record line a programming batch reads whole: 995 characters with the terminator.
constexpr int32_t PROGRAM_LINE_LIMIT = 995;
// Records per programming batch at most.
constexpr int RECORDS_PER_BATCH = 11;

// Tries and time-out of each request of an update.
constexpr uint16_t VERSION_TRIES = 30;
constexpr uint16_t VERSION_TIMEOUT_MS = 200;
constexpr uint16_t ERASE_TRIES = 3;
constexpr uint16_t ERASE_TIMEOUT_MS = 5000;
constexpr uint16_t PROGRAM_TRIES = 3;
constexpr uint16_t PROGRAM_TIMEOUT_MS = 500;
constexpr uint16_t VERIFY_TRIES = 3;
constexpr uint16_t VERIFY_TIMEOUT_MS = 5000;
// Run and wake requests: one try, and a short wait before the slot may be reused.
constexpr uint16_t UNANSWERED_TRIES = 1;
constexpr uint16_t UNANSWERED_TIMEOUT_MS = 10;
// The run request's wait instead: the link stays open this long after the request left, so
// that the device has it whole before the port closes; then the worker says it was written.
constexpr uint16_t RUN_SETTLE_MS = 500;
