/*
 * Finds out how a UDP destination is reached and whether one empty datagram to it is refused. The
 * probe connects a socket, reads the source address the system chose, classifies the route from
 * the interface list, then sends and polls until an answer or the deadline. Connecting has to come
 * first: it selects the source address and lets the socket report ICMP errors. Addresses are
 * handled in host order and converted only at the socket calls.
 */
#include "diagnostics/udp_probe.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace {

constexpr uint32_t LOOPBACK_NET = 0x7F000000;
constexpr uint32_t LOOPBACK_MASK = 0xFF000000;

// Owns one descriptor and closes it on each return path of the probe. Copying is deleted because
// two owners would close the same descriptor twice. A failed creation leaves -1, which the caller
// checks.
class CSocket {
  public:
    CSocket() : m_fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)) {}
    ~CSocket() {
        if (m_fd >= 0) {
            close(m_fd);
        }
    }
    CSocket(const CSocket&) = delete;
    CSocket& operator=(const CSocket&) = delete;
    int Fd() const { return m_fd; }

  private:
    int m_fd;
};

std::string AddressText(uint32_t address) {
    in_addr value{};
    value.s_addr = htonl(address);
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &value, text, sizeof text);
    return text;
}

// Loopback or on-link, by the interfaces' own addresses and networks.
void ClassifyRoute(uint32_t address, UdpProbeResult& result) {
    // The answer that stands when the interface list cannot be read or nothing in it matches; the
    // interface name then stays empty.
    result.route =
        (address & LOOPBACK_MASK) == LOOPBACK_NET ? UdpRoute::Loopback : UdpRoute::Gateway;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        return;
    }
    for (const ifaddrs* item = list; item != nullptr; item = item->ifa_next) {
        if (item->ifa_addr == nullptr || item->ifa_addr->sa_family != AF_INET ||
            item->ifa_netmask == nullptr || (item->ifa_flags & IFF_UP) == 0) {
            continue;
        }
        const uint32_t own =
            ntohl(reinterpret_cast<const sockaddr_in*>(item->ifa_addr)->sin_addr.s_addr);
        const uint32_t mask =
            ntohl(reinterpret_cast<const sockaddr_in*>(item->ifa_netmask)->sin_addr.s_addr);
        if (own == address || (item->ifa_flags & IFF_LOOPBACK) != 0) {
            if (own == address || (address & mask) == (own & mask)) {
                result.route = UdpRoute::Loopback;
                result.interfaceName = item->ifa_name;
                break;
            }
            continue;
        }
        if (result.route == UdpRoute::Gateway && (address & mask) == (own & mask)) {
            result.route = UdpRoute::OnLink;
            result.interfaceName = item->ifa_name;
        }
    }
    freeifaddrs(list);
}

}  // namespace

UdpProbeResult ProbeUdp(uint32_t address, uint16_t port, uint32_t waitMs) {
    UdpProbeResult result;
    CSocket probe;
    if (probe.Fd() < 0) {
        // The route stays None and the answer SendFailed, their defaults, so only the error
        // numbers need setting.
        result.routeError = errno;
        result.sendError = result.routeError;
        return result;
    }
    sockaddr_in destination{};
    destination.sin_family = AF_INET;
    destination.sin_addr.s_addr = htonl(address);
    destination.sin_port = htons(port);
    // A connected UDP socket asks the routing table at once and, unlike an unconnected one,
    // hears of the ICMP error that a send provokes.
    if (connect(probe.Fd(), reinterpret_cast<const sockaddr*>(&destination), sizeof destination) !=
        0) {
        result.routeError = errno;
        result.sendError = result.routeError;
        return result;
    }
    sockaddr_in source{};
    socklen_t sourceLength = sizeof source;
    if (getsockname(probe.Fd(), reinterpret_cast<sockaddr*>(&source), &sourceLength) == 0) {
        result.sourceAddress = AddressText(ntohl(source.sin_addr.s_addr));
    }
    ClassifyRoute(address, result);

    // An empty datagram sends 0 bytes successfully, so only a negative result is a failure.
    if (send(probe.Fd(), "", 0, 0) < 0) {
        result.sendError = errno;
        result.answer = errno == ECONNREFUSED ? UdpAnswer::Refused : UdpAnswer::SendFailed;
        return result;
    }
    // Fixed once, so that interrupted or repeated waits do not extend the total time.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        pollfd wait{probe.Fd(), POLLIN, 0};
        // A negative timeout would make poll wait without end, so a passed deadline becomes 0, a
        // last look without waiting.
        const int ready = poll(&wait, 1, left > 0 ? static_cast<int>(left) : 0);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            result.answer = UdpAnswer::NoRefusal;
            return result;
        }
        uint8_t reply[512];
        // Zero counts as a reply, since a datagram may be empty. A longer one is cut to the
        // buffer, which does no harm as its content is not used.
        if (recv(probe.Fd(), reply, sizeof reply, 0) >= 0) {
            result.answer = UdpAnswer::Replied;
            return result;
        }
        // A pending ICMP error also wakes poll, though only POLLIN was asked for, and recv then
        // returns it as errno.
        const int error = errno;
        if (error == ECONNREFUSED) {
            result.answer = UdpAnswer::Refused;
            return result;
        }
        // EAGAIN means that nothing was there to read after all, so the loop waits out the
        // remaining time.
        if (error != EAGAIN && error != EINTR) {
            result.answer = UdpAnswer::SendFailed;
            result.sendError = error;
            return result;
        }
    }
}
