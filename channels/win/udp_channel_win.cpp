// CUdpChannel on Windows, through Windows Sockets 2. Each open channel holds one start of the
// socket library (WSAStartup) and gives it back when it closes.

#include <winsock2.h>

#include <climits>

#include "channels/udp_channel.h"
#include "channels/win/fine_timer.h"
#include "platform/win_error.h"

CUdpChannel::CUdpChannel() : m_socket(INVALID_SOCKET) {}

CUdpChannel::~CUdpChannel() {
    Close();
}

bool CUdpChannel::Open(uint32_t port, uint32_t address) {
    Close();
    WSADATA library{};
    const int started = WSAStartup(MAKEWORD(2, 2), &library);
    if (started != 0) {
        m_openFailure =
            MakeOpenFailure(OpenFailureKind::System, started, SOCKET_FAILED_TEXT,
                            "WSAStartup: " + WindowsErrorText(static_cast<uint32_t>(started)));
        return false;
    }
    const SOCKET created = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (created == INVALID_SOCKET) {
        const int error = WSAGetLastError();
        WSACleanup();
        m_openFailure =
            MakeOpenFailure(OpenFailureKind::System, error, SOCKET_FAILED_TEXT,
                            "socket: " + WindowsErrorText(static_cast<uint32_t>(error)));
        return false;
    }
    // The receive wait paces the worker's loop between reads and resends.
    const DWORD waitMs = READ_WAIT_MS;
    if (setsockopt(created, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&waitMs),
                   sizeof waitMs) != 0) {
        const int error = WSAGetLastError();
        closesocket(created);
        WSACleanup();
        m_openFailure =
            MakeOpenFailure(OpenFailureKind::System, error, TIMEOUT_FAILED_TEXT,
                            "SO_RCVTIMEO: " + WindowsErrorText(static_cast<uint32_t>(error)));
        return false;
    }
    // The socket stays unconnected, so that the device may answer from any port of its own;
    // Windows still reports a refusal of what was sent (an ICMP port unreachable) as the next
    // receive failing with WSAECONNRESET.
    m_bRefused = false;
    m_destinationAddress = address;
    m_destinationPort = htons(static_cast<u_short>(port));
    // No bind: the first send picks the local port, and the device answers to it.
    m_socket = created;
    RequestFineTimer();
    return true;
}

bool CUdpChannel::IsOpen() const {
    return m_socket != INVALID_SOCKET;
}

void CUdpChannel::Close() {
    if (m_socket != INVALID_SOCKET) {
        closesocket(m_socket);
        WSACleanup();
        m_socket = INVALID_SOCKET;
        ReleaseFineTimer();
    }
}

int CUdpChannel::Write(const uint8_t* data, uint32_t length) {
    if (m_socket == INVALID_SOCKET || length > INT_MAX) {
        return -1;
    }
    sockaddr_in destination{};
    destination.sin_family = AF_INET;
    destination.sin_port = m_destinationPort;
    destination.sin_addr.s_addr = m_destinationAddress;
    const int sent = sendto(m_socket, reinterpret_cast<const char*>(data), static_cast<int>(length),
                            0, reinterpret_cast<const sockaddr*>(&destination), sizeof destination);
    return sent == SOCKET_ERROR ? -1 : sent;
}

uint16_t CUdpChannel::Read(uint8_t* buffer, uint32_t capacity) {
    if (m_socket == INVALID_SOCKET) {
        return 0;
    }
    sockaddr_in source{};
    int sourceLength = sizeof source;
    // Fails on the time-out, on a packet longer than the buffer (WSAEMSGSIZE; the packet is
    // dropped), before a first send has bound the socket (WSAEINVAL), and on a refusal.
    const int received = recvfrom(m_socket, reinterpret_cast<char*>(buffer),
                                  static_cast<int>(capacity > INT_MAX ? INT_MAX : capacity), 0,
                                  reinterpret_cast<sockaddr*>(&source), &sourceLength);
    if (received == SOCKET_ERROR && WSAGetLastError() == WSAECONNRESET) {
        m_bRefused = true;
        return 0;
    }
    if (received <= 0) {
        return 0;
    }
    // Only the device's address counts; it may answer from another port.
    if (source.sin_family != AF_INET || source.sin_addr.s_addr != m_destinationAddress) {
        return 0;
    }
    return received > UINT16_MAX ? 0 : static_cast<uint16_t>(received);
}
