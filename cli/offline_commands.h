#pragma once

#include <string>

#include "cli/console.h"
#include "cli/report.h"

// `velkor ports`: the serial ports with their numbers, paths, USB descriptions and why one
// cannot be opened now; the HID devices with their ids. With `json`, one JSON object on stdout.
// Returns the exit code.
int ListPortsCommand(bool json, CConsole& console);

// `velkor image FILE`: the file's verification range and CRC, offline, as
// "start=0x%08X length=%u crc=0x%04X"; warnings about data the image leaves out on stderr.
CommandReport ImageCommand(const std::string& file, CConsole& console, bool json);
