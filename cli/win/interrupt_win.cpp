// Ctrl-C, Ctrl-Break and the closing of the console window on Windows: each asks the running
// command to stop, the same clean stop as SIGINT and SIGTERM on Linux, and is told as one of
// them (Ctrl-C and Ctrl-Break as SIGINT, the closing as SIGTERM).

#include <windows.h>

#include <atomic>
#include <csignal>

#include "cli/interrupt.h"

namespace {

// Windows ends the process once the handler of a close, logoff or shutdown returns, and after
// about 5 s in any case; holding the handler gives the main loop that time to release the device.
constexpr DWORD CLOSE_GRACE_MS = 4500;

std::atomic<int> s_interruptSignal{0};

// Called by the system on a thread of its own.
BOOL WINAPI OnConsoleEvent(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
            s_interruptSignal.store(SIGINT);
            return TRUE;
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            s_interruptSignal.store(SIGTERM);
            Sleep(CLOSE_GRACE_MS);
            return TRUE;
        default:
            return FALSE;
    }
}

}  // namespace

void InstallInterruptHandlers() {
    SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

bool InterruptRequested() {
    return s_interruptSignal.load() != 0;
}

int InterruptSignal() {
    return s_interruptSignal.load();
}

void RequestInterrupt(int signal) {
    int none = 0;
    s_interruptSignal.compare_exchange_strong(none, signal);
}

bool StopsCleanlyOn(int signal) {
    return signal == SIGINT || signal == SIGTERM;
}

// Windows has no signals to end by: the status itself (130 for Ctrl-C, 143 for a closed console)
// is the process's exit code, the number a POSIX shell would show.
int EndByInterrupt(int status) {
    return status;
}
