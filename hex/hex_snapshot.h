#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

// The bytes of a hex file, read once when it is loaded. Every later pass (the file check, the
// programming batches, the flash image) works on this copy and never reads the disk again, so a
// file rewritten while the device is being programmed cannot mix two versions. Immutable once
// made; shared between threads through shared_ptr<const HexSnapshot>.
struct HexSnapshot {
    std::string path;
    std::string text;  // the file's bytes, exactly as read
};

// A firmware image for the 5 MiB program flash is at most about 20 MiB of Intel HEX text.
constexpr size_t HEX_FILE_MAX_BYTES = 64u << 20;

// Bounds of one read. Regular files, pipes and FIFOs are read alike; a FIFO without a writer
// waits for one only until the deadline or until `shouldStop` says so.
struct SnapshotLimits {
    size_t maxBytes = HEX_FILE_MAX_BYTES;
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
    std::function<bool()> shouldStop;  // polled at least every 100 ms; may be empty
};

struct SnapshotRead {
    std::shared_ptr<const HexSnapshot> snapshot;  // null when the file could not be read
    std::string error;  // why not, for people: "cannot open it: No such file or directory"
};

// Reads the whole file at `path`. Blocks the calling thread at most until the deadline.
SnapshotRead ReadHexSnapshot(const std::string& path, const SnapshotLimits& limits = {});
