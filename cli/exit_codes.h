#pragma once

#include <string>

#include "controller/operation_view.h"

// The process exit code of each outcome. Scripts and production lines test these codes, so the
// numbers never change meaning.
constexpr int EXIT_SUCCESS_CODE = 0;
constexpr int EXIT_USAGE = 1;  // bad command line

struct OutcomeInfo {
    Outcome outcome;
    int exitCode;
    const char* name;         // machine-readable, for --json
    const char* description;  // for people
};

// The one table from outcome to exit code.
inline constexpr OutcomeInfo OUTCOME_TABLE[] = {
    {Outcome::Success, 0, "success", "success"},
    {Outcome::UpToDate, 0, "up-to-date", "already up to date"},
    {Outcome::CannotOpen, 2, "cannot-open", "the channel could not be opened"},
    {Outcome::FileRefused, 2, "file-refused", "the file cannot be programmed"},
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

// The description for an exit code, for summaries of child processes that report only their
// code: the outcomes that end with it ("the channel could not be opened, or the file cannot be
// programmed"); 128 + a signal: ended by that signal after a clean stop.
inline std::string DescribeExitCode(int code) {
    if (code > 128) {
        return InfoOf(Outcome::Interrupted).description;
    }
    if (code == EXIT_USAGE) {
        return "usage error";
    }
    std::string text;
    for (const OutcomeInfo& info : OUTCOME_TABLE) {
        if (info.exitCode == code) {
            text += (text.empty() ? "" : ", or ") + std::string(info.description);
        }
    }
    return text.empty() ? InfoOf(Outcome::Failed).description : text;
}
