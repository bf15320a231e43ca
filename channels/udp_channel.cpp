#include "channels/udp_channel.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

CUdpChannel::CUdpChannel() = default;

CUdpChannel::~CUdpChannel() {
    Close();
}

bool CUdpChannel::Open(uint32_t port, uint32_t address) {
    Close();
    m_openFailure = OpenFailure();
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0) {
        const int error = errno;
        m_openFailure = MakeOpenFailure(OpenFailureKind::System, error, SOCKET_FAILED_TEXT,
                                        std::string("socket: ") + std::strerror(error));
        return false;
    }
    // The receive wait paces the worker's loop between reads and resends.
    timeval wait{};
    wait.tv_sec = 0;
    wait.tv_usec = READ_WAIT_MS * 1000;
    if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) != 0) {
        const int error = errno;
        close(fd);
        m_openFailure = MakeOpenFailure(OpenFailureKind::System, error, TIMEOUT_FAILED_TEXT,
                                        std::string("SO_RCVTIMEO: ") + std::strerror(error));
        return false;
    }
    // The socket stays unconnected, so that the device may answer from any port of its own;
    // extended error reporting still brings a refusal of what was sent back to Read.
    const int on = 1;
    setsockopt(fd, IPPROTO_IP, IP_RECVERR, &on, sizeof on);
    m_bRefused = false;
    m_destination = sockaddr_in{};
    m_destination.sin_family = AF_INET;
    m_destination.sin_port = htons(static_cast<uint16_t>(port));
    m_destination.sin_addr.s_addr = address;
    // No bind: the first send picks the local port, and the device answers to it.
    m_socket = fd;
    return true;
}

bool CUdpChannel::IsOpen() const {
    return m_socket >= 0;
}

void CUdpChannel::Close() {
    if (m_socket >= 0) {
        close(m_socket);
        m_socket = -1;
    }
}

int CUdpChannel::Write(const uint8_t* data, uint32_t length) {
    if (m_socket < 0) {
        return -1;
    }
    const ssize_t sent =
        sendto(m_socket, data, length, MSG_NOSIGNAL,
               reinterpret_cast<const sockaddr*>(&m_destination), sizeof m_destination);
    return sent < 0 ? -1 : static_cast<int>(sent);
}

void CUdpChannel::DrainErrors() {
    // The queued error reports are read out so that they do not pile up in the socket.
    for (int i = 0; i < 64; ++i) {
        char control[256];
        msghdr message{};
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        if (recvmsg(m_socket, &message, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) {
            return;
        }
    }
}

uint16_t CUdpChannel::Read(uint8_t* buffer, uint32_t capacity) {
    if (m_socket < 0) {
        return 0;
    }
    sockaddr_in source{};
    socklen_t sourceLength = sizeof source;
    // MSG_TRUNC makes the kernel report the packet's real length, so a packet that did not fit
    // is recognised and dropped instead of being delivered cut short.
    const ssize_t received = recvfrom(m_socket, buffer, capacity, MSG_TRUNC,
                                      reinterpret_cast<sockaddr*>(&source), &sourceLength);
    if (received < 0 && errno == ECONNREFUSED) {
        m_bRefused = true;
        DrainErrors();
        return 0;
    }
    if (received <= 0 || static_cast<size_t>(received) > capacity) {
        return 0;
    }
    // Only the device's address counts; it may answer from another port.
    if (source.sin_family != AF_INET || source.sin_addr.s_addr != m_destination.sin_addr.s_addr) {
        return 0;
    }
    return received > UINT16_MAX ? 0 : static_cast<uint16_t>(received);
}
