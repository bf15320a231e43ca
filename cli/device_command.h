#pragma once

#include <cstdint>
#include <string>

#include "cli/console.h"
#include "cli/report.h"
#include "cli/transport.h"

// A command that talks to one device: info, flash, verify or run.
struct DeviceCommandOptions {
    std::string command;  // "info", "flash", "verify" or "run"
    std::string file;     // flash and verify: the Intel HEX file
    Transport transport;
    uint32_t baudIndex = 3;         // the bootloader's rate (57600)
    bool runAfterVerify = true;     // flash/verify: start the application after a good verify
    bool runOnDisconnect = true;    // info/run: the run request as the connection ends
    bool trace = false;             // every chunk of the link on stderr
    double timeLimitSeconds = 600;  // the whole command, so that nothing can hang
};

// Runs the command through the operation controller, exactly the sequence the window runs,
// with its log lines on `console`. Returns when the channel is closed again: after the
// operation, a failure, an interrupt (Ctrl-C, SIGTERM) or the time limit. Main thread only.
CommandReport RunDeviceCommand(const DeviceCommandOptions& options, CConsole& console);
