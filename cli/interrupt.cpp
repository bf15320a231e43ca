#include "cli/interrupt.h"

#include <signal.h>

#include <atomic>

namespace {

std::atomic<int> s_interruptSignal{0};

// A closed terminal or a dropped ssh session (SIGHUP) and Ctrl-\ (SIGQUIT) stop as cleanly as
// Ctrl-C and SIGTERM.
constexpr int INTERRUPTING_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

void OnInterrupt(int signal) {
    // A second Ctrl-C finds the flag already set; the main loop is on its way out.
    s_interruptSignal.store(signal);
}

}  // namespace

void InstallInterruptHandlers() {
    struct sigaction action {};
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    for (int signal : INTERRUPTING_SIGNALS) {
        sigaction(signal, &action, nullptr);
    }
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);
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
    for (int each : INTERRUPTING_SIGNALS) {
        if (each == signal) {
            return true;
        }
    }
    return false;
}

int EndByInterrupt(int status) {
    const int signal = s_interruptSignal.load();
    if (signal == 0 || status != 128 + signal) {
        return status;
    }
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, nullptr);
    sigset_t unblock;
    sigemptyset(&unblock);
    sigaddset(&unblock, signal);
    sigprocmask(SIG_UNBLOCK, &unblock, nullptr);
    raise(signal);
    return status;  // not reached: the default action ends the process
}
