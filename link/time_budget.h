#pragma once

#include <cstdint>

#include "link/channel_target.h"
#include "link/firmware_file.h"

// How long a command may take before it gives up, when the user sets no limit of their own.
// Every request is bounded by its tries and time-outs, so the worst case of a run that still
// succeeds is known from the file and the line: every request answered just before its last try
// is given up, then the line drained of the other copies' answers. The default limit is that
// worst case, so a device that answers within its time-outs is never cut off by it; it only
// ends a run that stalled outside the requests (a blocked channel, a stopped machine).
struct TimeBudget {
    double seconds = 0;      // the limit
    double wireSeconds = 0;  // what the file's bytes need on a serial line at the rate (0 else)
    uint32_t requests = 0;   // answered requests the bound counts
};

// The budget of a command on `target`: the connect, `comparisons` verification requests before
// any erase (flash --if-different), and with `plan` the erase, every programming batch and the
// verification; without a plan one verification. The run request's wait is counted in every
// case.
TimeBudget DefaultTimeBudget(const ChannelTarget& target, const UpdatePlan* plan,
                             uint32_t comparisons = 0);

// The limits a user may set, in seconds.
constexpr double TIME_LIMIT_MIN_S = 1;
constexpr double TIME_LIMIT_MAX_S = 7 * 24 * 3600;
