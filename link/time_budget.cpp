#include "link/time_budget.h"

#include "channels/serial_channel.h"

namespace {

// The wake, 30 version requests of 200 ms, 3 erase and 3 verify requests of 5 s, the run
// request's half second: 37 s at worst; the rest is room.
constexpr double SEQUENCE_S = 60;
// What the device may spend writing one batch into flash and answering it.
constexpr double SERIAL_BATCH_S = 0.05;
// A batch over USB HID or UDP: no line rate bounds it, the device's writing does.
constexpr double PACKET_BATCH_S = 0.25;
constexpr double WIRE_MARGIN = 3;

}  // namespace

TimeBudget DefaultTimeBudget(const ChannelTarget& target, const UpdatePlan* plan) {
    TimeBudget budget;
    budget.seconds = SEQUENCE_S;
    if (plan == nullptr) {
        return budget;
    }
    if (target.kind == CHANNEL_SERIAL) {
        budget.wireSeconds = plan->SerialWireSeconds(CSerialChannel::BaudRate(target.baudIndex));
        budget.seconds += WIRE_MARGIN * budget.wireSeconds + plan->batches * SERIAL_BATCH_S;
    } else {
        budget.seconds += plan->batches * PACKET_BATCH_S;
    }
    return budget;
}
