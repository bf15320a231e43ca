#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cli/console.h"
#include "link/channel_target.h"

// `velkor station`: a production line's loop. Each slot waits for a unit, updates it with the
// same `velkor flash` (each unit in a process of its own, as a parallel run does), writes the
// unit's row to the record, waits for the unit to leave, and starts again.

// One slot as the user gave it. Serial: a node path (a by-id or by-path link too) or a
// usb:VID:PID[:SERIAL] selector, looked up again for each unit. HID: the ids (and serial number).
// UDP: the address, for which only --next enter can say that a unit is in place.
struct StationSlot {
    std::string given;     // "--port /dev/ttyUSB0", as the user wrote it, for messages
    ChannelTarget target;  // kind, HID ids, UDP address, the baud index
    std::string selector;  // serial: the path or usb: selector
};

// What is known of the unit in a slot, from the system's device database.
struct UnitIdentity {
    std::string node;      // the device node, "/dev/ttyACM0"; "" when not a node
    std::string byIdPath;  // its /dev/serial/by-id link
    std::string usbSerial;
};

struct StationOptions {
    std::string file;
    std::vector<StationSlot> slots;
    std::optional<double> timeLimitSeconds;  // each unit's bound; none: flash's own
    bool run = true;                         // start the application after a good verification
    bool nextByEnter = false;                // a unit is in place when the operator presses Enter
    bool skipPassed = false;
    std::string record;             // a SQLite path or a postgresql:// URI
    std::optional<uint64_t> units;  // stop after this many units; none: until Ctrl-C
    bool jsonLines = false;
    bool table = false;  // redraw a live table (a terminal)
    // The velkor that updates each unit; the running program when empty.
    std::string program;
    // Looks up a unit's identity by its slot; empty: the system's device database.
    std::function<UnitIdentity(const StationSlot&, const std::string& node)> identify;
};

// Runs the station until Ctrl-C (the first stops taking units and lets running ones finish, a
// second aborts them as `velkor flash` does), the unit count, or the end of standard input in
// --next enter mode. Prints the tally in every case. Returns 0 when every unit passed (or was
// skipped), else the worst exit code of a unit; 5 when the record or the file failed the
// station, 2 when the file cannot be programmed. Main thread only.
int RunStation(const StationOptions& options, CConsole& console);
