#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "hex/page_buffer.h"

// The characters of a hex file in memory of their own (a CPageBuffer): one block for the whole
// file, read into where it stands, never copied or grown piece by piece. Reads like the string
// it is compared with (a string_view of it, data(), size()).
class CHexText {
  public:
    CHexText() = default;
    // A copy of `text`: snapshots made from memory (tests, tools).
    CHexText& operator=(std::string_view text);

    operator std::string_view() const { return {data(), m_size}; }  // NOLINT: reads as text
    const char* data() const { return m_buffer.Chars(); }
    size_t size() const { return m_size; }
    bool empty() const { return m_size == 0; }
    friend bool operator==(const CHexText& text, std::string_view other) {
        return std::string_view(text) == other;
    }

    // Filling it, for the reader of the file: room for at least `bytes` characters in all (the
    // block is replaced, keeping what it holds, only when it is smaller); where the next
    // characters go and how many fit there; and that `count` of them have been written there.
    void Reserve(size_t bytes);
    char* End() { return m_buffer.Chars() + m_size; }
    size_t Room() const { return m_buffer.Size() - m_size; }
    void Grow(size_t count) { m_size += count; }
    // The block the characters are in (its size and whether it is a mapping of its own).
    const CPageBuffer& Block() const { return m_buffer; }

  private:
    CPageBuffer m_buffer;
    size_t m_size = 0;
};

// The bytes of a hex file, read once when it is loaded. Every later pass (the file check, the
// programming batches, the flash image) works on this copy and never reads the disk again, so a
// file rewritten while the device is being programmed cannot mix two versions. Immutable once
// made; shared between threads through shared_ptr<const HexSnapshot>.
struct HexSnapshot {
    std::string path;
    CHexText text;  // the file's bytes, exactly as read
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
