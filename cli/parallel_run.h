#pragma once

#include <functional>
#include <string>
#include <vector>

#include "cli/console.h"

// Runs one device command per serial port, each in its own process (this program again, with
// one --port), all at once. A failure on one port does not stop the others. Each child writes
// its JSON report to descriptor 3, from which the summary is made: one line per port on stdout,
// or with `json` one object {"command", "outcome", "exit_code", "devices": [reports]}.
// Ctrl-C is passed on to the children, which stop cleanly. Returns the worst (highest) exit code.
//
// `childArguments(port)` gives the child's arguments after the program name.
int RunParallel(const std::string& command, const std::vector<std::string>& ports,
                const std::function<std::vector<std::string>(const std::string&)>& childArguments,
                double timeLimitSeconds, bool json, CConsole& console);

// The descriptor on which a child of RunParallel finds its report pipe.
constexpr int REPORT_FD = 3;
