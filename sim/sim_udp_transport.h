#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "sim/sim_device.h"

// Serves a CSimDevice over UDP on 127.0.0.1: every packet received is handed to the device, and
// each reply goes back, one frame per packet, to the sender of the request that caused it.
class CSimUdpTransport {
  public:
    explicit CSimUdpTransport(CSimDevice& device);  // the device must outlive the transport
    ~CSimUdpTransport();
    CSimUdpTransport(const CSimUdpTransport&) = delete;
    CSimUdpTransport& operator=(const CSimUdpTransport&) = delete;

    // Binds 127.0.0.1:`port` (0: a free port) and starts the serving thread. False with `error`
    // set (the failing call, the port and the system's reason) when it cannot.
    bool Start(uint16_t port, std::string& error);
    // Stops the thread (within about 50 ms) and closes the socket. Safe to call twice.
    void Stop();
    // The bound port in host order; 0 before Start.
    uint16_t Port() const { return m_port; }
    // False once the device disappeared and the socket was closed, or after Stop.
    bool IsRunning() const { return m_bRunning; }

  private:
    void Serve();

    CSimDevice& m_device;
    int m_socket = -1;
    uint16_t m_port = 0;
    std::thread m_thread;
    std::atomic<bool> m_bStop{false};
    std::atomic<bool> m_bRunning{false};
};
