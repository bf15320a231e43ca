// The verdict on a hex file: every line judged before any request, refused files named by
// their line, usable files with their plan and warnings.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "link/firmware_file.h"
#include "tests/support/firmware.h"
#include "tests/support/hex_builder.h"

namespace {

// The sample-like file the cases below damage: an address record, 30 data records of 16 bytes,
// the end-of-file record. Line numbers count from 1.
const std::string GOOD = MakeHexFile(30, 16);

// Cuts at each line feed and drops it. A final line break adds no empty entry, while an empty line
// in the middle stays as an empty string, so index n - 1 holds line n.
std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        const size_t end = text.find('\n', at);
        // Without a further line feed `end` is npos, and `end - at` is then a huge count that
        // substr clamps to the rest of the text.
        lines.push_back(text.substr(at, end - at));
        at = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
}

// Puts `end` after the last line too, so splitting a text that ends in a line feed and joining it
// again gives the same text back.
std::string JoinLines(const std::vector<std::string>& lines, const std::string& end = "\n") {
    std::string text;
    for (const std::string& line : lines) {
        text += line + end;
    }
    return text;
}

// GOOD with line `number` (1-based) replaced by `line`, or a line inserted before it.
std::string Replaced(uint32_t number, const std::string& line) {
    std::vector<std::string> lines = SplitLines(GOOD);
    // `number - 1` turns the 1-based line number into an index; at() throws for 0 or a number past
    // the end, so a wrong case cannot write outside the vector.
    lines.at(number - 1) = line;
    return JoinLines(lines);
}
std::string Inserted(uint32_t number, const std::string& line) {
    std::vector<std::string> lines = SplitLines(GOOD);
    // Lines from `number` on move down by one, so the new line itself carries `number` in the
    // verdict. The iterator is unchecked: `number` must lie between 1 and the line count plus one.
    lines.insert(lines.begin() + (number - 1), line);
    return JoinLines(lines);
}

TEST(FileVerdict, DamagedFilesAreRefusedNamingTheLine) {
    const std::string data20 = SplitLines(GOOD)[19];
    std::string badSum = data20;
    // The last character is the low digit of the checksum. Swapping it for another valid digit
    // leaves the length and the data intact, so that only the sum can be at fault.
    badSum.back() = badSum.back() == '0' ? '1' : '0';
    struct Case {
        const char* name;
        std::string text;
        // 0 where the refusal is about the file as a whole and no single line is to blame.
        uint32_t line;
        const char* says;
    };
    // Each text should break one rule only, or another check could answer first. In
    // ":04000000010203F6" the checksum is right (04+01+02+03 = 0A, and 100 - 0A = F6 in hex), so
    // just the count is wrong. The G stands in column 10, counting the colon as column 1.
    // HexRecordLine ends its text with a line break; substr(0, 11) and substr(0, 13) cut it off,
    // since JoinLines adds one, and a second would make a blank line.
    const Case cases[] = {
        {"blank line mid-file", Inserted(20, ""), 20, "line 20 is blank"},
        {"spaces mid-file", Inserted(20, "   "), 20, "line 20 is blank"},
        {"comment mid-file", Inserted(5, "; built 2026"), 5, "line 5 is not a hex record"},
        {"bad checksum after the first batch", Replaced(20, badSum), 20, "checksum"},
        {"line too long for a batch", Replaced(20, ":" + std::string(1000, '0')), 20,
         "more than the 994"},
        {"count disagrees with the line", Replaced(20, ":04000000010203F6"), 20,
         "count byte says 4 data bytes, the line holds 3"},
        {"odd number of digits", Replaced(20, data20.substr(0, data20.size() - 1)), 20, "odd"},
        {"not a hex digit", Replaced(20, ":10000000G0" + data20.substr(11)), 20, "column 10"},
        {"truncated record", Replaced(20, ":1000"), 20, "too short"},
        {"unknown record type", Replaced(20, HexRecordLine(7, 0, {}).substr(0, 11)), 20, "type 7"},
        {"address record of one byte", Replaced(1, HexRecordLine(4, 0, {0x1D}).substr(0, 13)), 1,
         "must carry 2 data bytes"},
        {"trailing space on a record", Replaced(20, data20 + " "), 20, "column"},
        {"no record at all", "\n\n", 0, "no hex record"},
        {"empty file", "", 0, "no hex record"},
        {"nothing for the program flash",
         LinearAddressLine(0x1FC0) + HexRecordLine(0, 0, {1}) + EofLine(), 0,
         "no data for the program flash"},
    };
    for (const Case& c : cases) {
        const FileVerdict verdict = JudgeHexSnapshot(SnapshotOf(c.text, "fw.hex"));
        // Has to be an ASSERT: `refusal` is dereferenced next and is there only for a refused
        // file.
        ASSERT_FALSE(verdict.Usable()) << c.name;
        EXPECT_EQ(verdict.refusal->line, c.line) << c.name << ": " << verdict.Message();
        EXPECT_NE(verdict.Message().find(c.says), std::string::npos)
            << c.name << ": " << verdict.Message();
        // rfind with position 0 can match at the start only, so this checks that the message
        // begins with the file's name.
        EXPECT_EQ(verdict.Message().rfind("fw.hex: ", 0), 0u) << verdict.Message();
    }
}

