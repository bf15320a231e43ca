#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "hex/hex_source.h"
#include "hex_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr int32_t PROGRAM_LIMIT = 995;

// Every record the source delivers from its current position until the first 0.
std::vector<Bytes> ReadAll(CHexSource& source, int32_t limit = PROGRAM_LIMIT) {
    std::vector<Bytes> records;
    uint8_t buffer[HEX_LINE_BUFFER_SIZE];
    for (uint16_t n; (n = source.ReadRecord(buffer, limit)) > 0;) {
        records.emplace_back(buffer, buffer + n);
    }
    return records;
}

size_t OpenDescriptors() {
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/self/fd")) {
        ++count;
    }
    return count;
}

class HexSourceTest : public ::testing::Test {
  protected:
    TempFolder folder;
    CHexSource source;
    const std::vector<std::string> threeRecords = {LinearLine(0x1D00), DataLine(0, Ramp(4)),
                                                   EndOfFileLine()};
};

TEST(HexToBytes, WorkedExamples) {
    struct Case {
        const char* text;
        Bytes expected;
    };
    const Case cases[] = {
        {"00000001FF\n", {0x00, 0x00, 0x00, 0x01, 0xFF}},
        {"0100000012EE", {0x01, 0x00, 0x00, 0x00, 0x12, 0xEE}},
        {"A\n", {0x0A}},
        {"ab", {0xAB}},
        {"ABC", {0xAB}},  // a single character before the terminator is dropped
        {"", {}},
        {"0a0B0cDd", {0x0A, 0x0B, 0x0C, 0xDD}},
        {"G1zz", {0x00, 0x00}},  // no number in the pair, yet one byte each
    };
    for (const Case& c : cases) {
        uint8_t out[16];
        std::memset(out, 0xEE, sizeof(out));
        const uint32_t n = HexToBytes(c.text, out, sizeof(out));
        EXPECT_EQ(Bytes(out, out + n), c.expected) << '"' << c.text << '"';
    }
}

TEST(HexToBytes, NeverWritesPastCapacityButCountsEveryPair) {
    uint8_t out[4];
    std::memset(out, 0xEE, sizeof(out));
    EXPECT_EQ(HexToBytes("0102030405", out, 2), 5u);
    EXPECT_EQ(Bytes(out, out + 4), (Bytes{0x01, 0x02, 0xEE, 0xEE}));
}

TEST_F(HexSourceTest, FinalLineBreakOrNotGivesTheSameRecords) {
    const std::string withBreak = folder.WriteLines("a.hex", threeRecords);
    const std::string withoutBreak =
        folder.Write("b.hex", threeRecords[0] + "\n" + threeRecords[1] + "\n" + threeRecords[2]);
    for (const std::string& path : {withBreak, withoutBreak}) {
        SCOPED_TRACE(path);
        ASSERT_TRUE(source.OpenPath(path));
        EXPECT_EQ(source.TotalLines(), 3);
        ASSERT_TRUE(source.Rewind());
        const std::vector<Bytes> records = ReadAll(source);
        ASSERT_EQ(records.size(), 3u);
        EXPECT_EQ(records[2], (Bytes{0x00, 0x00, 0x00, 0x01, 0xFF}));
        EXPECT_EQ(source.LinesRead(), 3);
        uint8_t buffer[8];
        EXPECT_EQ(source.ReadRecord(buffer, 16), 0);
    }
}

TEST_F(HexSourceTest, EmptyFileOpensWithNoLines) {
    ASSERT_TRUE(source.OpenPath(folder.Write("empty.hex", "")));
    EXPECT_EQ(source.TotalLines(), 0);
    ASSERT_TRUE(source.Rewind());
    uint8_t buffer[8];
    EXPECT_EQ(source.ReadRecord(buffer, 16), 0);
}

