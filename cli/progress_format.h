#pragma once

#include <cstdint>
#include <string>

// The progress line while programming: a bar over the file's lines, the records sent, the
// bytes written to the channel, the rate and the time left, for example
//   [##########..........]  193/386 records  14.2 KiB  9.8 KiB/s  0:01 left
// `seconds` is the time since programming began; before there is a rate the time left is
// left out.
std::string FormatProgress(uint32_t records, uint32_t lines, uint64_t bytes, double seconds);
