#include "hex/hex_source.h"

#include <array>
#include <string_view>

#include "hex/hex_lines.h"

namespace {

// Value of every character as a hexadecimal digit, -1 for the others: one look-up per character
// on the path that decodes every record of every pass.
constexpr std::array<int8_t, 256> MakeDigitTable() {
    std::array<int8_t, 256> table{};
    for (int c = 0; c < 256; ++c) {
        table[c] = c >= '0' && c <= '9'   ? static_cast<int8_t>(c - '0')
                   : c >= 'A' && c <= 'F' ? static_cast<int8_t>(c - 'A' + 10)
                   : c >= 'a' && c <= 'f' ? static_cast<int8_t>(c - 'a' + 10)
                                          : int8_t{-1};
    }
    return table;
}
constexpr std::array<int8_t, 256> kDigitValues = MakeDigitTable();

int DigitValue(char c) {
    return kDigitValues[static_cast<unsigned char>(c)];
}

// A pair is read as a number of at most two digits: the number ends at the first character that
// is not a digit, so "A\n" gives 0x0A. A pair that does not start with a digit holds no number
// and gives 0; it still counts as one byte.
uint8_t PairValue(char first, char second) {
    const int high = DigitValue(first);
    if (high < 0) {
        return 0;
    }
    const int low = DigitValue(second);
    if (low < 0) {
        return static_cast<uint8_t>(high);
    }
    return static_cast<uint8_t>(high * 16 + low);
}

}  // namespace

uint32_t HexToBytes(const char* text, uint8_t* destination, uint32_t capacity) {
    uint32_t pairs = 0;
    for (const char* p = text; p[0] != '\0' && p[1] != '\0'; p += 2) {
        if (pairs < capacity) {
            destination[pairs] = PairValue(p[0], p[1]);
        }
        ++pairs;
    }
    return pairs;
}

void CHexSource::Attach(std::shared_ptr<const HexSnapshot> snapshot) {
    m_pFile = std::move(snapshot);
    int32_t records = 0;
    if (m_pFile) {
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
    // One line of at most limit - 1 characters; the CR of a CR LF is dropped, a lone CR stays.
    char line[HEX_LINE_BUFFER_SIZE];
    int32_t stored = 0;
    while (stored < limit - 1 && m_position < text.size()) {
        char c = text[m_position++];
        if (c == '\r' && m_position < text.size() && text[m_position] == '\n') {
            c = '\n';
            ++m_position;
        }
        line[stored++] = c;
        if (c == '\n') {
            break;
        }
    }
    line[stored] = '\0';
    m_bLastLineTooLong =
        stored == limit - 1 && line[stored - 1] != '\n' && m_position < text.size();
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