TEST_F(HexSourceTest, BlankLineGivesZeroWithoutCountingIt) {
    const std::string path =
        folder.WriteLines("blank.hex", {DataLine(0, {1}), "", DataLine(1, {2})});
    ASSERT_TRUE(source.OpenPath(path));
    EXPECT_EQ(source.TotalLines(), 3);
    ASSERT_TRUE(source.Rewind());
    uint8_t buffer[PROGRAM_LIMIT];
    EXPECT_EQ(source.ReadRecord(buffer, PROGRAM_LIMIT), 6);
    EXPECT_EQ(source.ReadRecord(buffer, PROGRAM_LIMIT), 0);
    EXPECT_EQ(source.LinesRead(), 1);
    EXPECT_EQ(source.ReadRecord(buffer, PROGRAM_LIMIT), 6);
    EXPECT_EQ(buffer[4], 2);
    EXPECT_EQ(source.LinesRead(), 2);
}

TEST_F(HexSourceTest, CrLfFileDeliversTheSameRecordsAsLf) {
    std::vector<std::string> lines = threeRecords;
    lines.insert(lines.begin() + 1, DataLine(0x10, Ramp(16, 0xF0)));
    ASSERT_TRUE(source.OpenPath(folder.WriteLines("lf.hex", lines, "\n")));
    const int32_t lfLines = source.TotalLines();
    ASSERT_TRUE(source.Rewind());
    const std::vector<Bytes> lf = ReadAll(source);

    ASSERT_TRUE(source.OpenPath(folder.WriteLines("crlf.hex", lines, "\r\n")));
    EXPECT_EQ(source.TotalLines(), lfLines);
    ASSERT_TRUE(source.Rewind());
    EXPECT_EQ(ReadAll(source), lf);
    EXPECT_EQ(lf.size(), 4u);
}

TEST_F(HexSourceTest, LoneCarriageReturnStaysInTheLine) {
    ASSERT_TRUE(source.OpenPath(folder.Write("cr.hex", ":01\rFF\n")));
    ASSERT_TRUE(source.Rewind());
    uint8_t buffer[16];
    // Pairs "01", "\rF", "F\n": the CR is kept, so three bytes and not two.
    ASSERT_EQ(source.ReadRecord(buffer, 16), 3);
    EXPECT_EQ(Bytes(buffer, buffer + 3), (Bytes{0x01, 0x00, 0x0F}));
}

TEST_F(HexSourceTest, LowerCaseDigitsGiveTheSameBytes) {
    const std::string upper = DataLine(0xABCD, {0xDE, 0xAD, 0xBE, 0xEF});
    std::string lower = upper;
    for (char& c : lower) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    ASSERT_TRUE(source.OpenPath(folder.WriteLines("case.hex", {upper, lower})));
    ASSERT_TRUE(source.Rewind());
    const std::vector<Bytes> records = ReadAll(source);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0], records[1]);
}

TEST_F(HexSourceTest, SingleLineCases) {
    struct Case {
        std::string content;
        int32_t limit;
        uint16_t bytes;
        int32_t linesRead;
        bool tooLong;
    };
    const std::string line300 = ":" + std::string(299, 'A');
    // The longest line the programming limit takes whole: 993 characters and the LF.
    const std::string line993 = ":" + std::string(992, '5');
    const Case cases[] = {
        {":00000001FF\n", 255, 5, 1, false},
        {":\n", 255, 0, 1, false},  // a colon followed by nothing: no bytes, yet read
        {"; comment\n", 255, 0, 0, false},
        {line300 + "\n", 255, 126, 1, true},
        {line993 + "\n", PROGRAM_LIMIT, 496, 1, false},
        {line993 + "5\n", PROGRAM_LIMIT, 496, 1, true},
        {line993 + "5555\n", 5000, 498, 1, false},  // a limit above the buffer is held to it
        {line993 + "555555\n", 5000, 499, 1, true},
        {line993.substr(0, 254), 255, 126, 1, false},  // fills the buffer up to the file's end
        {line993.substr(0, 254) + "\n", 255, 126, 1, true},  // the LF is the next piece
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(i);
        ASSERT_TRUE(source.OpenPath(folder.Write("one.hex", c.content)));
        ASSERT_TRUE(source.Rewind());
        uint8_t buffer[HEX_LINE_BUFFER_SIZE];
        EXPECT_EQ(source.ReadRecord(buffer, c.limit), c.bytes);
        EXPECT_EQ(source.LinesRead(), c.linesRead);
        EXPECT_EQ(source.LastLineTooLong(), c.tooLong);
        EXPECT_EQ(source.ReadRecord(buffer, c.limit), 0);
        EXPECT_EQ(source.LastLineTooLong(), false);
    }
}

