#pragma once

#include <cstdint>

#include "link/channel_target.h"
#include "link/firmware_file.h"

// How long a command may take before it gives up, when the user sets no limit of their own.
// Every request already ends after its own tries, so this bound only cuts a link that truly
// stalled; it must never cut an update that is merely slow.
struct TimeBudget {
    double seconds = 0;      // the limit
    double wireSeconds = 0;  // what the file's bytes need on a serial line at the rate (0 else)
};

// The budget of a command on `target`: the connect, the erase and the verification with all
// their tries; and with `plan` (a programming run) three times the wire time of its bytes at
// the serial rate plus time for the device to write each batch, or, on USB HID and UDP, a
// generous time per batch.
TimeBudget DefaultTimeBudget(const ChannelTarget& target, const UpdatePlan* plan);

// The limits a user may set, in seconds.
constexpr double TIME_LIMIT_MIN_S = 1;
constexpr double TIME_LIMIT_MAX_S = 7 * 24 * 3600;
