#pragma once

#include <string>

#include "cli/console.h"
#include "cli/report.h"
#include "hex/hex_snapshot.h"

// `velkor ports`: the serial ports with their numbers, paths, by-id links, USB ids, serial
// numbers and state (free; busy, held by which program; not accessible, with the fix); the HID
// devices with their ids and whether they can be opened. With `json`, one JSON object on stdout.
// Opens no port. Returns the exit code.
int ListPortsCommand(bool json, CConsole& console);

// `velkor ports --udev-rule VID:PID`: prints a udev rule that gives access to that USB device.
int UdevRuleCommand(const std::string& ids, CConsole& console);

// `velkor image FILE`: the verdict on the file, offline. A usable file prints its verification
// range and CRC as "start=0x%08X length=%u crc=0x%04X" and its warnings on stderr; a refused one
// fails with the reason.
CommandReport ImageCommand(const std::string& file, const SnapshotLimits& limits, CConsole& console,
                           bool json);
