#pragma once

// windows.h first: timeapi.h builds on its types.
// clang-format off
#include <windows.h>
#include <timeapi.h>
// clang-format on

// While a serial or UDP channel is open, the worker waits in steps of a few milliseconds (a 5 ms
// or 10 ms read, a 1 ms pause). Windows rounds such waits up to its timer tick, 15.6 ms unless a
// program asks for less, which would stretch every request and batch several times over. An
// open channel asks for 1 ms ticks and gives them back when it closes; each request is paired
// with one release.
inline void RequestFineTimer() {
    timeBeginPeriod(1);
}

inline void ReleaseFineTimer() {
    timeEndPeriod(1);
}
