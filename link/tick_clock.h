#pragma once

#include <cstdint>

// The millisecond tick count and the sleep the link engine paces itself with. Injectable so
// that resends and tick wrap-around can be tested without waiting.
class ITickClock {
  public:
    virtual ~ITickClock() = default;
    // Milliseconds on a monotonic clock, wrapping at 2^32. Any thread.
    virtual uint32_t NowMs() = 0;
    virtual void SleepMs(uint32_t ms) = 0;
};

// The steady clock of the system.
ITickClock& SystemTickClock();
