#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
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

// Reads `path` into a snapshot and attaches it, as loading a file does. False when it could not
// be read.
bool OpenPath(CHexSource& source, const std::string& path) {
    const SnapshotRead read = ReadHexSnapshot(path);
    if (!read.snapshot) {
        return false;
    }
    source.Attach(read.snapshot);
    return true;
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
        ASSERT_TRUE(OpenPath(source, path));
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
    ASSERT_TRUE(OpenPath(source, folder.Write("empty.hex", "")));
    EXPECT_EQ(source.TotalLines(), 0);
    ASSERT_TRUE(source.Rewind());
    uint8_t buffer[8];
    EXPECT_EQ(source.ReadRecord(buffer, 16), 0);
}

TEST_F(HexSourceTest, BlankLineGivesZeroWithoutCountingIt) {
    const std::string path =
        folder.WriteLines("blank.hex", {DataLine(0, {1}), "", DataLine(1, {2})});
    ASSERT_TRUE(OpenPath(source, path));
    EXPECT_EQ(source.TotalLines(), 2);  // the record lines: the range of the progress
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
    ASSERT_TRUE(OpenPath(source, folder.WriteLines("lf.hex", lines, "\n")));
    const int32_t lfLines = source.TotalLines();
    ASSERT_TRUE(source.Rewind());
    const std::vector<Bytes> lf = ReadAll(source);

    ASSERT_TRUE(OpenPath(source, folder.WriteLines("crlf.hex", lines, "\r\n")));
    EXPECT_EQ(source.TotalLines(), lfLines);
    ASSERT_TRUE(source.Rewind());
    EXPECT_EQ(ReadAll(source), lf);
    EXPECT_EQ(lf.size(), 4u);
}

TEST_F(HexSourceTest, LoneCarriageReturnStaysInTheLine) {
    ASSERT_TRUE(OpenPath(source, folder.Write("cr.hex", ":01\rFF\n")));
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
    ASSERT_TRUE(OpenPath(source, folder.WriteLines("case.hex", {upper, lower})));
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
        // A NUL ends the line's digits, as it ends a string: the bytes before it and no more.
        {std::string(":0400000001\0"
                     "02030477\n",
                     21),
         255, 5, 1, false},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(i);
        ASSERT_TRUE(OpenPath(source, folder.Write("one.hex", c.content)));
        ASSERT_TRUE(source.Rewind());
        uint8_t buffer[HEX_LINE_BUFFER_SIZE];
        EXPECT_EQ(source.ReadRecord(buffer, c.limit), c.bytes);
        EXPECT_EQ(source.LinesRead(), c.linesRead);
        EXPECT_EQ(source.LastLineTooLong(), c.tooLong);
        EXPECT_EQ(source.ReadRecord(buffer, c.limit), 0);
        EXPECT_EQ(source.LastLineTooLong(), false);
    }
}

TEST_F(HexSourceTest, EveryRecordLineCountsOnceWhateverItsLength) {
    const std::string line300 = ":" + std::string(299, '0');
    ASSERT_TRUE(OpenPath(source, folder.WriteLines("long.hex", {line300, "", EndOfFileLine()})));
    EXPECT_EQ(source.TotalLines(), 2);
}

TEST_F(HexSourceTest, RewindStartsAgainAndNeedsAFile) {
    EXPECT_FALSE(source.Rewind());
    ASSERT_TRUE(OpenPath(source, folder.WriteLines("r.hex", threeRecords)));
    const std::vector<Bytes> first = ReadAll(source);
    ASSERT_EQ(first.size(), 3u);
    ASSERT_TRUE(source.Rewind());
    EXPECT_EQ(source.LinesRead(), 0);
    EXPECT_EQ(ReadAll(source), first);
    source.Attach(nullptr);
    EXPECT_FALSE(source.IsOpen());
    EXPECT_FALSE(source.Rewind());
    uint8_t buffer[8];
    EXPECT_EQ(source.ReadRecord(buffer, 16), 0);
}

// The snapshot is what every pass reads: a file rewritten after loading changes nothing.
TEST_F(HexSourceTest, SnapshotIsUnmovedByChangesOnDisk) {
    const std::string path = folder.WriteLines("moving.hex", threeRecords);
    ASSERT_TRUE(OpenPath(source, path));
    folder.WriteLines("moving.hex", {DataLine(0, Ramp(16)), EndOfFileLine()});
    const std::vector<Bytes> records = ReadAll(source);
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[1], (Bytes{0x04, 0x00, 0x00, 0x00, 0x00, 0x01, 0x02, 0x03, 0xF6}));
}

// Reading a file: its reason when it cannot be read, bounds on size and time, and no
// descriptor left behind.
TEST(HexSnapshot, ReadsWhatCanBeReadAndSaysWhyNot) {
    TempFolder folder;
    const std::string good = folder.WriteLines("good.hex", {EndOfFileLine()});
    const size_t before = OpenDescriptors();
    struct Case {
        std::string path;
        size_t maxBytes;
        bool readable;
        const char* says;
    };
    const Case cases[] = {
        {good, HEX_FILE_MAX_BYTES, true, ""},
        {(folder.Path() / "missing.hex").string(), HEX_FILE_MAX_BYTES, false,
         "No such file or directory"},
        {folder.Path().string(), HEX_FILE_MAX_BYTES, false, "directory"},
        {good, 4, false, "larger than"},
        // A device that never ends: stopped at the size bound, not read forever.
        {"/dev/zero", 1 << 20, false, "larger than"},
    };
    for (const Case& c : cases) {
        SnapshotLimits limits;
        limits.maxBytes = c.maxBytes;
        const SnapshotRead read = ReadHexSnapshot(c.path, limits);
        EXPECT_EQ(read.snapshot != nullptr, c.readable) << c.path;
        EXPECT_NE(read.error.find(c.says), std::string::npos) << c.path << ": " << read.error;
        if (read.snapshot) {
            EXPECT_EQ(std::string_view(read.snapshot->text), EndOfFileLine() + "\n");
            EXPECT_EQ(read.snapshot->path, c.path);
        }
    }
    EXPECT_EQ(OpenDescriptors(), before);
}

