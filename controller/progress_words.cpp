/*
 * Turns a run's byte counts and elapsed seconds into display text, keeping no state between calls.
 * MakeParts works out the pieces, and ProgressText and ProgressBarLine choose among them; an empty
 * piece means there is nothing to show, and Join leaves it out together with its separator.
 * ProgrammedText builds its own sentence but shares the rate test and the byte format, so the
 * closing line agrees with the progress lines before it.
 */
#include "controller/progress_words.h"

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

constexpr int BAR_WIDTH = 20;
// A rate needs a little time behind it to mean anything.
constexpr double RATE_AFTER_S = 0.2;

// `format` must take exactly one double; a result longer than 31 characters is cut to fit the
// buffer.
std::string Printf(const char* format, double value) {
    char text[32];
    std::snprintf(text, sizeof(text), format, value);
    return text;
}

// The parts of a progress report, most needed first.
struct Parts {
    unsigned percent = 0;
    std::string percentText;  // "43%"
    std::string bar;          // "[########............]"
    std::string of;           // "220.2/512.0 KiB"
    std::string total;        // "512.0 KiB"
    std::string rate;         // "6.5 KiB/s", "" before there is one
    std::string left;         // "0:45 left", "" before there is a rate, and at 100%
};

// Both conditions also guard divisions: Rate divides by `seconds`, and the time left in MakeParts
// divides by `imageBytes`. Test this before either.
bool HasRate(const ProgressFigures& f) {
    return f.seconds > RATE_AFTER_S && f.imageBytes > 0;
}

std::string Rate(const ProgressFigures& f) {
    return FormatBytes(static_cast<double>(f.imageBytes) / f.seconds) + "/s";
}

// "220.2/512.0 KiB": both in the unit of the total.
std::string BytesOf(uint64_t done, uint64_t total) {
    const double t = static_cast<double>(total);
    const double d = static_cast<double>(std::min(done, total));
    if (total < 1024) {
        return Printf("%.0f", d) + "/" + FormatBytes(t);
    }
    // The same limits as in FormatBytes, so the unit it prints after the total holds for both
    // numbers; change them together. 225484 of 524288 bytes gives "220.2/512.0 KiB".
    const double unit = total < 1024 * 1024 ? 1024.0 : 1024.0 * 1024.0;
    const char* format = total < 1024 * 1024 ? "%.1f" : "%.2f";
    return Printf(format, d / unit) + "/" + FormatBytes(t);
}

Parts MakeParts(const ProgressFigures& f) {
    Parts parts;
    parts.percent = f.Percent();
    parts.percentText = std::to_string(parts.percent) + "%";
    // Percent() stops at 100, so this stays within 0 to BAR_WIDTH and the count of dots below
    // cannot go negative, which the cast to size_t would turn into a huge length. 43% fills 43 *
    // 20 / 100 = 8 cells.
    const int filled = static_cast<int>(parts.percent * BAR_WIDTH / 100);
    parts.bar = "[" + std::string(static_cast<size_t>(filled), '#') +
                std::string(static_cast<size_t>(BAR_WIDTH - filled), '.') + "]";
    parts.of = BytesOf(f.imageBytes, f.imageTotal);
    parts.total = FormatBytes(static_cast<double>(f.imageTotal));
    if (HasRate(f)) {
        parts.rate = Rate(f);
        // Besides dropping the time left at the end, this keeps the unsigned subtraction below
        // from wrapping round.
        if (f.imageBytes < f.imageTotal) {
            // Assumes the average speed so far holds: 225484 of 524288 bytes after 34 s leaves
            // 298804 * 34 / 225484, about 45 s, shown as "0:45 left".
            const double left = static_cast<double>(f.imageTotal - f.imageBytes) * f.seconds /
                                static_cast<double>(f.imageBytes);
            const unsigned whole = static_cast<unsigned>(left + 0.5);
            char text[32];
            std::snprintf(text, sizeof(text), "%u:%02u left", whole / 60, whole % 60);
            parts.left = text;
        }
    }
    return parts;
}

std::string Join(const std::vector<std::string>& pieces, const char* separator) {
    std::string line;
    for (const std::string& piece : pieces) {
        if (piece.empty()) {
            continue;
        }
        line += (line.empty() ? "" : separator) + piece;
    }
    return line;
}

}  // namespace

unsigned ProgressFigures::Percent() const {
    if (imageTotal == 0) {
        return 0;
    }
    // Rounds down, so 100 appears only once every byte is counted: 524287 of 524288 is still 99.
    return static_cast<unsigned>(std::min(imageBytes, imageTotal) * 100 / imageTotal);
}

std::string FormatBytes(double bytes) {
    if (bytes < 1024) {
        return Printf("%.0f B", bytes);
    }
    if (bytes < 1024 * 1024) {
        return Printf("%.1f KiB", bytes / 1024);
    }
    return Printf("%.2f MiB", bytes / (1024 * 1024));
}

std::string ProgressText(const ProgressFigures& figures) {
    const Parts p = MakeParts(figures);
    return "Programming: " + p.percentText + " of " + p.total +
           (p.rate.empty() ? "" : ", " + Join({p.rate, p.left}, ", "));
}

std::string ProgressBarLine(const ProgressFigures& figures, size_t width) {
    const Parts p = MakeParts(figures);
    // From the fullest line to the barest, the first that fits.
    const std::vector<std::vector<std::string>> choices = {
        {p.bar, p.percentText, p.of, p.rate, p.left},
        {p.percentText, p.of, p.rate, p.left},
        {p.percentText, p.of, p.left},
        {p.percentText, p.left},
        {p.percentText},
    };
    std::string line;
    for (const auto& choice : choices) {
        // The sample line in the header takes 66 columns, 42 without the bar and 31 without the
        // rate too, so a width of 50 gets the second choice.
        line = Join(choice, "  ");
        if (width == 0 || line.size() <= width) {
            return line;
        }
    }
    // Reached when even the percentage is too wide, for example "100%" in three columns.
    return line.substr(0, width);
}

std::string ProgrammedText(const ProgressFigures& figures, uint16_t crc) {
    char text[96];
    std::snprintf(text, sizeof(text), " in %.1f s", figures.seconds);
    std::string line = "Programmed " + FormatBytes(static_cast<double>(figures.imageBytes)) + text;
    if (HasRate(figures)) {
        line += " (" + Rate(figures) + ")";
    }
    // Reuses the buffer; the time written there earlier is already copied into `line`.
    std::snprintf(text, sizeof(text), ", verified CRC 0x%04X", crc);
    return line + text;
}
