// The default time limit is the protocol's worst case: a device that answers every request
// within its time-out is never cut off by it, however long the file.
#include <gtest/gtest.h>

#include "link/time_budget.h"

namespace {

ChannelTarget Target(ChannelKind kind, uint32_t baudIndex = DEFAULT_BAUD_INDEX) {
    ChannelTarget target;
    target.kind = kind;
    target.baudIndex = baudIndex;
    return target;
}

// Seconds a device needs that answers every request just before its first try's time-out
// (the version request after the wake, the erase, each batch, the verification), with the line
// time of each request at `baud` (0: none). Worked out here from the request table alone.
double AnswersJustInTime(const UpdatePlan& plan, uint32_t baud) {
    const double bytes = static_cast<double>(plan.requestWireBytes + plan.replyWireBytes);
    const double line = baud == 0 ? 0 : bytes * 10.0 / baud;
    return 0.2 + 5.0 + plan.batches * 0.5 + 5.0 + line;
}

TEST(TimeBudget, ADeviceThatAnswersWithinItsTimeoutsIsNeverCutOff) {
    struct Case {
        const char* name;
        ChannelTarget target;
        uint32_t baud;
    };
    const Case cases[] = {
        {"udp", Target(CHANNEL_UDP), 0},
        {"hid", Target(CHANNEL_HID), 0},
        {"serial 115200", Target(CHANNEL_SERIAL, 4), 115200},
        {"serial 9600", Target(CHANNEL_SERIAL, 0), 9600},
    };
    for (const Case& c : cases) {
        for (uint32_t batches : {1u, 35u, 420u, 30000u}) {
            SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(batches) + " batches");
            UpdatePlan plan;
            plan.batches = batches;
            plan.requestWireBytes = uint64_t{batches} * 200;
            plan.replyWireBytes = uint64_t{batches} * 5;
            const TimeBudget budget = DefaultTimeBudget(c.target, &plan);
            EXPECT_GE(budget.seconds, AnswersJustInTime(plan, c.baud));
            // Each batch may be answered on its last try: two more time-outs each.
            EXPECT_GE(budget.seconds, AnswersJustInTime(plan, c.baud) + batches * 1.0);
            // The comparisons of --if-different are counted too.
            EXPECT_GE(DefaultTimeBudget(c.target, &plan, 9).seconds, budget.seconds + 9 * 5.0);
        }
    }
}

}  // namespace
