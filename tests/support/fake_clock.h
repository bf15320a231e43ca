#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "link/tick_clock.h"

// A clock that only moves when someone sleeps on it: a worker round costs no real time.
class CFakeClock final : public ITickClock {
  public:
    explicit CFakeClock(uint32_t start = 0) : m_now(start) {}
    uint32_t NowMs() override { return m_now.load(); }
    void SleepMs(uint32_t ms) override { m_now += ms; }
    void Advance(uint32_t ms) { m_now += ms; }
    void Set(uint32_t now) { m_now = now; }

  private:
    std::atomic<uint32_t> m_now;
};

// Real time, run faster: a 200 ms time-out passes in 200 / factor real milliseconds, so that
// tests of tries and time-outs against a real channel take a fraction of their nominal time.
class CFastClock final : public ITickClock {
  public:
    explicit CFastClock(uint32_t factor) : m_factor(factor) {}
    uint32_t NowMs() override {
        const auto elapsed = std::chrono::steady_clock::now() - m_start;
        return static_cast<uint32_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count() * m_factor /
            1000);
    }
    void SleepMs(uint32_t ms) override {
        std::this_thread::sleep_for(std::chrono::microseconds(ms * 1000 / m_factor));
    }

  private:
    const uint32_t m_factor;
    const std::chrono::steady_clock::time_point m_start = std::chrono::steady_clock::now();
};