TEST(FileVerdict, GoodFilesAreUsableWithTheImageOfEveryRecord) {
    std::string lower = GOOD;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](char c) { return static_cast<char>(std::tolower(c)); });
    struct Case {
        const char* name;
        std::string text;
    };
    // Variants in layout or letter case that must not change the plan. Blank lines, even with
    // spaces in them, are accepted after the last record, though the same lines between records
    // are refused.
    const Case cases[] = {
        {"plain", GOOD},
        {"trailing blank lines", GOOD + "\n\n  \n"},
        {"CR LF", JoinLines(SplitLines(GOOD), "\r\n")},
        {"lower case", lower},
        {"no final line break", GOOD.substr(0, GOOD.size() - 1)},
    };
    // Copied by value: the pointer UsableFile returns is a temporary that is gone after this
    // statement, so a reference into its file could dangle.
    const UpdatePlan reference = UsableFile(GOOD)->Plan();
    for (const Case& c : cases) {
        const FileVerdict verdict = JudgeHexSnapshot(SnapshotOf(c.text));
        ASSERT_TRUE(verdict.Usable()) << c.name << ": " << verdict.Message();
        const UpdatePlan& plan = verdict.file->Plan();
        EXPECT_EQ(plan.start, reference.start) << c.name;
        EXPECT_EQ(plan.length, reference.length) << c.name;
        EXPECT_EQ(plan.crc, reference.crc) << c.name;
        // One address record, 30 data records and the end-of-file record.
        EXPECT_EQ(plan.records, 32u) << c.name;
        EXPECT_TRUE(verdict.file->Warnings().empty()) << c.name;
    }
    EXPECT_EQ(reference.start, 0x9D000000u);
    EXPECT_EQ(reference.length, 30u * 16);
    EXPECT_EQ(reference.dataBytes, 30u * 16);
    EXPECT_EQ(reference.unverifiedBytes, 0u);
    // Address record, 10 data records; 11 data records; 9 data records; the end-of-file record.
    EXPECT_EQ(reference.batches, 4u);
    // A record takes 5 bytes besides its data: count, two address bytes, type and checksum. The
    // address record has 2 data bytes (7 in all), a data record 16 (21), the end-of-file record
    // none (5): 642 together.
    EXPECT_EQ(reference.recordBytes, 7u + 30 * 21 + 5);
}

