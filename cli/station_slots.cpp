/*
 * Turns a slot's status and the session's tally into the words a station shows. The state picks
 * the phrase, and the states that end a unit take their closing instruction from one helper, so
 * the operator reads the same next step after a pass, a failure or a skip. Nothing is kept between
 * calls.
 */
#include "cli/station_slots.h"

namespace {

std::string NextStep(const SlotStatus& slot) {
    return slot.nextByEnter ? "press Enter for the next unit" : "remove the unit";
}

}  // namespace

std::string SlotStateText(const SlotStatus& slot) {
    switch (slot.state) {
        case SlotState::Waiting:
            return slot.nextByEnter ? "waiting for Enter" : "waiting";
        case SlotState::Updating:
            // A percent of -1 leaves the number out; 0 is already a real step and reads "updating
            // 0%".
            return slot.percent < 0 ? "updating" : "updating " + std::to_string(slot.percent) + "%";
        case SlotState::Passed:
            return "passed, " + NextStep(slot);
        case SlotState::Failed:
            return "FAILED: " + slot.reason + "; " + NextStep(slot);
        case SlotState::Skipped:
            return "skipped: " + slot.reason + "; " + NextStep(slot);
    }
    return "";
}

const char* SlotStateName(SlotState state) {
    switch (state) {
        case SlotState::Waiting:
            return "waiting";
        case SlotState::Updating:
            return "updating";
        case SlotState::Passed:
            return "passed";
        case SlotState::Failed:
            return "failed";
        case SlotState::Skipped:
            return "skipped";
    }
    return "";
}

std::string TallyText(const StationTally& tally) {
    // Only exactly one takes the singular: no units give "0 units: 0 passed, 0 failed".
    std::string text = std::to_string(tally.units) + (tally.units == 1 ? " unit: " : " units: ") +
                       std::to_string(tally.passed) + " passed, " + std::to_string(tally.failed) +
                       " failed";
    if (tally.skipped > 0) {
        text += ", " + std::to_string(tally.skipped) + " skipped";
    }
    return text;
}
