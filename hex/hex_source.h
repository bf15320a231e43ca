#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>

constexpr int32_t HEX_LINE_BUFFER_SIZE = 1000;
constexpr int32_t HEX_IMAGE_LINE_LIMIT = 255;  // line counting at load time reads pieces of 254

constexpr uint32_t HEX_IMAGE_SIZE = 0x500000;
constexpr uint32_t HEX_IMAGE_BASE = 0x9D000000;
constexpr uint32_t HEX_IMAGE_CEILING = 0x9FC00000;

// Process-wide line buffer every record line is read into.
extern char s_lineBuffer[HEX_LINE_BUFFER_SIZE];
// Process-wide flash image: byte i stands for device address HEX_IMAGE_BASE + i.
extern uint8_t s_flashImage[HEX_IMAGE_SIZE];

// Converts hexadecimal text, two characters a byte, until a pair meets the terminator.
// A digit followed by a non-digit gives that digit's value; every pair counts as one byte.
// Writes at most `capacity` bytes into `destination`; returns the number of pairs converted
// (so a caller can tell when the line held more than fitted).
uint32_t HexToBytes(const char* text, uint8_t* destination, uint32_t capacity);

// What one image pass found: the verification range and CRC, and what it left out.
struct FlashImageSummary {
    bool hasData = false;       // false: no data record was taken; start, length and crc are 0
    uint32_t start = 0;         // device address, a multiple of 4
    uint32_t length = 0;        // bytes, a multiple of 4
    uint16_t crc = 0;           // CRC-16 of the range
    uint32_t records = 0;       // record lines read
    uint32_t dataBytes = 0;     // data bytes taken into the image
    uint32_t bootBytes = 0;     // data bytes at or above 0x9FC00000 (boot flash, never verified)
    uint32_t outsideBytes = 0;  // data bytes below 0x9FC00000 that the image cannot hold
    uint32_t firstOutsideAddress = 0;  // the first such address, when outsideBytes > 0
    uint32_t truncatedRecords = 0;     // data records whose count byte exceeds what the line holds
};

// Chooses a file: returns its path, or nothing when the user cancelled. The window gives a file
// dialog, the command line its argument.
using FileChooser = std::function<std::optional<std::string>()>;

// The firmware file: chosen, opened, counted, then read record by record.
// No lock: the operation sequence lets at most one thread read it at a time.
class CHexSource {
  public:
    CHexSource() = default;
    ~CHexSource();
    CHexSource(const CHexSource&) = delete;
    CHexSource& operator=(const CHexSource&) = delete;

    void SetFileChooser(FileChooser chooser);

    // Asks the chooser for a path; on cancel returns false and changes nothing. Otherwise opens
    // the path (see OpenPath).
    bool SelectFile();
    // Only asks the chooser: the path, or nothing when the user cancelled (or no chooser is set).
    std::optional<std::string> ChooseFile() const;
    // Records `path` as m_path, closes a held file, opens `path` read-only and counts its lines.
    // False when it cannot be opened (m_pFile stays null); errno tells why.
    bool OpenPath(const std::string& path);

    // Back to the first line; m_linesRead = 0. False when no file is open.
    bool Rewind();
    // Reads one line (at most limit - 1 characters, limit <= 1000, CR LF read as LF); when it
    // begins with ':' converts the rest into `destination`, which must hold (limit - 2) / 2
    // bytes, counts it in m_linesRead and returns the byte count. 0: end of file, or a line
    // that is not a record.
    uint16_t ReadRecord(uint8_t* destination, int32_t limit);

    // Builds s_flashImage from the whole file and gives the verification range and CRC.
    // Returns the CRC. Requires an open file.
    uint16_t BuildFlashImage(uint32_t& start, uint32_t& length, uint16_t& crc);
    FlashImageSummary BuildFlashImage();

    bool IsOpen() const { return m_pFile != nullptr; }
    const std::string& Path() const { return m_path; }
    int32_t TotalLines() const { return m_totalLines.load(std::memory_order_relaxed); }
    int32_t LinesRead() const { return m_linesRead.load(std::memory_order_relaxed); }
    // True when the last ReadRecord met a line longer than its limit (the record was cut).
    bool LastLineTooLong() const { return m_bLastLineTooLong; }
    void Close();

    std::FILE* m_pFile = nullptr;
    std::string m_path;
    // Read by the progress display on another thread while a programming pass runs: atomic.
    std::atomic<int32_t> m_totalLines{0};
    std::atomic<int32_t> m_linesRead{0};

  private:
    // Reads one line into `buffer` (at most limit - 1 characters plus a terminator), dropping
    // the CR of a CR LF. Returns the characters stored; 0 at end of file.
    int32_t ReadLine(char* buffer, int32_t limit);

    FileChooser m_chooser;
    bool m_bLastLineTooLong = false;
};
