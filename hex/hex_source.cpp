#include "hex/hex_source.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "hex/hex_digits.h"
#include "hex/hex_lines.h"

namespace {

// A pair is read as a number of at most two digits: the number ends at the first character that
// is not a digit, so "A\n" gives 0x0A. A pair that does not start with a digit holds no number
// and gives 0; it still counts as one byte.
uint8_t PairValue(char first, char second) {
    const int high = HexDigitValue(first);
    if (high < 0) {
        return 0;
    }
    const int low = HexDigitValue(second);
    if (low < 0) {
        return static_cast<uint8_t>(high);
    }
    return static_cast<uint8_t>(high * 16 + low);
}

}  // namespace

namespace {

// HexToBytes over at most `length` characters: a NUL ends the text as the terminator would.
uint32_t DecodePairs(const char* text, size_t length, uint8_t* destination, uint32_t capacity) {
    uint32_t pairs = 0;
    for (size_t at = 0; at + 2 <= length; at += 2, ++pairs) {
        if (text[at] == '\0' || text[at + 1] == '\0') {
            break;
        }
        if (pairs < capacity) {
            destination[pairs] = PairValue(text[at], text[at + 1]);
        }
    }
    return pairs;
}

}  // namespace

uint32_t HexToBytes(const char* text, uint8_t* destination, uint32_t capacity) {
    return DecodePairs(text, std::strlen(text), destination, capacity);
}

void CHexSource::Attach(std::shared_ptr<const HexSnapshot> snapshot, int32_t recordLines) {
    m_pFile = std::move(snapshot);
    int32_t records = recordLines >= 0 ? recordLines : 0;
    if (m_pFile && recordLines < 0) {
        CHexLineReader lines(m_pFile->text);
        for (HexLine line; lines.Next(line);) {
            records += !line.text.empty() && line.text[0] == ':';
        }
    }
    m_totalLines.store(records, std::memory_order_relaxed);
    Rewind();
}

std::string CHexSource::Path() const {
    return m_pFile ? m_pFile->path : std::string();
}

bool CHexSource::Rewind() {
    m_position = 0;
    m_bLastLineTooLong = false;
    m_linesRead.store(0, std::memory_order_relaxed);
    return m_pFile != nullptr;
}

uint16_t CHexSource::ReadRecord(uint8_t* destination, int32_t limit) {
    m_bLastLineTooLong = false;
    if (m_pFile == nullptr || limit < 2) {
        return 0;
    }
    if (limit > HEX_LINE_BUFFER_SIZE) {
        limit = HEX_LINE_BUFFER_SIZE;
    }
    const std::string_view text = m_pFile->text;
    if (m_position >= text.size()) {
        return 0;
    }
    // The common case, a whole line within the limit, is decoded where it stands: its
    // characters after the colon and the line end, which (CR or LF alike) ends a pair as any
    // non-digit does.
    const char* begin = text.data() + m_position;
    const size_t remaining = text.size() - m_position;
    const size_t window = std::min(remaining, static_cast<size_t>(limit));
    const char* lineFeed = static_cast<const char*>(std::memchr(begin, '\n', window));
    const size_t end = lineFeed != nullptr ? static_cast<size_t>(lineFeed - begin) : remaining;
    const bool crLf = lineFeed != nullptr && end > 0 && begin[end - 1] == '\r';
    const size_t characters = crLf ? end - 1 : end;  // before the line end
    const size_t stored = characters + (lineFeed != nullptr ? 1 : 0);
    if ((lineFeed != nullptr || remaining < window + 1) && stored <= size_t(limit - 1)) {
        m_position += end + (lineFeed != nullptr ? 1 : 0);
        if (begin[0] != ':') {
            return 0;
        }
        const uint32_t capacity = static_cast<uint32_t>(limit - 2) / 2;
        const uint32_t count =
            std::min(DecodePairs(begin + 1, stored - 1, destination, capacity), capacity);
        m_linesRead.fetch_add(1, std::memory_order_relaxed);
        return static_cast<uint16_t>(count);
    }
    // A line longer than the limit arrives in pieces of limit - 1 characters.
    char line[HEX_LINE_BUFFER_SIZE];
    int32_t piece = 0;
    while (piece < limit - 1 && m_position < text.size()) {
        char c = text[m_position++];
        if (c == '\r' && m_position < text.size() && text[m_position] == '\n') {
            c = '\n';
            ++m_position;
        }
        line[piece++] = c;
        if (c == '\n') {
            break;
        }
    }
    line[piece] = '\0';
    m_bLastLineTooLong = piece == limit - 1 && line[piece - 1] != '\n' && m_position < text.size();
    if (line[0] != ':') {
        return 0;
    }
    // After the colon at most limit - 2 characters remain, so the pairs always fit.
    const uint32_t capacity = static_cast<uint32_t>(limit - 2) / 2;
    uint32_t count = HexToBytes(line + 1, destination, capacity);
    if (count > capacity) {
        count = capacity;
    }
    m_linesRead.fetch_add(1, std::memory_order_relaxed);
    return static_cast<uint16_t>(count);
}

namespace {

// The image pass reads each line as the programming pass sends it (lines of up to 994
// characters), so a file is imaged exactly as it is programmed.
constexpr int32_t IMAGE_PASS_LINE_LIMIT = 995;
// Holds every pair of such a line: (995 - 2) / 2 = 496 bytes.
constexpr uint32_t IMAGE_RECORD_BUFFER_SIZE = 512;

}  // namespace

FlashImageSummary CHexSource::BuildFlashImage(CFlashImage& image) {
    CFlashImageBuilder builder(image);
    if (!Rewind()) {
        return builder.Finish();
    }
    uint8_t record[IMAGE_RECORD_BUFFER_SIZE];
    // The pass takes what a programming pass takes: every record up to the first line that is
    // not one.
    while (const uint16_t count = ReadRecord(record, IMAGE_PASS_LINE_LIMIT)) {
        builder.Apply(record, count);
    }
    return builder.Finish();
}
