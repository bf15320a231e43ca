#pragma once

#include <cstdint>
#include <string>

// Resolves `host`, a dotted IPv4 address or a name, to an IPv4 address in host order. False
// with `reason` set (the resolver's words) when it cannot. May wait for the name service.
bool LookUpIpv4(const std::string& host, uint32_t& address, std::string& reason);
