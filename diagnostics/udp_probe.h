#pragma once

#include <cstdint>
#include <string>

// What the network says about a UDP destination, before the link talks to it: how the system
// would route a packet there, and whether one empty packet sent there is refused (an ICMP port
// unreachable, which the socket reports as ECONNREFUSED). Sends exactly one empty datagram, to
// the given address only; a bootloader ignores a packet without a frame in it.

enum class UdpRoute {
    Loopback,  // this machine: 127.0.0.0/8 or one of its own addresses
    OnLink,    // a network an interface of this machine is on (`interfaceName`)
    Gateway,   // through a router: the device is not on a local network
    None,      // no route (`routeError`)
};

enum class UdpAnswer {
    NoRefusal,   // nothing came back within the wait: a device, or a firewall that drops
    Refused,     // ICMP port unreachable: nothing listens on that port at that address
    Replied,     // a datagram came back
    SendFailed,  // the send itself failed (`sendError`)
};

struct UdpProbeResult {
    UdpRoute route = UdpRoute::None;
    int routeError = 0;
    std::string interfaceName;  // for Loopback and OnLink, when known
    std::string sourceAddress;  // the local address the system would send from
    UdpAnswer answer = UdpAnswer::SendFailed;
    int sendError = 0;
};

// `address` and `port` in host order. Waits at most `waitMs` for a refusal or a reply.
UdpProbeResult ProbeUdp(uint32_t address, uint16_t port, uint32_t waitMs);
