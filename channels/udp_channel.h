#pragma once

#include <netinet/in.h>

#include <cstdint>

// The link over IPv4 UDP: one frame per packet, to the device's address and port; packets from
// any other address are dropped. Not thread-safe: one thread at a time.
class CUdpChannel {
  public:
    static constexpr uint32_t READ_WAIT_MS = 10;

    CUdpChannel();
    ~CUdpChannel();
    CUdpChannel(const CUdpChannel&) = delete;
    CUdpChannel& operator=(const CUdpChannel&) = delete;

    // `port` in host order, `address` an IPv4 address in network order. On failure shows
    // "Socket creation failed!" (caption "Socket Error") or "Failed to set the receive time out!"
    // with the error icon and returns false.
    bool Open(uint32_t port, uint32_t address);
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
    void DrainErrors();

    int m_socket = -1;
    sockaddr_in m_destination{};
    bool m_bRefused = false;
};
