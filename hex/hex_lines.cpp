/*
 * Splits hex text into numbered lines, judges each line as an Intel HEX record and words the
 * reason when one is refused. The three steps share no state beyond what the caller passes on: a
 * line from the reader goes to CheckRecordLine, and the resulting RecordCheck goes with the same
 * line and its number to DescribeRecordProblem. The check stops at the first problem it meets, so
 * the order of its tests decides which reason is reported and which fields of the result are
 * filled.
 */
#include "hex/hex_lines.h"

#include <cstdio>

#include "hex/hex_digits.h"

namespace {

// Data bytes a record of `type` carries: -1 for any number (data records).
int FixedDataBytes(uint8_t type) {
    switch (type) {
        case RECORD_END_OF_FILE:
            return 0;
        case RECORD_SEGMENT_ADDRESS:
        case RECORD_LINEAR_ADDRESS:
            return 2;
        case RECORD_SEGMENT_START:
        case RECORD_LINEAR_START:
            return 4;
        default:
            return -1;
    }
}

// The default stands for type 5. Only AddressLength messages use this, and that problem needs a
// fixed data size, so data records and types above 5 never get here.
const char* TypeName(uint8_t type) {
    switch (type) {
        case RECORD_END_OF_FILE:
            return "an end-of-file record";
        case RECORD_SEGMENT_ADDRESS:
            return "an extended segment address record";
        case RECORD_LINEAR_ADDRESS:
            return "an extended linear address record";
        case RECORD_SEGMENT_START:
            return "a start segment address record";
        default:
            return "a start linear address record";
    }
}

// Takes numbers only, so a format may hold up to three 32-bit unsigned conversions and no %s;
// arguments the format does not use are ignored. Text beyond 199 characters is cut off.
std::string Format(const char* format, uint32_t a, uint32_t b = 0, uint32_t c = 0) {
    char text[200];
    std::snprintf(text, sizeof(text), format, a, b, c);
    return text;
}

}  // namespace

// The text handed out is a view into the reader's own, so it stays valid only as long as the
// characters the reader was built on.
bool CHexLineReader::Next(HexLine& line) {
    if (m_position >= m_text.size()) {
        return false;
    }
    const size_t end = m_text.find('\n', m_position);
    const size_t stop = end == std::string_view::npos ? m_text.size() : end;
    std::string_view text = m_text.substr(m_position, stop - m_position);
    // A CR is dropped only in front of an LF. On a last line without LF it stays part of the text,
    // and the record check then meets it as a character that is not a digit.
    if (end != std::string_view::npos && !text.empty() && text.back() == '\r') {
        text.remove_suffix(1);  // CR LF ends a line like LF
    }
    m_position = end == std::string_view::npos ? m_text.size() : end + 1;
    line.number = ++m_number;
    line.text = text;
    return true;
}

bool IsBlankLine(std::string_view line) {
    return line.find_first_not_of(" \t") == std::string_view::npos;
}

