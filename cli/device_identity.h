#pragma once

#include <string>

// What a --port or --udp text names once resolved, so that one device given twice under two
// spellings (localhost and 127.0.0.1, a /dev/serial/by-id link and its node) is caught: two
// processes would drive one device, erasing and programming over each other. `flag` is "--port"
// or "--udp". A text that does not resolve (yet) stands for itself; its own run says why.
std::string DeviceIdentity(const std::string& flag, const std::string& text);
