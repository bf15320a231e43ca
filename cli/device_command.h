#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "cli/console.h"
#include "cli/report.h"
#include "link/channel_target.h"

// What a command that talks to one device does once the bootloader has answered.
enum class DeviceAction {
    Info,    // disconnect (starting the application unless told to stay)
    Flash,   // program the file
    Verify,  // verify the file
    Run,     // start the application
};

struct DeviceCommandOptions {
    std::string command;  // "info", "flash", "verify" or "run": the report's name
    DeviceAction action = DeviceAction::Info;
    std::string file;  // flash and verify: the Intel HEX file
    ChannelTarget target;
    bool run = true;               // start the application where the command may
    bool onlyIfDifferent = false;  // flash: leave a device that already holds the file alone
    bool trace = false;            // every chunk of the link on stderr, and the time limit
    // The whole command's bound; none: derived from the file and the line (DefaultTimeBudget).
    std::optional<double> timeLimitSeconds;
};

// Runs the command through the operation controller, with its log lines, progress and events on
// `console`. Returns when the channel is released again: after the operation, a failure, an
// interrupt (Ctrl-C, SIGTERM, SIGHUP, SIGQUIT) or the time limit. Main thread only.
CommandReport RunDeviceCommand(const DeviceCommandOptions& options, CConsole& console);
