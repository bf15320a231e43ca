#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cli/child_process.h"

// One unit's update: `velkor flash` in a process of its own, in its own process group (so that
// the terminal's Ctrl-C reaches only the station, which decides whether to pass it on), ended by
// SIGTERM if the station dies. Its --json-lines events come back through a pipe. Station thread
// only.
class CUnitProcess {
  public:
    // What the process said when it ended: its result event, or its exit status alone.
    struct Ending {
        std::string outcome;  // the outcome name of --json; "" when no result came
        int exitCode = 5;
        std::string message;
        std::string version;  // the bootloader's, "" when unknown
        double seconds = 0;
    };

    // Starts `program` with `arguments`. False with `error` when it could not.
    bool Start(const std::string& program, const std::vector<std::string>& arguments,
               std::string& error);
    // The pipe to poll for events; -1 once it is closed.
    int Fd() const { return m_process.Fd(); }
    // Reads what waits on the pipe. The programming's percent when a progress event came.
    std::optional<int> ReadEvents();
    // Passes an interrupt on (the second Ctrl-C): the process stops as `velkor flash` does.
    void Interrupt();
    // Once the process has ended and its pipe is drained: how it ended. Does not wait.
    std::optional<Ending> TakeEnding();

  private:
    void Parse(const std::string& line);

    CChildProcess m_process;
    std::string m_pending;
    std::optional<int> m_percent;
    std::optional<Ending> m_result;
};
