#pragma once

#include <functional>
#include <string>
#include <vector>

#include "cli/console.h"

// Runs one device command per device (a serial port or a UDP address), each in its own process
// (this program again, with that one device), all at once. A failure on one device does not stop
// the others. Each child writes its JSON report to a pipe of its own (ConnectToParent in
// cli/child_process.h), from which the summary is made:
// one line per device on stdout in the order given, with each failure's reason, or with `json`
// one document {"results": [reports], "summary": {"command", "outcome", "exit_code",
// "elapsed"}}. The interrupting signals are passed on to the children, which stop cleanly and
// end by the signal. Returns the worst status: the highest exit code, or 128 + the signal when a
// child was interrupted.
//
// `childArguments(device)` gives the child's arguments after the program name (the report
// pipe's option is added to them). The same on Linux and Windows.
int RunParallel(const std::string& command, const std::vector<std::string>& devices,
                const std::function<std::vector<std::string>(const std::string&)>& childArguments,
                bool json, CConsole& console);
