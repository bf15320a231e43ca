#pragma once

// Ctrl-C and SIGTERM ask the running command to stop; the handler only sets a flag, which the
// command's main loop reads, so that the device is left in a known state and the channel is
// released. SIGPIPE is ignored (a closed pipe reader is seen as a failed write instead).
void InstallInterruptHandlers();

// True once SIGINT or SIGTERM arrived. Any thread.
bool InterruptRequested();

// The signal that asked to stop (0 when none).
int InterruptSignal();
