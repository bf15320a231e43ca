#pragma once

#include <string>

// Why a channel did not open, as the channel found it: what kind of failure, the system's error,
// and the facts a user can act on (the programs that hold the port, who may open the node and
// what would change that). Each channel keeps the failure of its last Open; the controller
// reports it once, in one sentence, and every face shows that sentence.

enum class OpenFailureKind {
    None,
    NotFound,      // no such port, device or address
    NoPermission,  // this process may not open it; the reason says what would change that
    Busy,          // another program holds it; the reason names it
    Ambiguous,     // more than one device matches; the reason lists them
    Settings,      // it opened, but refused the line settings
    System,        // any other refusal of the system
};

struct OpenFailure {
    OpenFailureKind kind = OpenFailureKind::None;
    int systemError = 0;   // errno, or GetLastError on Windows; 0 when the system gave none
    std::string headline;  // the operator's short text: "Not able to open com port!"
    // What went wrong and what to do, without the port's name: "Permission denied",
    // "held by minicom (PID 812); close that program and try again".
    std::string reason;

    explicit operator bool() const { return kind != OpenFailureKind::None; }
};

// The failure of kind `kind`; "" reasons read "it did not open".
OpenFailure MakeOpenFailure(OpenFailureKind kind, int systemError, std::string headline,
                            std::string reason);
