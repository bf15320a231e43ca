#pragma once

#include <string>

// The reasons ReadHexSnapshot gives when a file cannot be read, the same on every platform; the
// platform's own words follow "cannot open it: " and "cannot read it: ".
namespace snapshot_reason {

inline constexpr const char* CANNOT_OPEN = "cannot open it";
inline constexpr const char* CANNOT_READ = "cannot read it";
inline constexpr const char* DIRECTORY = "it is a directory, not a file";
inline constexpr const char* INTERRUPTED = "reading it was interrupted";
inline constexpr const char* TOO_SLOW =
    "it could not be read in time (a pipe or FIFO without a writer?)";

inline std::string TooLarge(size_t maxBytes) {
    return "it is larger than " + std::to_string(maxBytes >> 20) +
           " MiB: not a firmware file for this device";
}

}  // namespace snapshot_reason
