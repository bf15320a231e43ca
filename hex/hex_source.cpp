#include "hex/hex_source.h"

#include <array>
#include <utility>

char s_lineBuffer[HEX_LINE_BUFFER_SIZE];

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

CHexSource::~CHexSource() {
    Close();
}

void CHexSource::SetFileChooser(FileChooser chooser) {
    m_chooser = std::move(chooser);
}

std::optional<std::string> CHexSource::ChooseFile() const {
    if (!m_chooser) {
        return std::nullopt;
    }
    return m_chooser();
}

bool CHexSource::SelectFile() {
    const std::optional<std::string> chosen = ChooseFile();
    if (!chosen) {
        return false;  // cancelled: the file held so far stays open under its path
    }
    return OpenPath(*chosen);
}

bool CHexSource::OpenPath(const std::string& path) {
    m_path = path;
    Close();
    // Binary mode: the CR of a CR LF is dropped by ReadLine, so both line ends read alike.
    // "e" keeps the descriptor out of any child process.
    m_pFile = std::fopen(path.c_str(), "rbe");
    if (m_pFile == nullptr) {
        return false;  // errno still holds fopen's reason
    }
    // The progress range: every piece of up to 254 characters counts, colon or not.
    int32_t lines = 0;
    while (ReadLine(s_lineBuffer, HEX_IMAGE_LINE_LIMIT) > 0) {
        ++lines;
    }
    m_totalLines.store(lines, std::memory_order_relaxed);
    return true;
}

bool CHexSource::Rewind() {
    if (m_pFile == nullptr) {
        return false;
    }
    std::rewind(m_pFile);  // also clears the end-of-file state
    m_linesRead.store(0, std::memory_order_relaxed);
    return true;
}

uint16_t CHexSource::ReadRecord(uint8_t* destination, int32_t limit) {
    m_bLastLineTooLong = false;
    if (m_pFile == nullptr || std::feof(m_pFile)) {
        return 0;
    }
    if (limit > HEX_LINE_BUFFER_SIZE) {
        limit = HEX_LINE_BUFFER_SIZE;
    }
    if (limit < 2) {
        return 0;
    }
    const int32_t stored = ReadLine(s_lineBuffer, limit);
    if (stored == 0) {
        return 0;
    }
    // ReadLine peeks one character after a full buffer, so the end-of-file state tells a line
    // that merely filled the buffer apart from one that goes on.
    m_bLastLineTooLong =
        stored == limit - 1 && s_lineBuffer[stored - 1] != '\n' && !std::feof(m_pFile);
    if (s_lineBuffer[0] != ':') {
        return 0;
    }
    // After the colon at most limit - 2 characters remain, so the pairs always fit.
    const uint32_t capacity = static_cast<uint32_t>(limit - 2) / 2;
    uint32_t count = HexToBytes(s_lineBuffer + 1, destination, capacity);
    if (count > capacity) {
        count = capacity;
    }
    m_linesRead.fetch_add(1, std::memory_order_relaxed);
    return static_cast<uint16_t>(count);
}

void CHexSource::Close() {
    if (m_pFile != nullptr) {
        std::fclose(m_pFile);
        m_pFile = nullptr;
    }
}

int32_t CHexSource::ReadLine(char* buffer, int32_t limit) {
    int32_t stored = 0;
    std::FILE* file = m_pFile;
    if (file == nullptr || limit < 1) {
        return 0;
    }
    while (stored < limit - 1) {
        int c = getc_unlocked(file);
        if (c == EOF) {
            break;
        }
        if (c == '\r') {
            // A CR directly before an LF is part of the line end and is dropped; a lone CR stays.
            const int next = getc_unlocked(file);
            if (next == '\n') {
                c = '\n';
            } else if (next != EOF) {
                ungetc(next, file);
            }
        }
        buffer[stored++] = static_cast<char>(c);
        if (c == '\n') {
            break;
        }
    }
    if (stored == limit - 1 && stored > 0 && buffer[stored - 1] != '\n') {
        // Look one character ahead so that a line filling the buffer exactly up to the end of
        // the file leaves the end-of-file state set.
        const int next = getc_unlocked(file);
        if (next != EOF) {
            ungetc(next, file);
        }
    }
    buffer[stored] = '\0';
    return stored;
}
