#include "cli/progress_format.h"

#include <algorithm>
#include <cstdio>

namespace {

constexpr int BAR_WIDTH = 20;

std::string FormatBytes(double bytes) {
    char text[32];
    if (bytes < 1024) {
        std::snprintf(text, sizeof(text), "%.0f B", bytes);
    } else if (bytes < 1024 * 1024) {
        std::snprintf(text, sizeof(text), "%.1f KiB", bytes / 1024);
    } else {
        std::snprintf(text, sizeof(text), "%.2f MiB", bytes / (1024 * 1024));
    }
    return text;
}

}  // namespace

std::string FormatProgress(uint32_t records, uint32_t lines, uint64_t bytes, double seconds) {
    const uint32_t shown = std::min(records, lines);
    const int filled = lines == 0 ? 0 : static_cast<int>(uint64_t{shown} * BAR_WIDTH / lines);
    std::string line(1, '[');
    line.append(static_cast<size_t>(filled), '#');
    line.append(static_cast<size_t>(BAR_WIDTH - filled), '.');
    line += ']';
    char text[96];
    std::snprintf(text, sizeof(text), " %u/%u records  ", shown, lines);
    line += text;
    line += FormatBytes(static_cast<double>(bytes));
    if (seconds > 0.2 && shown > 0) {
        line += "  ";
        line += FormatBytes(static_cast<double>(bytes) / seconds);
        line += "/s";
        const double left = (lines - shown) * seconds / shown;
        const unsigned whole = static_cast<unsigned>(left + 0.5);
        std::snprintf(text, sizeof(text), "  %u:%02u left", whole / 60, whole % 60);
        line += text;
    }
    return line;
}
