// The station's words and the records' formats, apart from any device.
#include <gtest/gtest.h>

#include "cli/records_command.h"
#include "cli/station_slots.h"
#include "cli/station_view.h"

namespace {

// One slot serves all the rows, so each row sets every field the wording depends on; a value left
// from the row before would otherwise decide the text.
TEST(StationWords, EachStateAndTheTally) {
    SlotStatus slot;
    slot.number = 1;
    slot.device = "/dev/ttyACM0";
    struct Case {
        SlotState state;
        int percent;
        bool enter;
        const char* text;
    };
    // A percent of -1 stands for no figure: "updating" appears bare, while 45 gives "updating
    // 45%". The enter flag changes the wording of both Waiting and Passed.
    const Case cases[] = {
        {SlotState::Waiting, -1, false, "waiting"},
        {SlotState::Waiting, -1, true, "waiting for Enter"},
        {SlotState::Updating, -1, false, "updating"},
        {SlotState::Updating, 45, false, "updating 45%"},
        {SlotState::Passed, -1, false, "passed, remove the unit"},
        {SlotState::Passed, -1, true, "passed, press Enter for the next unit"},
        {SlotState::Failed, -1, false, "FAILED: no response; remove the unit"},
        {SlotState::Skipped, -1, false, "skipped: no response; remove the unit"},
    };
    for (const Case& test : cases) {
        slot.state = test.state;
        slot.percent = test.percent;
        slot.nextByEnter = test.enter;
        // Set on every row, so the waiting, updating and passed rows also prove that a reason is
        // left out where it does not belong.
        slot.reason = "no response";
        EXPECT_EQ(SlotStateText(slot), test.text);
    }
    // The numbers are units, passed, failed and skipped, in that order. A skipped count of zero is
    // left out, but a failed count of zero is still printed.
    EXPECT_EQ(TallyText({3, 1, 2, 0}), "3 units: 1 passed, 2 failed");
    EXPECT_EQ(TallyText({1, 1, 0, 0}), "1 unit: 1 passed, 0 failed");
    EXPECT_EQ(TallyText({4, 1, 2, 1}), "4 units: 1 passed, 2 failed, 1 skipped");
}

TEST(StationWords, TableLinesNeverWrap) {
    SlotStatus slot;
    slot.number = 12;
    slot.device = "/dev/serial/by-path/pci-0000:00:14.0-usb-0:2:1.0";
    slot.state = SlotState::Failed;
    slot.reason = std::string(200, 'x');
    // The 200-character reason alone is wider than the 80 columns given, so the row fits only if
    // it is cut.
    const std::vector<std::string> lines = StationTableLines({slot}, {1, 0, 1, 0}, 80);
    ASSERT_EQ(lines.size(), 3u);
    for (const std::string& line : lines) {
        EXPECT_LE(line.size(), 79u) << line;
    }
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test. The number is padded to six columns, and the path keeps its beginning.
    EXPECT_EQ(lines[1].rfind("12    /dev/serial/by-path/", 0), 0u) << lines[1];
    EXPECT_EQ(lines[2], "1 unit: 0 passed, 1 failed");
}

TEST(RecordsFormats, SinceTexts) {
    struct Case {
        const char* given;
        const char* since;  // nullptr: refused
    };
    // Accepted texts come out with a T between date and time and without a trailing Z. A one-digit
    // day, an hour without minutes and a numeric offset are refused.
    const Case cases[] = {
        {"2026-12-16", "2026-12-16"},
        {"2026-12-16T10:00", "2026-12-16T10:00"},
        {"2026-12-16 10:00:30", "2026-12-16T10:00:30"},
        {"2026-12-16T10:00:30Z", "2026-12-16T10:00:30"},
        {"yesterday", nullptr},
        {"2026-12-1", nullptr},
        {"2026-12-16T10", nullptr},
        {"2026-12-16T10:00:30+01:00", nullptr},
    };
    for (const Case& test : cases) {
        std::string since;
        EXPECT_EQ(NormalizeSince(test.given, since), test.since != nullptr) << test.given;
        // The output text is checked only for accepted input; what a refusal leaves in it is not
        // fixed here.
        if (test.since != nullptr) {
            EXPECT_EQ(since, test.since);
        }
    }
}

TEST(RecordsFormats, CsvQuotesWhatNeedsIt) {
    UnitRecord unit;
    unit.id = 7;
    unit.start.slot = 2;
    unit.start.port = "/dev/ttyACM1";
    unit.start.imageStart = 0x9D000000;
    unit.start.imageCrc = 0x3835;
    UnitEnd end;
    end.outcome = "verify-failed";
    end.exitCode = 3;
    // A comma, quotes and a line break in one field: it must be wrapped in quotes, with inner
    // quotes doubled and the bare newline kept.
    end.message = "CRC 0x1234, not \"0x3835\"\nsecond line";
    unit.end = end;
    const std::string csv = RecordsCsv({unit});
    // Finding the id right after a line end shows that another line comes before the record.
    EXPECT_NE(csv.find("\r\n7,"), std::string::npos) << csv;
    EXPECT_NE(csv.find(",\"CRC 0x1234, not \"\"0x3835\"\"\nsecond line\","), std::string::npos)
        << csv;
    EXPECT_NE(csv.find(",0x9D000000,"), std::string::npos) << csv;
    EXPECT_EQ(csv.substr(csv.size() - 2), "\r\n");
}

TEST(RecordsFormats, YieldCountsPassedOfJudged) {
    const std::vector<FileYield> files = SummarizeOutcomes({{"/a.hex", "aa", "success", 8},
                                                            {"/a.hex", "aa", "verify-failed", 1},
                                                            {"/a.hex", "aa", "no-response", 1},
                                                            {"/a.hex", "aa", "interrupted", 2},
                                                            {"/a.hex", "aa", "up-to-date", 3},
                                                            {"/b.hex", "bb", "running", 1}});
    ASSERT_EQ(files.size(), 2u);
    // Rows with the same file and second field are added together: 8 + 1 + 1 + 2 + 3 = 15.
    EXPECT_EQ(files[0].units, 15);
    EXPECT_EQ(files[0].passed, 8);
    EXPECT_EQ(files[0].failed, 2);
    EXPECT_EQ(files[0].interrupted, 2);
    EXPECT_EQ(files[0].skipped, 3);
    // Interrupted and up-to-date units are not judged, so the yield is 8 / (8 + 2), not 8 / 15.
    EXPECT_DOUBLE_EQ(files[0].Yield(), 0.8);
    EXPECT_LT(files[1].Yield(), 0);  // nothing judged yet
}

}  // namespace
