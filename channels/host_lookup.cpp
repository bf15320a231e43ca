/*
 * Turns a host into an IPv4 address, trying it as dotted text first so that only real names reach
 * the resolver.
 */
#include "channels/host_lookup.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

bool LookUpIpv4(const std::string& host, uint32_t& address, std::string& reason) {
    in_addr found{};
    if (inet_pton(AF_INET, host.c_str(), &found) != 1) {
        addrinfo hints{};
        // Restricting the family to IPv4 is what makes the sockaddr_in cast below valid.
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_DGRAM;
        addrinfo* list = nullptr;
        const int result = getaddrinfo(host.c_str(), nullptr, &hints, &list);
        if (result != 0 || list == nullptr) {
            reason = gai_strerror(result);
            return false;
        }
        found = reinterpret_cast<sockaddr_in*>(list->ai_addr)->sin_addr;
        freeaddrinfo(list);
    }
    address = ntohl(found.s_addr);
    return true;
}
