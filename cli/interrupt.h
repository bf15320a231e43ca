#pragma once

// Ctrl-C, SIGTERM, SIGHUP and SIGQUIT ask the running command to stop; the handler only sets a
// flag, which the command's main loop reads, so that the device is left in a known state and the
// channel is released. SIGPIPE is ignored (a closed pipe reader is seen as a failed write instead).
void InstallInterruptHandlers();

// True once one of those signals arrived. Any thread.
bool InterruptRequested();

// The signal that asked to stop (0 when none).
int InterruptSignal();

// Asks to stop as if `signal` had arrived, unless a signal did already: a parallel run's parent
// passing its interrupt on. Any thread.
void RequestInterrupt(int signal);

// True for the signals on which a command stops cleanly and then ends by them (SIGINT, SIGTERM,
// SIGHUP, SIGQUIT; on Windows SIGINT and SIGTERM, as which the console's events are told).
bool StopsCleanlyOn(int signal);

// After the clean stop, an interrupted command ends the process by the signal that stopped it,
// as shells and CI expect (a loop over `velkor flash` ends on Ctrl-C): when `status` is 128 + that
// signal, the signal's default action is restored and the signal raised. Otherwise returns
// `status`.
int EndByInterrupt(int status);
