#pragma once

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "sim/sim_device.h"

// The simulated device on a pseudo-terminal, served by a loop that hands each reply to the line
// at its due time to the microsecond (the device's own condition wait), where a millisecond poll
// would hand it over up to 1 ms late. Runs in the benchmark's process, so the host's figures
// can be told apart from the serving loop's timer granularity.
class CPrecisePtyDevice {
  public:
    explicit CPrecisePtyDevice(CSimDevice& device) : m_device(device) {}
    ~CPrecisePtyDevice();
    CPrecisePtyDevice(const CPrecisePtyDevice&) = delete;
    CPrecisePtyDevice& operator=(const CPrecisePtyDevice&) = delete;

    // Opens the terminal pair and starts serving; false with `error` set when it cannot.
    bool Start(std::string& error);
    void Stop();
    const std::string& SlavePath() const { return m_slavePath; }
    // CPU time of the serving thread so far, in milliseconds (0 before Start).
    double CpuMs() const;
    // The host's turn-around as the line sees it, one sample a programming batch: from the
    // moment the last byte of a batch's acknowledgement was written on the terminal to the
    // moment the first bytes of the next request were read from it, in microseconds. Read
    // after Stop.
    const std::vector<double>& TurnaroundsUs() const { return m_turnaroundsUs; }

  private:
    void Serve();
    void WriteAll(const uint8_t* bytes, size_t count);

    CSimDevice& m_device;
    int m_master = -1;
    int m_slave = -1;
    std::string m_slavePath;
    std::atomic<bool> m_bStop{false};
    std::thread m_thread;
    std::vector<double> m_turnaroundsUs;  // the serving thread's while it runs
};
