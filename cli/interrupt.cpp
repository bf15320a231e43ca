#include "cli/interrupt.h"

#include <signal.h>

#include <atomic>

namespace {

std::atomic<int> s_interruptSignal{0};

void OnInterrupt(int signal) {
    // A second Ctrl-C finds the flag already set; the main loop is on its way out.
    s_interruptSignal.store(signal);
}

}  // namespace

void InstallInterruptHandlers() {
    struct sigaction action {};
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    // A closed terminal or a dropped ssh session (SIGHUP) and Ctrl-\ (SIGQUIT) stop as cleanly.
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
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
