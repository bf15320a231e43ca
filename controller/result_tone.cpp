/*
 * Reduces an operation's outcome and the device state it reports to one tone. The outcome decides
 * first, and the device state can only lower a success from Good to Attention.
 */
#include "controller/result_tone.h"

Tone ToneOf(const OperationResult& result) {
    // Must come before the Succeeded() test, which would turn both into Failed.
    if (result.outcome == Outcome::Interrupted || result.outcome == Outcome::TimeLimit) {
        return Tone::Attention;
    }
    if (!result.Succeeded()) {
        return Tone::Failed;
    }
    switch (result.device) {
        case DeviceState::MayBeErased:
        case DeviceState::PartlyProgrammed:
        case DeviceState::ProgrammedNotVerified:
        case DeviceState::NotVerified:
        case DeviceState::DoesNotMatch:
            // A disconnect that went well, from a device whose flash did not.
            return Tone::Attention;
        case DeviceState::NotConnected:
        case DeviceState::NotAnswered:
        case DeviceState::InBootloader:
        case DeviceState::Verified:
        case DeviceState::Running:
            break;
    }
    return Tone::Good;
}