TEST_F(HexSourceTest, LongLineCountsOncePerPieceAtLoad) {
    const std::string line300 = ":" + std::string(299, '0');
    ASSERT_TRUE(source.OpenPath(folder.WriteLines("long.hex", {line300, EndOfFileLine()})));
    EXPECT_EQ(source.TotalLines(), 3);  // 254 + 46 (with LF) + the end-of-file record
}

TEST_F(HexSourceTest, RewindStartsAgainAndNeedsAFile) {
    EXPECT_FALSE(source.Rewind());
    ASSERT_TRUE(source.OpenPath(folder.WriteLines("r.hex", threeRecords)));
    uint8_t buffer[64];
    EXPECT_EQ(source.ReadRecord(buffer, 64), 0);  // the load left the stream at the end
    ASSERT_TRUE(source.Rewind());
    const std::vector<Bytes> first = ReadAll(source);
    ASSERT_TRUE(source.Rewind());
    EXPECT_EQ(source.LinesRead(), 0);
    EXPECT_EQ(ReadAll(source), first);
}

TEST_F(HexSourceTest, CancelKeepsTheEarlierFile) {
    const std::string path = folder.WriteLines("keep.hex", threeRecords);
    std::deque<std::optional<std::string>> answers = {path, std::nullopt};
    source.SetFileChooser([&answers] {
        std::optional<std::string> answer = answers.front();
        answers.pop_front();
        return answer;
    });
    ASSERT_TRUE(source.SelectFile());
    std::FILE* held = source.m_pFile;
    EXPECT_FALSE(source.SelectFile());
    EXPECT_EQ(source.m_pFile, held);
    EXPECT_EQ(source.Path(), path);
    ASSERT_TRUE(source.Rewind());
    EXPECT_EQ(ReadAll(source).size(), 3u);
}

TEST_F(HexSourceTest, NoChooserMeansNothingChosen) {
    EXPECT_FALSE(source.SelectFile());
}

TEST_F(HexSourceTest, FailedOpenNamesThePathAndHoldsNoFile) {
    ASSERT_TRUE(source.OpenPath(folder.WriteLines("good.hex", threeRecords)));
    const std::string missing = (folder.Path() / "missing.hex").string();
    errno = 0;
    EXPECT_FALSE(source.OpenPath(missing));
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(source.Path(), missing);
    EXPECT_FALSE(source.IsOpen());
    EXPECT_FALSE(source.Rewind());
    uint8_t buffer[8];
    EXPECT_EQ(source.ReadRecord(buffer, 16), 0);
}

TEST_F(HexSourceTest, LoadingManyFilesKeepsOneStreamOpen) {
    const std::string a = folder.WriteLines("a.hex", threeRecords);
    const std::string b = folder.WriteLines("b.hex", {EndOfFileLine()});
    ASSERT_TRUE(source.OpenPath(a));
    const size_t withOne = OpenDescriptors();
    for (int i = 0; i < 40; ++i) {
        ASSERT_TRUE(source.OpenPath(i % 2 == 0 ? b : a));
    }
    EXPECT_EQ(OpenDescriptors(), withOne);
    EXPECT_EQ(source.TotalLines(), 3);  // the counts follow the last file loaded
    source.Close();
    EXPECT_EQ(OpenDescriptors(), withOne - 1);
}

}  // namespace
