#pragma once

#include <atomic>
#include <string>
#include <thread>

#include "sim/sim_device.h"

// Serves a CSimDevice on a pseudo-terminal: the host opens the slave path like a serial port.
// The transport keeps a slave descriptor of its own open, so the host closing and reopening the
// port (9600 baud for the wake, then the bootloader's rate) never hangs up the master and loses
// bytes. Line rates are ignored, as a pseudo-terminal has none.
class CSimPtyTransport {
  public:
    explicit CSimPtyTransport(CSimDevice& device);  // the device must outlive the transport
    ~CSimPtyTransport();
    CSimPtyTransport(const CSimPtyTransport&) = delete;
    CSimPtyTransport& operator=(const CSimPtyTransport&) = delete;

    // Creates the pseudo-terminal and starts the serving thread. False with `error` set (the
    // failing call and the system's reason) when it cannot.
    bool Start(std::string& error);
    // Stops the thread (within about 50 ms) and closes the terminal. Safe to call twice.
    void Stop();
    // The path the host opens, for example "/dev/pts/3"; "" before Start.
    const std::string& SlavePath() const { return m_slavePath; }
    // False once the device disappeared and the terminal was closed, or after Stop.
    bool IsRunning() const { return m_bRunning; }

  private:
    void Serve();
    bool WriteAll(const uint8_t* bytes, size_t count);
    void CloseAll();

    CSimDevice& m_device;
    int m_master = -1;
    int m_slave = -1;
    std::string m_slavePath;
    std::thread m_thread;
    std::atomic<bool> m_bStop{false};
    std::atomic<bool> m_bRunning{false};
};
