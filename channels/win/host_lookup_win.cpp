/*
 * Turns dotted IPv4 text or a host name into an address in host byte order, trying the literal
 * form before the system resolver, all within one start and cleanup of Windows Sockets.
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include "channels/host_lookup.h"
#include "platform/win_error.h"

bool LookUpIpv4(const std::string& host, uint32_t& address, std::string& reason) {
    WSADATA library{};
    const int started = WSAStartup(MAKEWORD(2, 2), &library);
    if (started != 0) {
        reason = WindowsErrorText(static_cast<uint32_t>(started));
        return false;
    }
    in_addr found{};
    // inet_pton returns 1 only for a valid dotted address, so such text never reaches the
    // resolver.
    bool resolved = inet_pton(AF_INET, host.c_str(), &found) == 1;
    if (!resolved) {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_DGRAM;
        addrinfo* list = nullptr;
        const int result = getaddrinfo(host.c_str(), nullptr, &hints, &list);
        if (result != 0 || list == nullptr) {
            reason = WindowsErrorText(static_cast<uint32_t>(result));
        } else {
            found = reinterpret_cast<sockaddr_in*>(list->ai_addr)->sin_addr;
            freeaddrinfo(list);
            resolved = true;
        }
    }
    WSACleanup();
    if (resolved) {
        address = ntohl(found.s_addr);
    }
    return resolved;
}
