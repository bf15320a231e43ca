/*
 * Passes datagrams between a loopback socket and the CSimDevice on a thread of its own. Start
 * binds the socket and launches Serve, which packs the sender's address into a tag, hands it to
 * the device with the packet, and turns the tag of each reply back into a destination, so no table
 * of hosts is kept. Serve alone uses the socket while it runs; Stop therefore joins it before
 * closing.
 */
#include "sim/sim_udp_transport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

constexpr int IDLE_WAIT_MS = 50;
// More than the largest UDP payload over IPv4 (65507 bytes), so recvfrom cannot cut a packet
// short.
constexpr size_t PACKET_CAPACITY = 65536;

// The sender travels with the request through the device as a tag: address and port.
uint64_t TagOf(const sockaddr_in& sender) {
    return (uint64_t{ntohl(sender.sin_addr.s_addr)} << 16) | ntohs(sender.sin_port);
}

sockaddr_in AddressOf(uint64_t tag) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(static_cast<uint32_t>(tag >> 16));
    address.sin_port = htons(static_cast<uint16_t>(tag & 0xFFFF));
    return address;
}

}  // namespace

CSimUdpTransport::CSimUdpTransport(CSimDevice& device) : m_device(device) {}

CSimUdpTransport::~CSimUdpTransport() {
    Stop();
}

bool CSimUdpTransport::Start(uint16_t port, std::string& error) {
    m_socket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (m_socket < 0) {
        error = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    local.sin_port = htons(port);
    if (bind(m_socket, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0) {
        // Copied at once, since building the message may change errno.
        const int bindError = errno;
        error = "bind 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(bindError);
        close(m_socket);
        m_socket = -1;
        return false;
    }
    // For port 0 the system picks the number at bind, so it has to be asked for before Port() can
    // report it.
    socklen_t length = sizeof(local);
    if (getsockname(m_socket, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
        const int nameError = errno;
        error = std::string("getsockname: ") + std::strerror(nameError);
        close(m_socket);
        m_socket = -1;
        return false;
    }
    m_port = ntohs(local.sin_port);
    m_bStop = false;
    m_bRunning = true;
    m_thread = std::thread(&CSimUdpTransport::Serve, this);
    return true;
}

void CSimUdpTransport::Stop() {
    m_bStop = true;
    if (m_thread.joinable()) {
        m_thread.join();
    }
    if (m_socket >= 0) {
        close(m_socket);
        m_socket = -1;
    }
    m_bRunning = false;
}

void CSimUdpTransport::Serve() {
    std::vector<uint8_t> packet(PACKET_CAPACITY);
    while (!m_bStop) {
        const timespec wait = m_device.WaitForNextEvent(IDLE_WAIT_MS * 1000);
        pollfd entry{m_socket, POLLIN, 0};
        if (ppoll(&entry, 1, &wait, nullptr) > 0 && (entry.revents & POLLIN) != 0) {
            sockaddr_in sender{};
            socklen_t senderLength = sizeof(sender);
            // A datagram reported by ppoll may still be discarded before it is read, so this must
            // not block. An empty packet gives 0 and is not handed to the device.
            const ssize_t got = recvfrom(m_socket, packet.data(), packet.size(), MSG_DONTWAIT,
                                         reinterpret_cast<sockaddr*>(&sender), &senderLength);
            if (got > 0) {
                m_device.Receive(packet.data(), static_cast<size_t>(got), TagOf(sender));
            }
        }
        SimReply reply;
        while (m_device.TakeReply(reply, 0)) {
            const sockaddr_in destination = AddressOf(reply.tag);
            // A lost datagram is what UDP allows; the host repeats its request.
            sendto(m_socket, reply.bytes.data(), reply.bytes.size(), 0,
                   reinterpret_cast<const sockaddr*>(&destination), sizeof(destination));
        }
        if (m_device.IsGone()) {
            // The replies taken above have already been sent. Setting m_socket to -1 keeps Stop
            // from closing the same number a second time.
            close(m_socket);  // the device disappeared: its port goes dead
            m_socket = -1;
            break;
        }
    }
    m_bRunning = false;
}
