#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// One line of a hex file's text: its number (1 for the first) and its characters without the
// line end (LF, or CR LF: both end a line alike).
struct HexLine {
    uint32_t number = 0;
    std::string_view text;
};

// Walks the lines of a text in order. A last line without a line end counts; the empty
// remainder after a final line end does not.
class CHexLineReader {
  public:
    explicit CHexLineReader(std::string_view text) : m_text(text) {}
    // The next line; false when the text is used up.
    bool Next(HexLine& line);
    // True when Next would give no further line.
    bool AtEnd() const { return m_position >= m_text.size(); }

  private:
    std::string_view m_text;
    size_t m_position = 0;
    uint32_t m_number = 0;
};

// The longest record line a programming request carries whole: 994 characters (the colon
// included), since a request's payload holds at most 497 bytes.
constexpr size_t HEX_RECORD_LINE_MAX_CHARS = 994;

// Intel HEX record types.
constexpr uint8_t RECORD_DATA = 0;
constexpr uint8_t RECORD_END_OF_FILE = 1;
constexpr uint8_t RECORD_SEGMENT_ADDRESS = 2;
constexpr uint8_t RECORD_SEGMENT_START = 3;
constexpr uint8_t RECORD_LINEAR_ADDRESS = 4;
constexpr uint8_t RECORD_LINEAR_START = 5;

// What is wrong with a line that should be a record, if anything.
enum class LineProblem {
    None,
    NotARecord,     // does not begin with ':'
    TooLong,        // more characters than a programming request can carry
    OddDigits,      // an odd number of characters after the colon
    NotHexDigit,    // a character that is not a hexadecimal digit (column in `column`)
    TooShort,       // fewer than the five bytes of a record's frame (count, address, type, sum)
    CountMismatch,  // the count byte disagrees with the bytes the line holds
    BadChecksum,    // the bytes do not add up to 0 modulo 256
    UnknownType,    // a type other than 0 to 5
    AddressLength,  // an address, start or end record with the wrong number of data bytes
};

struct RecordCheck {
    LineProblem problem = LineProblem::None;
    uint32_t column = 0;   // NotHexDigit: 1-based column of the character
    uint8_t type = 0;      // the record's type, once known
    uint32_t count = 0;    // the count byte
    uint32_t held = 0;     // data bytes the line holds
    uint8_t checksum = 0;  // the checksum as written
    uint8_t expected = 0;  // the checksum the other bytes call for
};

// The most bytes a record line that passes the length check decodes to.
constexpr size_t HEX_RECORD_MAX_BYTES = HEX_RECORD_LINE_MAX_CHARS / 2;

// Checks one line (without its line end) as an Intel HEX record, decoding it on the way into
// `record` (room for HEX_RECORD_MAX_BYTES): when the problem is None, `record` holds the line's
// count + 5 bytes (count, address, type, data, checksum), so a record is decoded once, where it
// is checked. Otherwise `record` holds what was decoded before the problem. Pure; any thread.
RecordCheck CheckRecordLine(std::string_view line, uint8_t* record);

// The reason a line is refused, in words a technician can act on, for example
// "line 200: the checksum is 0x3E, the record's bytes call for 0x3F".
std::string DescribeRecordProblem(uint32_t lineNumber, std::string_view line,
                                  const RecordCheck& check);

// True when the line holds nothing but spaces and tabs (or nothing at all).
bool IsBlankLine(std::string_view line);
