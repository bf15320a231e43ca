#include "hex/file_format.h"

#include <cstdio>

#include "hex/flash_image.h"

namespace {

// Hex file addresses are physical: the program flash at 0x9D000000 is 0x1D000000 in the file.
constexpr uint32_t ADDRESS_BIT31 = 0x80000000;

// `path` as a shell word: quoted when it holds anything but the usual characters of a path.
std::string ShellWord(const std::string& path) {
    if (!path.empty() &&
        path.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                               "0123456789_./+-:@%,=") == std::string::npos) {
        return path;
    }
    std::string quoted = "'";
    for (const char c : path) {
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

// Where a conversion of `path` writes: the same name with .hex, or -intel.hex when it already
// ends in .hex.
std::string HexPathFor(const std::string& path) {
    const size_t slash = path.find_last_of("/\\");
    const size_t dot = path.rfind('.');
    const bool hasExtension =
        dot != std::string::npos && (slash == std::string::npos || dot > slash + 1);
    const std::string stem = hasExtension ? path.substr(0, dot) : path;
    const std::string out = stem + ".hex";
    return out == path ? stem + "-intel.hex" : out;
}

bool StartsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

bool IsHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// An S-record line: S, its type digit, then hex digits.
bool IsSRecord(std::string_view line) {
    if (line.size() < 4 || line[0] != 'S' || line[1] < '0' || line[1] > '9') {
        return false;
    }
    for (size_t i = 2; i < line.size() && line[i] != '\r' && line[i] != '\n'; ++i) {
        if (!IsHexDigit(line[i])) {
            return false;
        }
    }
    return true;
}

// Text holds no NUL and few bytes outside printable ASCII and white space.
bool LooksBinary(std::string_view head) {
    size_t odd = 0;
    for (const char c : head) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte == 0) {
            return true;
        }
        if ((byte < 0x20 && byte != '\n' && byte != '\r' && byte != '\t') || byte >= 0x7F) {
            ++odd;
        }
    }
    return odd * 10 > head.size();
}

}  // namespace

std::string DescribeForeignFormat(std::string_view head, const std::string& path) {
    head = head.substr(0, FOREIGN_FORMAT_HEAD_BYTES);
    // A file that begins as Intel HEX does is judged by its lines, damaged or not.
    if (StartsWith(head, ":")) {
        return "";
    }
    const std::string in = ShellWord(path);
    const std::string out = ShellWord(HexPathFor(path));
    if (StartsWith(head,
                   "\x7F"
                   "ELF")) {
        return "an ELF file (a linker's output), not Intel HEX: convert it with objcopy -O ihex " +
               in + " " + out;
    }
    if (StartsWith(head, "\xEF\xBB\xBF")) {
        return "Intel HEX behind a UTF-8 byte order mark, which no record may begin with: "
               "remove the mark with sed -i '1s/^\\xEF\\xBB\\xBF//' " +
               in;
    }
    if (StartsWith(head, "\xFF\xFE") || StartsWith(head, "\xFE\xFF")) {
        return "text saved as UTF-16, not the ASCII of Intel HEX: convert it with iconv -f "
               "UTF-16 -t ASCII " +
               in + " > " + out;
    }
    if (IsSRecord(head.substr(0, head.find('\n')))) {
        return "Motorola S-records, not Intel HEX: convert them with srec_cat " + in + " -o " +
               out + " -intel";
    }
    if (LooksBinary(head)) {
        char offset[16];
        std::snprintf(offset, sizeof(offset), "0x%08X",
                      static_cast<unsigned>(HEX_IMAGE_BASE & ~ADDRESS_BIT31));
        char base[16];
        std::snprintf(base, sizeof(base), "0x%08X", static_cast<unsigned>(HEX_IMAGE_BASE));
        return std::string("a binary image, not Intel HEX; if it begins at the program flash (") +
               base + "), convert it with srec_cat " + in + " -binary -offset " + offset + " -o " +
               out + " -intel";
    }
    return "";
}
