#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The words of a programming run's progress, the same for every face: the window's status line,
// the Win32 dialog, the command line's bar and plain lines, and its JSON events. Counted in the
// image's data bytes (what the flash receives), not in bytes on the wire.

// Where a programming run stands.
struct ProgressFigures {
    uint64_t imageBytes = 0;  // data bytes the device has acknowledged so far
    uint64_t imageTotal = 0;  // data bytes the run sends
    double seconds = 0;       // since the first batch went out

    // Of the image's bytes, 0 to 100.
    unsigned Percent() const;
    bool operator==(const ProgressFigures&) const = default;
};

// "512.0 KiB", "300 B", "1.25 MiB".
std::string FormatBytes(double bytes);

// The status line while programming, and the command line's plain progress line:
// "Programming: 43% of 512.0 KiB, 6.5 KiB/s, 0:45 left". The rate and the time left come once
// there is a rate to speak of; at 100% the time left is left out.
std::string ProgressText(const ProgressFigures& figures);

// The progress line on a terminal, cut to `width` columns (0: no limit) by leaving out the least
// needed parts first (the bar, then the rate and the bytes):
//   [########............]  43%  220.2/512.0 KiB  6.5 KiB/s  0:45 left
std::string ProgressBarLine(const ProgressFigures& figures, size_t width);

// The lasting line of a programming run that ended verified:
// "Programmed 512.0 KiB in 79.2 s (6.5 KiB/s), verified CRC 0x3835".
std::string ProgrammedText(const ProgressFigures& figures, uint16_t crc);