TEST(FileVerdict, LongRecordsAndManyAddressRecordsPlanWholeBatches) {
    // 128-byte records across several 64 KiB pages: an address record opens each page's batch.
    const std::shared_ptr<const CFirmwareFile> file = UsableFile(MakeHexFile(1100, 128));
    const UpdatePlan& plan = file->Plan();
    EXPECT_EQ(plan.dataBytes, 1100u * 128);
    EXPECT_EQ(plan.length, 1100u * 128);
    // 1100 records of 128 bytes are 140800 bytes. A 64 KiB page holds 512 of them, so the data
    // reaches into a third page and needs three address records, plus the end-of-file record.
    EXPECT_EQ(plan.records, 1100u + 3 + 1);
    // Three records of 133 bytes fill a request (at most 497 bytes): 367 batches of data, and
    // the end-of-file record.
    EXPECT_GE(plan.batches, 1100u / 3);
    // The wire time at 115200 baud is at least the bytes' own time.
    EXPECT_GT(plan.SerialWireSeconds(115200),
              static_cast<double>(plan.recordBytes) * 10.0 / 115200);
    // 115200 / 9600 = 12. The tolerance leaves room for a part of the time that does not scale
    // with the baud rate.
    EXPECT_NEAR(plan.SerialWireSeconds(9600) / plan.SerialWireSeconds(115200), 12.0, 0.1);
}

TEST(FileVerdict, WarningsSayWhatIsSentButNeverVerified) {
    struct Case {
        const char* name;
        std::string text;
        const char* says;
    };
    const std::string whole = MakeHexFile(2, 16);
    // The last colon starts the end-of-file record, so cutting there keeps the line break before
    // it and more records can be appended directly.
    const std::string body = whole.substr(0, whole.rfind(':'));  // without its end record
    // Each text keeps two good records for the program flash, since a file with none is refused.
    // In the straddling case six bytes start at 0x1D4FFFFC: four still fit up to 0x1D4FFFFF, and
    // two fall outside from 0x1D500000, which the warning names with bit 31 set.
    const Case cases[] = {
        {"outside the image",
         body + LinearAddressLine(0x1D60) + HexRecordLine(0, 0, {1, 2}) + EofLine(),
         "2 data bytes lie outside the program flash"},
        {"boot flash",
         body + LinearAddressLine(0x1FC0) + HexRecordLine(0, 0, {1, 2, 3}) + EofLine(),
         "3 data bytes are for the boot flash"},
        {"straddling the image end",
         body + LinearAddressLine(0x1D4F) + HexRecordLine(0, 0xFFFC, {1, 2, 3, 4, 5, 6}) +
             EofLine(),
         "2 data bytes lie outside the program flash (0x9D000000 to 0x9D4FFFFF), the first at "
         "0x9D500000"},
        {"no end-of-file record", body, "no end-of-file record"},
        {"records after the end", whole + LinearAddressLine(0x1D00) + HexRecordLine(0, 0x40, {9}),
         "2 records follow the end-of-file record"},
    };
    for (const Case& c : cases) {
        const FileVerdict verdict = JudgeHexSnapshot(SnapshotOf(c.text));
        ASSERT_TRUE(verdict.Usable()) << c.name << ": " << verdict.Message();
        const std::vector<std::string>& warnings = verdict.file->Warnings();
        // Exactly one, so a case may not raise a second warning as a side effect; it also guards
        // the access to warnings[0].
        ASSERT_EQ(warnings.size(), 1u) << c.name;
        EXPECT_NE(warnings[0].find(c.says), std::string::npos) << c.name << ": " << warnings[0];
    }
}

// The whole message is compared, so the test relies on the system's English wording for a missing
// file. No line is named, as nothing was read.
TEST(FileVerdict, FileThatCannotBeReadIsRefusedWithTheSystemsReason) {
    const FileVerdict verdict = JudgeHexFile("/nonexistent/fw.hex");
    ASSERT_FALSE(verdict.Usable());
    EXPECT_EQ(verdict.Message(), "/nonexistent/fw.hex: cannot open it: No such file or directory");
}

}  // namespace
