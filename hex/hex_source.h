#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "hex/flash_image.h"
#include "hex/hex_snapshot.h"
#include "hex/record_reader.h"

// Characters one line read may take, the terminator included.
constexpr int32_t HEX_LINE_BUFFER_SIZE = 1000;

// Converts hexadecimal text, two characters a byte, until a pair meets the terminator.
// A digit followed by a non-digit gives that digit's value; every pair counts as one byte.
// Writes at most `capacity` bytes into `destination`; returns the number of pairs converted
// (so a caller can tell when the line held more than fitted).
uint32_t HexToBytes(const char* text, uint8_t* destination, uint32_t capacity);

// The firmware file as a programming pass reads it: one line at a time from the snapshot taken
// when the file was loaded, each record line converted to the bytes that go to the device.
//
// Threads: the owner's thread attaches and closes; one thread at a time reads (the session's
// request lock sees to that). TotalLines and LinesRead may be read from any thread.
class CHexSource final : public IRecordReader {
  public:
    CHexSource() = default;
    CHexSource(const CHexSource&) = delete;
    CHexSource& operator=(const CHexSource&) = delete;

    // Reads `snapshot` from now on (null closes), rewound. `recordLines` is the number of its
    // record lines when the caller knows it (the progress range); -1 counts them.
    void Attach(std::shared_ptr<const HexSnapshot> snapshot, int32_t recordLines = -1);
    bool IsOpen() const { return m_pFile != nullptr; }
    // The path the snapshot was read from, "" when none is attached.
    std::string Path() const;

    // Back to the first line; LinesRead() = 0. False when no file is attached.
    bool Rewind();
    // Reads one line (at most limit - 1 characters, limit <= 1000; CR LF read as LF); when it
    // begins with ':' converts the rest into `destination`, which must hold (limit - 2) / 2
    // bytes, counts it in LinesRead() and returns the byte count. 0: end of file, or a line
    // that is not a record.
    uint16_t ReadRecord(uint8_t* destination, int32_t limit) override;
    // True when the last ReadRecord met a line longer than its limit (the record was cut).
    bool LastLineTooLong() const override { return m_bLastLineTooLong; }

    // Builds the flash image of every record a programming pass takes (from the first line to the
    // first line that is not a record) into `image`, cleared first, and gives the verification
    // range. Leaves the source where the pass stopped.
    FlashImageSummary BuildFlashImage(CFlashImage& image);

    // Record lines of the attached file: the range of the programming progress.
    int32_t TotalLines() const { return m_totalLines.load(std::memory_order_relaxed); }
    // Records delivered since the last Rewind: the position of the programming progress.
    int32_t LinesRead() const { return m_linesRead.load(std::memory_order_relaxed); }

  private:
    std::shared_ptr<const HexSnapshot> m_pFile;
    size_t m_position = 0;
    bool m_bLastLineTooLong = false;
    std::atomic<int32_t> m_totalLines{0};
    std::atomic<int32_t> m_linesRead{0};
};
