#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/hex_builder.h"

// Helpers shared by the hex tests: record lines with good checksums and files in a private
// temporary folder that is removed with the object.

// One Intel HEX record line (colon, upper-case pairs, checksum) without line end.
inline std::string RecordLine(uint8_t type, uint16_t offset, const std::vector<uint8_t>& data) {
    std::string line = HexRecordLine(type, offset, data);
    line.pop_back();
    return line;
}

inline std::string DataLine(uint16_t offset, const std::vector<uint8_t>& data) {
    return RecordLine(0, offset, data);
}

inline std::string LinearLine(uint16_t upper) {
    return RecordLine(4, 0, {static_cast<uint8_t>(upper >> 8), static_cast<uint8_t>(upper)});
}

inline std::string EndOfFileLine() {
    return ":00000001FF";
}

// `count` bytes counting up from `first`.
inline std::vector<uint8_t> Ramp(size_t count, uint8_t first = 0) {
    std::vector<uint8_t> bytes(count);
    for (size_t i = 0; i < count; ++i) {
        bytes[i] = static_cast<uint8_t>(first + i);
    }
    return bytes;
}

class TempFolder {
  public:
    TempFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "velkor_hex_XXXXXX");
        if (mkdtemp(pattern.data()) != nullptr) {
            m_path = pattern;
        }
    }
    ~TempFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    // Writes `content` byte for byte and returns the file's path.
    std::string Write(const std::string& name, const std::string& content) const {
        const std::string path = (m_path / name).string();
        std::FILE* file = std::fopen(path.c_str(), "wb");
        if (file != nullptr) {
            std::fwrite(content.data(), 1, content.size(), file);
            std::fclose(file);
        }
        return path;
    }

    // Joins `lines`, each followed by `lineEnd`.
    std::string WriteLines(const std::string& name, const std::vector<std::string>& lines,
                           const std::string& lineEnd = "\n") const {
        std::string content;
        for (const std::string& line : lines) {
            content += line + lineEnd;
        }
        return Write(name, content);
    }

    const std::filesystem::path& Path() const { return m_path; }

  private:
    std::filesystem::path m_path;
};
