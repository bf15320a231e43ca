#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Where a programming run stands.
struct ProgressFigures {
    uint32_t records = 0;  // records sent so far
    uint32_t total = 0;    // records of the file
    uint64_t bytes = 0;    // bytes written to the channel since programming began
    double seconds = 0;    // since programming began
};

// The progress line on a terminal, cut to `width` columns (0: no limit) by leaving out the
// least needed parts first (the bar, then the rate and the bytes):
//   [##########..........]  193/386 records  14.2 KiB  9.8 KiB/s  0:01 left
// Before there is a rate the time left is left out.
std::string FormatProgress(const ProgressFigures& figures, size_t width);

// The same as a plain line for logs: "Programming: 50% (193/386 records, 14.2 KiB, 9.8 KiB/s,
// 0:01 left)".
std::string FormatPlainProgress(const ProgressFigures& figures);
