#pragma once

#include <string>

#include "cli/console.h"

// What `velkor doctor` looks at: one of a serial port, a HID device or a UDP address, or none of
// them (then every serial port, the default HID ids' udev rule and the programs that grab ports).
struct DoctorRequest {
    std::string port;    // --port PORT, "" when not given
    bool hid = false;    // --hid given
    std::string hidIds;  // its VID:PID[:SERIAL], "" for the default ids
    std::string udp;     // --udp HOST[:PORT], "" when not given
};

// `velkor doctor`: runs the checks for the request and prints one line per check on stdout, each
// with its verdict (ok, warn, FAIL) and, for a failure, the exact fix on the next line. No check
// changes the system; the only thing sent anywhere is one empty UDP packet to the address the
// user gave. Returns 0 when no check failed, else the exit code of a channel that cannot be
// opened.
int RunDoctor(const DoctorRequest& request, CConsole& console);
