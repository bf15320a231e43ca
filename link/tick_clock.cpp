/*
 * Supplies the real clock behind ITickClock, as one object shared by all callers.
 */
#include "link/tick_clock.h"

#include <chrono>
#include <thread>

namespace {

class CSteadyTickClock final : public ITickClock {
  public:
    uint32_t NowMs() override {
        const auto now = std::chrono::steady_clock::now().time_since_epoch();
        // The cast keeps the low 32 bits, so the count wraps about every 49.7 days.
        return static_cast<uint32_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
    }
    void SleepMs(uint32_t ms) override {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
};

}  // namespace

ITickClock& SystemTickClock() {
    static CSteadyTickClock clock;
    return clock;
}