RecordCheck CheckRecordLine(std::string_view line, uint8_t* record) {
    RecordCheck check;
    if (line.empty() || line[0] != ':') {
        check.problem = LineProblem::NotARecord;
        return check;
    }
    // Must come before decoding: it bounds the writes to `record`. The longest line let through,
    // 994 characters, has 993 after the colon and so fills 496 bytes.
    if (line.size() > HEX_RECORD_LINE_MAX_CHARS) {
        check.problem = LineProblem::TooLong;
        return check;
    }
    const size_t digits = line.size() - 1;
    const size_t bytes = digits / 2;
    // One pass over the pairs: each digit checked, each byte decoded and summed; the last byte
    // is the checksum.
    const char* pairs = line.data() + 1;
    uint8_t sum = 0;
    int invalid = 0;  // negative once a pair held a character that is not a digit
    for (size_t i = 0; i < bytes; ++i) {
        const int value = HexPairValue(pairs + 2 * i);
        // A bad pair gives -1, whose sign bit survives every later OR, so one test after the loop
        // covers the whole line.
        invalid |= value;
        record[i] = static_cast<uint8_t>(value);
        sum = static_cast<uint8_t>(sum + value);
    }
    if (invalid < 0) {
        // Needs no bound, because a negative `invalid` guarantees a non-digit among the pairs.
        // Index 0 is the character after the colon, hence column 2.
        for (size_t column = 0;; ++column) {
            if (HexDigitValue(pairs[column]) < 0) {
                check.problem = LineProblem::NotHexDigit;
                check.column = static_cast<uint32_t>(column + 2);
                return check;
            }
        }
    }
    // The pair loop leaves an odd last character unseen, so it is tested here; a non-digit there
    // is reported in preference to the odd length.
    if (digits % 2 != 0) {
        check.problem =
            HexDigitValue(line.back()) < 0 ? LineProblem::NotHexDigit : LineProblem::OddDigits;
        check.column = static_cast<uint32_t>(line.size());
        return check;
    }
    // Keeps the reads of record[3] and record[bytes - 1] within what was decoded, and `bytes - 5`
    // from wrapping.
    if (bytes < 5) {
        check.problem = LineProblem::TooShort;
        check.held = static_cast<uint32_t>(bytes);
        return check;
    }
    // The sum of every byte but the checksum, and what the checksum must be to bring it to 0.
    const uint8_t last = record[bytes - 1];
    sum = static_cast<uint8_t>(sum - last);
    check.count = record[0];
    check.type = record[3];
    check.held = static_cast<uint32_t>(bytes - 5);
    check.checksum = last;
    // For ":00000001FF" the bytes sum to 0x100, which wraps to 0; taking off 0xFF leaves 1, and
    // 0x100 - 1 gives 0xFF, as written. A sum of 0 gives 0x100, which the cast turns into 0.
    check.expected = static_cast<uint8_t>(0x100 - sum);
    if (check.count != check.held) {
        check.problem = LineProblem::CountMismatch;
    } else if (check.checksum != check.expected) {
        check.problem = LineProblem::BadChecksum;
    } else if (check.type > RECORD_LINEAR_START) {
        check.problem = LineProblem::UnknownType;
    } else if (FixedDataBytes(check.type) >= 0 &&
               check.count != static_cast<uint32_t>(FixedDataBytes(check.type))) {
        check.problem = LineProblem::AddressLength;
    }
    return check;
}

std::string DescribeRecordProblem(uint32_t lineNumber, std::string_view line,
                                  const RecordCheck& check) {
    // `check` must come from this same `line`, as some messages look at the line again.
    switch (check.problem) {
        case LineProblem::None:
            return "";
        case LineProblem::NotARecord:
            if (IsBlankLine(line)) {
                // Nothing here looks past the line, so the caller has to know that records follow.
                return Format(
                    "line %u is blank, and records follow it: they would not be "
                    "programmed",
                    lineNumber);
            }
            return Format("line %u is not a hex record (it does not begin with ':')", lineNumber);
        case LineProblem::TooLong:
            return Format(
                "line %u has %u characters, more than the %u a programming request "
                "can carry",
                lineNumber, static_cast<uint32_t>(line.size()),
                static_cast<uint32_t>(HEX_RECORD_LINE_MAX_CHARS));
        case LineProblem::OddDigits:
            return Format("line %u has an odd number of hex digits", lineNumber);
        case LineProblem::NotHexDigit:
            return Format("line %u has a character that is not a hex digit at column %u",
                          lineNumber, check.column);
        case LineProblem::TooShort:
            return Format(
                "line %u is too short for a hex record (%u bytes; a record has at "
                "least 5)",
                lineNumber, check.held);
        case LineProblem::CountMismatch:
            return Format("line %u: its count byte says %u data bytes, the line holds %u",
                          lineNumber, check.count, check.held);
        case LineProblem::BadChecksum:
            return Format("line %u: the checksum is 0x%02X, the record's bytes call for 0x%02X",
                          lineNumber, check.checksum, check.expected);
        case LineProblem::UnknownType:
            return Format("line %u: record type %u is not an Intel HEX record type", lineNumber,
                          check.type);
        case LineProblem::AddressLength:
            return Format("line %u: ", lineNumber) + TypeName(check.type) +
                   Format(" must carry %u data bytes, it has %u",
                          static_cast<uint32_t>(FixedDataBytes(check.type)), check.count);
    }
    return "";
}
