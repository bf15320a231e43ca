// The words of a programming run's progress, which every face shows as they are: the table's
// texts are written out by hand, not computed by the code under test.
#include <gtest/gtest.h>

#include "controller/progress_words.h"

namespace {

constexpr uint64_t KIB = 1024;

// Only these three members are set, by name, so the argument order is always bytes done, bytes in
// total, then seconds elapsed.
ProgressFigures Figures(uint64_t done, uint64_t total, double seconds) {
    ProgressFigures figures;
    figures.imageBytes = done;
    figures.imageTotal = total;
    figures.seconds = seconds;
    return figures;
}

TEST(ProgressWords, StatusLineAndTerminalLineInTheImagesBytes) {
    struct Row {
        const char* name;
        ProgressFigures figures;
        unsigned percent;
        const char* text;
        const char* bar;
    };
    // First row: 262144 bytes in 40 s is 6553.6 B/s, shown as 6.4 KiB/s, and the other 262144
    // bytes need 40 s more. For 600 of 500 bytes, the percent and the shown count are capped,
    // while the rate still uses all 600. For 999 of 1000, 99.9% is cut to 99, which fills 19 of
    // the 20 bar cells, and the last byte at 100 B/s takes 0.01 s, shown as 0:00.
    const Row rows[] = {
        {"half of 512 KiB in 40 s: as long again to go", Figures(256 * KIB, 512 * KIB, 40.0), 50,
         "Programming: 50% of 512.0 KiB, 6.4 KiB/s, 0:40 left",
         "[##########..........]  50%  256.0/512.0 KiB  6.4 KiB/s  0:40 left"},
        {"nothing acknowledged yet: no rate, no time left", Figures(0, 512 * KIB, 0.1), 0,
         "Programming: 0% of 512.0 KiB", "[....................]  0%  0.0/512.0 KiB"},
        {"too early for a rate", Figures(4 * KIB, 512 * KIB, 0.1), 0,
         "Programming: 0% of 512.0 KiB", "[....................]  0%  4.0/512.0 KiB"},
        {"an empty image divides by nothing", Figures(0, 0, 5.0), 0, "Programming: 0% of 0 B",
         "[....................]  0%  0/0 B"},
        {"more than the image (a count one batch ahead) stays at 100%, no time left",
         Figures(600, 500, 1.0), 100, "Programming: 100% of 500 B, 600 B/s",
         "[####################]  100%  500/500 B  600 B/s"},
        {"mebibytes", Figures(1024 * KIB, 2048 * KIB, 100.0), 50,
         "Programming: 50% of 2.00 MiB, 10.2 KiB/s, 1:40 left",
         "[##########..........]  50%  1.00/2.00 MiB  10.2 KiB/s  1:40 left"},
        {"a percent is never rounded up to done", Figures(999, 1000, 9.99), 99,
         "Programming: 99% of 1000 B, 100 B/s, 0:00 left",
         "[###################.]  99%  999/1000 B  100 B/s  0:00 left"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.figures.Percent(), row.percent);
        EXPECT_EQ(ProgressText(row.figures), row.text);
        // Width 0 means no limit, so the line keeps its bar and all its parts.
        EXPECT_EQ(ProgressBarLine(row.figures, 0), row.bar);
    }
}

// A narrow terminal gets a shorter line rather than a wrapped one.
TEST(ProgressWords, TerminalLineFitsTheWidth) {
    const ProgressFigures figures = Figures(256 * KIB, 512 * KIB, 40.0);
    const std::string full = ProgressBarLine(figures, 0);
    // The full line is 66 characters long, so 66 just fits and 65 is the first width that forces a
    // shorter form. Width 3 leaves room for "50%" alone.
    for (size_t width : {size_t{80}, size_t{66}, size_t{65}, size_t{31}, size_t{12}, size_t{3}}) {
        const std::string line = ProgressBarLine(figures, width);
        EXPECT_LE(line.size(), width) << line;
        EXPECT_FALSE(line.empty());
        EXPECT_EQ(line == full, full.size() <= width) << width;
    }
    // Parts go in a fixed order as the width shrinks: first the bar (66 to 42 characters), then
    // the rate (42 to 31), then the byte counts (31 to 14). Widths 42 and 31 are exact fits; 30 is
    // one too few.
    EXPECT_EQ(ProgressBarLine(figures, 42), "50%  256.0/512.0 KiB  6.4 KiB/s  0:40 left");
    EXPECT_EQ(ProgressBarLine(figures, 31), "50%  256.0/512.0 KiB  0:40 left");
    EXPECT_EQ(ProgressBarLine(figures, 30), "50%  0:40 left");
}

TEST(ProgressWords, TheLastingLineOfAVerifiedRun) {
    // 524288 bytes in 79.2 s is about 6620 B/s, or 6.46 KiB/s, rounded to 6.5. The CRC is padded
    // to four hex digits, as 0x00A5 below shows.
    EXPECT_EQ(ProgrammedText(Figures(512 * KIB, 512 * KIB, 79.2), 0x3835),
              "Programmed 512.0 KiB in 79.2 s (6.5 KiB/s), verified CRC 0x3835");
    // Too short a run for a rate.
    EXPECT_EQ(ProgrammedText(Figures(300, 300, 0.1), 0x00A5),
              "Programmed 300 B in 0.1 s, verified CRC 0x00A5");
}

}  // namespace