TEST(HexSnapshot, FifoIsReadWhenItsWriterComesAndGivenUpAtTheDeadlineOrOnStop) {
    TempFolder folder;
    const std::string fifo = (folder.Path() / "pipe.hex").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

    SnapshotLimits limits;
    limits.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    SnapshotRead read = ReadHexSnapshot(fifo, limits);
    EXPECT_EQ(read.snapshot, nullptr);
    EXPECT_NE(read.error.find("in time"), std::string::npos) << read.error;

    SnapshotLimits stopped;
    stopped.shouldStop = [] { return true; };
    read = ReadHexSnapshot(fifo, stopped);
    EXPECT_NE(read.error.find("interrupted"), std::string::npos) << read.error;

    std::thread writer([&fifo] {
        std::FILE* out = std::fopen(fifo.c_str(), "w");
        std::fputs(":00000001FF\n", out);
        std::fclose(out);
    });
    read = ReadHexSnapshot(fifo);
    writer.join();
    ASSERT_NE(read.snapshot, nullptr) << read.error;
    EXPECT_EQ(std::string_view(read.snapshot->text), ":00000001FF\n");
}

// A file is read into one block of its own, sized for the file when it is opened: the whole
// text where it stands, nothing lost at any size up to the bound, and a large file in memory
// aligned for huge pages. The files are sparse, with marks written at both ends and in the
// middle, so that a 64 MiB file costs the disk nothing.
TEST(HexSnapshot, ReadsIntoOneBlockOfItsOwnAtEverySizeUpToTheBound) {
    TempFolder folder;
    struct Case {
        const char* name;
        size_t size;
        bool readable;
    };
    const Case cases[] = {
        {"empty", 0, true},
        {"tiny", 12, true},
        {"just under half a huge page", CPageBuffer::HUGE_PAGE_BYTES / 2 - 2, true},
        {"a 2 MiB image's file", 5767692, true},
        {"one byte under the bound", HEX_FILE_MAX_BYTES - 1, true},
        {"the bound", HEX_FILE_MAX_BYTES, true},
        {"one byte over the bound", HEX_FILE_MAX_BYTES + 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = (folder.Path() / "sized.hex").string();
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, static_cast<off_t>(c.size)), 0);
        // Each mark is its own offset's low byte plus one, so a byte read into the wrong place
        // shows.
        std::vector<size_t> marks;
        if (c.size > 0) {
            marks = {0, c.size / 2, c.size - 1};
        }
        for (size_t at : marks) {
            const char mark = static_cast<char>((at & 0xFF) + 1);
            ASSERT_EQ(pwrite(fd, &mark, 1, static_cast<off_t>(at)), 1);
        }
        close(fd);

        const SnapshotRead read = ReadHexSnapshot(path);
        if (!c.readable) {
            EXPECT_EQ(read.snapshot, nullptr);
            EXPECT_NE(read.error.find("larger than 64 MiB"), std::string::npos) << read.error;
            continue;
        }
        ASSERT_NE(read.snapshot, nullptr) << read.error;
        const CHexText& text = read.snapshot->text;
        ASSERT_EQ(text.size(), c.size);
        for (size_t at : marks) {
            EXPECT_EQ(text.data()[at], static_cast<char>((at & 0xFF) + 1)) << "at " << at;
        }
        if (c.size > 2) {
            EXPECT_EQ(text.data()[1], '\0');
            EXPECT_EQ(text.data()[c.size - 2], '\0');
        }
        // One block for the file and the byte that finds its end, not a block grown by doubling.
        const CPageBuffer& block = text.Block();
        EXPECT_GE(block.Size(), c.size + 1);
        EXPECT_LT(block.Size(), c.size + 1 + CPageBuffer::HUGE_PAGE_BYTES);
        const bool large = c.size + 1 >= CPageBuffer::HUGE_PAGE_BYTES / 2;
        EXPECT_EQ(block.Mapped(), large);
        if (large) {
            EXPECT_EQ(reinterpret_cast<uintptr_t>(text.data()) % CPageBuffer::HUGE_PAGE_BYTES, 0u);
            EXPECT_EQ(block.Size() % CPageBuffer::HUGE_PAGE_BYTES, 0u);
        }
    }
}

// A pipe's size is not known: its text grows block by block, and arrives whole.
TEST(HexSnapshot, PipeLongerThanItsFirstBlocksArrivesWhole) {
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    std::string written(3u << 20, '\0');
    for (size_t i = 0; i < written.size(); ++i) {
        written[i] = static_cast<char>('0' + i % 43);
    }
    std::thread writer([&] {
        size_t done = 0;
        while (done < written.size()) {
            const ssize_t put = write(ends[1], written.data() + done, written.size() - done);
            if (put <= 0) {
                break;
            }
            done += static_cast<size_t>(put);
        }
        close(ends[1]);
    });
    const SnapshotRead read = ReadHexSnapshot("/dev/fd/" + std::to_string(ends[0]));
    writer.join();
    close(ends[0]);
    ASSERT_NE(read.snapshot, nullptr) << read.error;
    EXPECT_TRUE(read.snapshot->text == written);
}

}  // namespace
