#pragma once

#ifndef _WIN32
#include <netinet/in.h>
#endif

#include <cstdint>

#include "channels/open_failure.h"

// The link over IPv4 UDP: one frame per packet, to the device's address and port; packets from
// any other address are dropped. Not thread-safe: one thread at a time.
class CUdpChannel {
  public:
    static constexpr uint32_t READ_WAIT_MS = 10;
    // The short texts of a socket that cannot be made or set up.
    static constexpr const char* SOCKET_FAILED_TEXT = "Socket creation failed!";
    static constexpr const char* SOCKET_FAILED_CAPTION = "Socket Error";
    static constexpr const char* TIMEOUT_FAILED_TEXT = "Failed to set the receive time out!";

    CUdpChannel();
    ~CUdpChannel();
    CUdpChannel(const CUdpChannel&) = delete;
    CUdpChannel& operator=(const CUdpChannel&) = delete;

    // `port` in host order, `address` an IPv4 address in network order. False when the socket
    // could not be made ("Socket creation failed!") or set up ("Failed to set the receive time
    // out!"): LastOpenFailure() says why.
    bool Open(uint32_t port, uint32_t address);
    // Why the last Open failed (kind None after one that succeeded).
    const OpenFailure& LastOpenFailure() const { return m_openFailure; }
    bool IsOpen() const;
    void Close();
    // Sends one packet; the bytes sent, or -1.
    int Write(const uint8_t* data, uint32_t length);
    // Waits at most 10 ms for one packet from the destination address: its length (1 to
    // capacity), or 0 (none, too long, from elsewhere, not yet bound by a first Write).
    uint16_t Read(uint8_t* buffer, uint32_t capacity);
    // True once the destination refused a packet since Open (an ICMP port unreachable: nothing
    // listens on that port).
    bool IsRefused() const { return m_bRefused; }

  private:
#ifdef _WIN32
    uintptr_t m_socket;                 // the SOCKET; INVALID_SOCKET while closed
    uint32_t m_destinationAddress = 0;  // IPv4, network order
    uint16_t m_destinationPort = 0;     // network order
#else
    void DrainErrors();

    int m_socket = -1;
    sockaddr_in m_destination{};
#endif
    bool m_bRefused = false;
    OpenFailure m_openFailure;
};
