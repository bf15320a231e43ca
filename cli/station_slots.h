#pragma once

#include <cstdint>
#include <string>

// What a station shows of each slot and of the session: the states and the words for them,
// decided here once for every way of showing them (live table, plain lines, JSON events).

enum class SlotState {
    Waiting,   // for a unit (or for Enter)
    Updating,  // a unit is being updated
    Passed,    // the unit passed; waiting for it to leave (or for Enter)
    Failed,    // the unit failed
    Skipped,   // the unit passed before with this file and was left alone
};

struct SlotStatus {
    int number = 0;      // 1, 2, ...
    std::string device;  // what the slot watches: "/dev/ttyUSB0", "udp 10.0.0.7:6234"
    SlotState state = SlotState::Waiting;
    int percent = -1;    // while updating: the programming's percent, -1 before it begins
    std::string reason;  // Failed: why; Skipped: which row passed before
    bool nextByEnter = false;
};

struct StationTally {
    uint64_t units = 0;
    uint64_t passed = 0;
    uint64_t failed = 0;
    uint64_t skipped = 0;
};

// "waiting", "updating 45%", "passed, remove the unit", "FAILED: no response from the device;
// remove the unit" (with --next enter: "press Enter for the next unit").
std::string SlotStateText(const SlotStatus& slot);
// The state's machine name for JSON events: "waiting", "updating", "passed", "failed", "skipped".
const char* SlotStateName(SlotState state);
// "3 units: 1 passed, 2 failed" (", 1 skipped" when any was).
std::string TallyText(const StationTally& tally);
