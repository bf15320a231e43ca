/*
 * Turns the figures of a programming run into one line of text, for a terminal of limited width or
 * for a log. Both public functions build the same set of finished strings and differ in how they
 * choose and join them. The terminal line is picked from a fixed list of ever shorter selections,
 * while the log line has no width to respect. Nothing is kept between calls, so a line depends on
 * its arguments alone.
 */
#include "cli/progress_format.h"

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

constexpr int BAR_WIDTH = 20;
// A rate needs a little time behind it to mean anything.
constexpr double RATE_AFTER_S = 0.2;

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

// The parts of a progress report, most needed first.
struct Parts {
    std::string bar;
    std::string records;
    std::string bytes;
    std::string rate;  // "" before there is one
    std::string left;  // "" before there is a rate
    unsigned percent = 0;
};

Parts MakeParts(const ProgressFigures& f) {
    Parts parts;
    const uint32_t shown = std::min(f.records, f.total);
    // Widened to 64 bits first, since shown * 100 overflows 32 bits from about 43 million records
    // on. The division cuts off, so 385 of 386 gives 99 and 100 means that all records are sent.
    parts.percent = f.total == 0 ? 0 : static_cast<unsigned>(uint64_t{shown} * 100 / f.total);
    const int filled = f.total == 0 ? 0 : static_cast<int>(uint64_t{shown} * BAR_WIDTH / f.total);
    parts.bar = "[" + std::string(static_cast<size_t>(filled), '#') +
                std::string(static_cast<size_t>(BAR_WIDTH - filled), '.') + "]";
    parts.records = std::to_string(shown) + "/" + std::to_string(f.total) + " records";
    parts.bytes = FormatBytes(static_cast<double>(f.bytes));
    if (f.seconds > RATE_AFTER_S && shown > 0) {
        parts.rate = FormatBytes(static_cast<double>(f.bytes) / f.seconds) + "/s";
        // Assumes that the remaining records take as long each as those sent: 193 of 386 in 1.4 s
        // leaves 1.4 s, rounded to 1 and shown as 0:01.
        const double left = (f.total - shown) * f.seconds / shown;
        const unsigned whole = static_cast<unsigned>(left + 0.5);
        char text[32];
        std::snprintf(text, sizeof(text), "%u:%02u left", whole / 60, whole % 60);
        parts.left = text;
    }
    return parts;
}

std::string Join(const std::vector<std::string>& pieces, const char* separator) {
    std::string line;
    for (const std::string& piece : pieces) {
        // A missing rate would otherwise leave two separators in a row.
        if (piece.empty()) {
            continue;
        }
        line += (line.empty() ? "" : separator) + piece;
    }
    return line;
}

}  // namespace

std::string FormatProgress(const ProgressFigures& figures, size_t width) {
    const Parts p = MakeParts(figures);
    const std::string percent = std::to_string(p.percent) + "%";
    // From the fullest line to the barest, the first that fits.
    const std::vector<std::vector<std::string>> choices = {
        {p.bar, p.records, p.bytes, p.rate, p.left},
        {p.records, p.bytes, p.rate, p.left},
        {percent, p.records, p.left},
        {percent, p.left},
        {percent},
    };
    std::string line;
    for (const auto& choice : choices) {
        line = Join(choice, "  ");
        if (width == 0 || line.size() <= width) {
            return line;
        }
    }
    // Reached when even the percentage is too wide: width 2 cuts "50%" to "50".
    return line.substr(0, width);
}

std::string FormatPlainProgress(const ProgressFigures& figures) {
    const Parts p = MakeParts(figures);
    return "Programming: " + std::to_string(p.percent) + "% (" +
           Join({p.records, p.bytes, p.rate, p.left}, ", ") + ")";
}
