#pragma once

#include <string>

// How a command ended, and the process exit code each outcome gives. Scripts and production
// lines test these codes, so the numbers never change meaning.
enum class Outcome {
    Success,        // 0
    UsageError,     // 1: bad command line
    CannotOpen,     // 2: the channel or the file could not be opened
    FileUnusable,   // 2: the file has no record or no data for the program flash
    VerifyFailed,   // 3: the device's CRC differs from the file's image
    NoResponse,     // 4: the device did not answer within the tries of a request
    DeviceRemoved,  // 5: the device went away during the run
    Interrupted,    // 5: Ctrl-C or SIGTERM
    TimeLimit,      // 5: the command's time bound ran out
    Failed,         // 5: any other failure (a run stopped half-way)
};

struct OutcomeInfo {
    Outcome outcome;
    int exitCode;
    const char* name;         // machine-readable, for --json
    const char* description;  // for people
};

// The one table from outcome to exit code.
inline constexpr OutcomeInfo OUTCOME_TABLE[] = {
    {Outcome::Success, 0, "success", "success"},
    {Outcome::UsageError, 1, "usage-error", "usage error"},
    {Outcome::CannotOpen, 2, "cannot-open", "the channel or the file could not be opened"},
    {Outcome::FileUnusable, 2, "file-unusable", "the file cannot be programmed"},
    {Outcome::VerifyFailed, 3, "verify-failed", "verification failed"},
    {Outcome::NoResponse, 4, "no-response", "no response from the device"},
    {Outcome::DeviceRemoved, 5, "device-removed", "the device was removed"},
    {Outcome::Interrupted, 5, "interrupted", "interrupted"},
    {Outcome::TimeLimit, 5, "time-limit", "the time limit ran out"},
    {Outcome::Failed, 5, "failed", "the operation failed"},
};

inline const OutcomeInfo& InfoOf(Outcome outcome) {
    for (const OutcomeInfo& info : OUTCOME_TABLE) {
        if (info.outcome == outcome) {
            return info;
        }
    }
    return OUTCOME_TABLE[sizeof(OUTCOME_TABLE) / sizeof(OUTCOME_TABLE[0]) - 1];
}

inline int ExitCodeOf(Outcome outcome) {
    return InfoOf(outcome).exitCode;
}

// The description for an exit code (the worst outcome that gives it), for summaries of child
// processes that report only their code.
inline std::string DescribeExitCode(int code) {
    switch (code) {
        case 0:
            return "success";
        case 1:
            return "usage error";
        case 2:
            return "could not open the channel or the file, or the file is unusable";
        case 3:
            return "verification failed";
        case 4:
            return "no response from the device";
        default:
            return "failed";
    }
}
