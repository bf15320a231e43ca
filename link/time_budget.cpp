#include "link/time_budget.h"

#include <algorithm>

#include "channels/hid_channel.h"
#include "channels/serial_channel.h"
#include "channels/udp_channel.h"

namespace {

// Opening, the wake string, the reopen, the run request's settle time and its grace, stopping
// the worker: what happens around the requests.
constexpr double AROUND_REQUESTS_S = 10;
// What one request may cost beyond its tries: the worker's round (one channel read, the 1 ms
// pause, the write) and, for a request the face builds, its main loop's turn.
constexpr double ROUND_S = 0.02;
constexpr double FACE_TURN_S = 0.1;
// The session waits for a reply of up to this many bytes after each batch has left the line.
constexpr double REPLY_ROOM_BYTES = 16;

// The longest a request of `tries` tries of `timeoutMs` takes when its answer comes just before
// it is given up, with `lineSeconds` on the line for each copy: the tries, then the drain of
// the other copies' answers (two tries' time after the last copy, and one more for each stray
// that comes just before the quiet time ends).
double WorstRequestSeconds(uint16_t tries, uint16_t timeoutMs, double lineSeconds) {
    const double perTry = timeoutMs / 1000.0 + lineSeconds;
    return 2.0 * tries * perTry;
}

double ReadWaitSeconds(ChannelKind kind) {
    switch (kind) {
        case CHANNEL_HID:
            return CHidChannel::READ_WAIT_MS / 1000.0;
        case CHANNEL_UDP:
            return CUdpChannel::READ_WAIT_MS / 1000.0;
        default:
            return CSerialChannel::READ_WAIT_MS / 1000.0;
    }
}

}  // namespace

TimeBudget DefaultTimeBudget(const ChannelTarget& target, const UpdatePlan* plan,
                             uint32_t comparisons) {
    TimeBudget budget;
    const uint32_t baud =
        target.kind == CHANNEL_SERIAL ? CSerialChannel::BaudRate(target.baudIndex) : 0;
    // A short request and its reply on the line; the batches' bytes are counted from the plan.
    const double shortLine = baud == 0 ? 0 : 64.0 * 10 / baud;
    const double round = ROUND_S + ReadWaitSeconds(target.kind);
    double seconds = AROUND_REQUESTS_S;
    auto add = [&](uint16_t tries, uint16_t timeoutMs, double lineSeconds, uint32_t count) {
        seconds += count * (WorstRequestSeconds(tries, timeoutMs, lineSeconds) + round);
        budget.requests += count;
    };
    add(VERSION_TRIES, VERSION_TIMEOUT_MS, shortLine, 1);
    add(VERIFY_TRIES, VERIFY_TIMEOUT_MS, shortLine, comparisons + 1);
    seconds += (comparisons + 1) * FACE_TURN_S;
    if (plan != nullptr) {
        add(ERASE_TRIES, ERASE_TIMEOUT_MS, shortLine, 1);
        seconds += 2 * FACE_TURN_S;
        add(PROGRAM_TRIES, PROGRAM_TIMEOUT_MS, 0, plan->batches);
        if (baud != 0) {
            // Every copy of every batch may cross the line: the wire time of the whole update
            // for each try and each drained copy.
            budget.wireSeconds = plan->SerialWireSeconds(baud);
            const double replyRoom = plan->batches * REPLY_ROOM_BYTES * 10.0 / baud;
            seconds += 2.0 * PROGRAM_TRIES * (budget.wireSeconds + replyRoom);
        }
    }
    budget.seconds = std::min(seconds, TIME_LIMIT_MAX_S);
    return budget;
}
