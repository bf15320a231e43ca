/*
 * Checks the pass that turns the text of a hex file into a flash image and a summary of the range
 * to program. Build joins record lines into one text, BuildText attaches that text to the source
 * as a snapshot, and Image runs the pass and takes the CRC of the range out of the image buffer.
 * Expected works out the same CRC from the bytes a test placed, so ExpectRange compares contents
 * as well as bounds. Source and image live as long as one test, so a second Build in it runs on
 * the buffer the first one filled.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "hex/hex_source.h"
#include "hex_fixture.h"
#include "link/crc16.h"

namespace {

using Bytes = std::vector<uint8_t>;

// What the range of an image should hold: 0xFF, with `data` placed at `dataAddress`.
struct Expected {
    uint32_t start;
    uint32_t length;
    // Device address and bytes of each piece, with bit 31 set as in start. Each piece must lie
    // inside the range.
    std::vector<std::pair<uint32_t, Bytes>> pieces;

    uint16_t Crc() const {
        Bytes range(length, 0xFF);
        for (const auto& [address, data] : pieces) {
            for (size_t i = 0; i < data.size(); ++i) {
                // A later piece overwrites an earlier one, as records do. A piece that leaves the
                // range makes at() throw, so a wrong expectation fails the test instead of writing
                // past the buffer.
                range.at(address - start + i) = data[i];
            }
        }
        return ComputeCrc16(range.data(), length);
    }
};

// A pass's summary with the CRC of its range, taken here from the image it built.
struct Built : FlashImageSummary {
    // Stays 0 when the pass found no data.
    uint16_t crc = 0;
};

class FlashImageTest : public ::testing::Test {
  protected:
    Built Build(const std::vector<std::string>& lines) {
        std::string text;
        for (const std::string& line : lines) {
            text += line + "\n";
        }
        return BuildText(text);
    }
    Built BuildText(const std::string& text) {
        auto snapshot = std::make_shared<HexSnapshot>();
        snapshot->text = text;
        source.Attach(snapshot);
        return Image();
    }
    // The pass over the attached file, wherever the source stands.
    Built Image() {
        Built built;
        // Only the base part is assigned, so crc keeps its initial value until the range is known
        // to hold data.
        static_cast<FlashImageSummary&>(built) = source.BuildFlashImage(image);
        if (built.hasData) {
            // The image is indexed from HEX_IMAGE_BASE while start is a device address: 0x9D000104
            // is index 0x104. Without data start is 0 and the subtraction would wrap, hence the
            // check above.
            built.crc = ComputeCrc16(image.data() + (built.start - HEX_IMAGE_BASE), built.length);
        }
        return built;
    }

    // Equal CRCs stand for equal contents, padding and gaps included, because Expected fills
    // whatever no piece covers with 0xFF.
    void ExpectRange(const Built& s, const Expected& e) {
        EXPECT_TRUE(s.hasData);
        EXPECT_EQ(s.start, e.start);
        EXPECT_EQ(s.length, e.length);
        EXPECT_EQ(s.crc, e.Crc());
    }

    CHexSource source;
    CFlashImage image;
};

// Two adjoining records in the image and one in boot flash: the range covers the first two alone.
TEST_F(FlashImageTest, WorkedExample) {
    const Bytes first = Ramp(16, 0x40);
    const Bytes second = {0x11, 0x22, 0x33};
    const std::vector<std::string> lines = {LinearLine(0x1D00),        DataLine(0x0000, first),
                                            DataLine(0x0010, second),  LinearLine(0x1FC0),
                                            DataLine(0x2FF0, Ramp(8)), EndOfFileLine()};
    const Built s = Build(lines);
    EXPECT_EQ(s.start, 0x9D000000u);
    // 16 + 3 = 19 bytes of data, rounded up to the next multiple of 4.
    EXPECT_EQ(s.length, 20u);
    const Expected expected{0x9D000000, 20, {{0x9D000000, first}, {0x9D000010, second}}};
    EXPECT_EQ(s.crc, expected.Crc());
    // Address and end-of-file records count too, not only the three data records.
    EXPECT_EQ(s.records, 6u);
    EXPECT_EQ(s.dataBytes, 19u);
    EXPECT_EQ(s.bootBytes, 8u);
    EXPECT_EQ(s.outsideBytes, 0u);
    // The one byte of padding holds the erased value, and the CRC covers it.
    EXPECT_EQ(image[19], 0xFF);
}

// The start goes down and the end goes up to a multiple of 4. Three bytes at offset 2 occupy 2 to
// 4, so the range is 0 to 7; one byte at offset 7 gives the word from 4 to 7.
TEST_F(FlashImageTest, RangeIsRoundedOutToWholeWords) {
    struct Case {
        uint16_t offset;
        size_t count;
        uint32_t start;
        uint32_t length;
    };
    const Case cases[] = {
        {0x0002, 3, 0x9D000000, 8},  // the two bytes before the data enter as 0xFF
        {0x0000, 0x11, 0x9D000000, 0x14}, {0x0000, 0x12, 0x9D000000, 0x14},
        {0x0000, 0x13, 0x9D000000, 0x14}, {0x0000, 0x14, 0x9D000000, 0x14},
        {0x0007, 1, 0x9D000004, 4},
    };
    for (const Case& c : cases) {
        // Offset and count in one number: 7001 is one byte at offset 7.
        SCOPED_TRACE(c.offset * 1000 + c.count);
        const Bytes data = Ramp(c.count, 0x80);
        const Built s = Build({LinearLine(0x1D00), DataLine(c.offset, data)});
        ExpectRange(s, {c.start, c.length, {{0x9D000000u + c.offset, data}}});
    }
}

// Upper halves 0x1D00 and 0x9D00 name the same flash, since 0x1D000000 with bit 31 set is
// 0x9D000000. The gap between the two records lies inside the range and enters both CRCs.
TEST_F(FlashImageTest, BitThirtyOneIsAlwaysSet) {
    const std::vector<std::string> body = {DataLine(0x0104, Ramp(12)), DataLine(0x0200, {7})};
    std::vector<std::string> low = {LinearLine(0x1D00)};
    std::vector<std::string> high = {LinearLine(0x9D00)};
    low.insert(low.end(), body.begin(), body.end());
    high.insert(high.end(), body.begin(), body.end());
    const Built a = Build(low);
    const Built b = Build(high);
    EXPECT_TRUE(a.hasData);
    EXPECT_EQ(a.start, 0x9D000104u);
    EXPECT_EQ(a.start, b.start);
    EXPECT_EQ(a.length, b.length);
    EXPECT_EQ(a.crc, b.crc);
}

TEST_F(FlashImageTest, BootFlashChangesNeitherRangeNorCrc) {
    const Bytes data = Ramp(8);
    const std::vector<std::string> base = {LinearLine(0x1D00), DataLine(0, data)};
    const Built plain = Build(base);
    // With 0xFFFF the record starts at 0xFFFFFFF8 and its 16 bytes end beyond 32 bits. A wrapped
    // end would be 8, yet all 16 bytes must still count as boot flash.
    for (uint16_t upper : {uint16_t{0x1FC0}, uint16_t{0xFFFF}}) {
        std::vector<std::string> lines = base;
        lines.push_back(LinearLine(upper));
        lines.push_back(DataLine(0xFFF8, Ramp(16)));  // at the very top: must not wrap
        const Built s = Build(lines);
        EXPECT_EQ(s.start, plain.start);
        EXPECT_EQ(s.length, plain.length);
        EXPECT_EQ(s.crc, plain.crc);
        EXPECT_EQ(s.bootBytes, 16u);
        EXPECT_EQ(s.outsideBytes, 0u);
    }
}

// The record at offset 2 replaces the 3 and 4 of the first one. The second linear record is needed
// because an end-of-file record sets the base back to 0.
TEST_F(FlashImageTest, LaterRecordOverwritesAndRecordsAfterEofStillCount) {
    const Built s = Build({LinearLine(0x1D00), DataLine(0, {1, 2, 3, 4}), EndOfFileLine(),
                           LinearLine(0x1D00), DataLine(2, {9, 9}), DataLine(4, {5, 6, 7, 8})});
    ExpectRange(s, {0x9D000000, 8, {{0x9D000000, {1, 2, 9, 9, 5, 6, 7, 8}}}});
}

// After such a record the base is 0, whatever its payload, so offset 0x0010 becomes 0x80000010
// once bit 31 is set. The byte placed before it keeps its range of one word.
TEST_F(FlashImageTest, OtherRecordTypesResetTheBase) {
    for (uint8_t type : {uint8_t{1}, uint8_t{3}, uint8_t{5}, uint8_t{7}}) {
        SCOPED_TRACE(type);
        const Built s = Build({LinearLine(0x1D00), DataLine(0, {1}),
                               RecordLine(type, 0, {0x12, 0x34}), DataLine(0x0010, Ramp(4))});
        ExpectRange(s, {0x9D000000, 4, {{0x9D000000, {1}}}});
        EXPECT_EQ(s.outsideBytes, 4u);
        EXPECT_EQ(s.firstOutsideAddress, 0x80000010u);
    }
}

// 0x1000 times 16 is 0x10000; offset 4 and bit 31 make it 0x80010004, which is below the image.
TEST_F(FlashImageTest, SegmentAddressIsSixteenTimesTheValue) {
    const Built s = Build({RecordLine(2, 0, {0x10, 0x00}), DataLine(0x0004, {1, 2})});
    EXPECT_FALSE(s.hasData);
    EXPECT_EQ(s.firstOutsideAddress, 0x80010004u);
}

// The single byte is the high half of the address. The checksum behind it must not pass for the
// low half: 0x5E there would move the start to 0x9D5E0020.
TEST_F(FlashImageTest, ShortAddressRecordsTakeMissingBytesAsZero) {
    struct Case {
        std::string addressLine;
        bool inImage;
    };
    const Case cases[] = {
        {RecordLine(4, 0, {0x9D}), true},  // one byte: 0x9D00
        {RecordLine(4, 0, {}), false},     // no byte: base 0
        {":00000004", false},              // not even a checksum
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.addressLine);
        const Built s = Build({c.addressLine, DataLine(0x0020, Ramp(4))});
        EXPECT_EQ(s.hasData, c.inImage);
        if (c.inImage) {
            EXPECT_EQ(s.start, 0x9D000020u);
        } else {
            EXPECT_EQ(s.firstOutsideAddress, 0x80000020u);
        }
    }
}

TEST_F(FlashImageTest, LongRecordsAreImagedWhole) {
    std::vector<std::string> lines = {LinearLine(0x1D00)};
    Expected expected{0x9D000000, 4 * 128, {}};
    for (uint16_t i = 0; i < 4; ++i) {
        // Each record starts its ramp at another value, so records swapped or placed twice would
        // change the CRC.
        const Bytes data = Ramp(128, static_cast<uint8_t>(i * 3));
        lines.push_back(DataLine(static_cast<uint16_t>(i * 128), data));
        expected.pieces.push_back({0x9D000000u + i * 128u, data});
    }
    // One colon and two digits for each of 4 header bytes, 128 data bytes and the checksum: 1 + 2
    // * 133.
    ASSERT_EQ(lines[1].size(), 267u);
    lines.push_back(EndOfFileLine());
    const Built s = Build(lines);
    ExpectRange(s, expected);
    EXPECT_EQ(s.dataBytes, 512u);
    EXPECT_EQ(s.truncatedRecords, 0u);
}

// The image spans 0x9D000000 up to, but not including, 0x9D500000. A straddling record is split:
// of 16 bytes from 0x9CFFFFFA, 6 are outside and 10 are kept, which round up to a length of 12.
// The first outside address is that of the first byte left out, not of the record, as the case at
// the top shows.
TEST_F(FlashImageTest, DataTheImageCannotHoldIsLeftOutAndCounted) {
    struct Case {
        uint16_t upper;
        uint16_t offset;
        size_t count;
        bool hasData;
        uint32_t start;
        uint32_t length;
        uint32_t outside;
        uint32_t firstOutside;
    };
    const Case cases[] = {
        {0x1CFF, 0xFFF0, 16, false, 0, 0, 16, 0x9CFFFFF0},          // just below the image
        {0x1D50, 0x0000, 16, false, 0, 0, 16, 0x9D500000},          // just above it
        {0x1FBF, 0xFFF8, 16, false, 0, 0, 16, 0x9FBFFFF8},          // runs into boot flash
        {0x1D4F, 0xFFF8, 16, true, 0x9D4FFFF8, 8, 8, 0x9D500000},   // straddles the top
        {0x1CFF, 0xFFFA, 16, true, 0x9D000000, 12, 6, 0x9CFFFFFA},  // straddles the bottom
        {0x0000, 0x0000, 4, false, 0, 0, 4, 0x80000000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.upper << ':' << c.offset);
        const Bytes data = Ramp(c.count, 0x30);
        const Built s = Build({LinearLine(c.upper), DataLine(c.offset, data)});
        EXPECT_EQ(s.hasData, c.hasData);
        EXPECT_EQ(s.start, c.start);
        EXPECT_EQ(s.length, c.length);
        EXPECT_EQ(s.outsideBytes, c.outside);
        EXPECT_EQ(s.firstOutsideAddress, c.firstOutside);
        EXPECT_EQ(s.dataBytes, c.count - c.outside);
        if (!c.hasData) {
            EXPECT_EQ(s.crc, 0);
        }
    }
    // The straddling record keeps its own bytes in place at both ends of the image.
    Build({LinearLine(0x1D4F), DataLine(0xFFF8, Ramp(16, 0x30))});
    // Eight of the 16 bytes fit below the top, so the last one held is 0x30 + 7.
    EXPECT_EQ(image[HEX_IMAGE_SIZE - 1], 0x37);
    Build({LinearLine(0x1CFF), DataLine(0xFFFA, Ramp(16, 0x30))});
    // The six bytes 0x30 to 0x35 fall below the image, so 0x36 is the first one kept.
    EXPECT_EQ(image[0], 0x36);
}

TEST_F(FlashImageTest, CountByteLargerThanTheLineUsesOnlyHeldBytes) {
    // Declares 0x40 bytes but holds 5 after the header: all five are used, nothing more.
    const Built s = Build({LinearLine(0x1D00), ":4000000001020304AB"});
    // 0xAB stands where a complete record would end with its checksum, but here it is data. Five
    // bytes round up to a length of 8.
    ExpectRange(s, {0x9D000000, 8, {{0x9D000000, {1, 2, 3, 4, 0xAB}}}});
    EXPECT_EQ(s.truncatedRecords, 1u);
    EXPECT_EQ(s.dataBytes, 5u);
}

// An end-of-file record, boot flash data or a data record without bytes does not open a range,
// even when the base points into the image.
TEST_F(FlashImageTest, NoDataGivesAnEmptyRange) {
    const std::vector<std::vector<std::string>> files = {
        {},
        {EndOfFileLine()},
        {LinearLine(0x1FC0), DataLine(0, Ramp(4)), EndOfFileLine()},
        {"", DataLine(0, Ramp(4))},  // a blank first line ends the pass at once
        {LinearLine(0x1D00), DataLine(0, {})},
    };
    for (const auto& lines : files) {
        const Built s = Build(lines);
        EXPECT_FALSE(s.hasData);
        EXPECT_EQ(s.start, 0u);
        EXPECT_EQ(s.length, 0u);
    }
}

// 0x1D10 puts the byte at index 0x100000. The second file does not touch that index, so a value
// left from the first build would show there.
TEST_F(FlashImageTest, EachBuildStartsFromAnErasedImage) {
    Build({LinearLine(0x1D10), DataLine(0, {0x12})});
    ASSERT_EQ(image[0x100000], 0x12);
    Build({LinearLine(0x1D00), DataLine(0, {0x34})});
    EXPECT_EQ(image[0x100000], 0xFF);
    EXPECT_EQ(image[0], 0x34);
}

TEST_F(FlashImageTest, PassRereadsTheFileFromItsStart) {
    Build({LinearLine(0x1D00), DataLine(0, {1, 2, 3, 4})});
    ASSERT_TRUE(source.Rewind());
    uint8_t buffer[64];
    // Moves the source past the address record. A pass that went on from here would count one
    // record and place the data at base 0, outside the image.
    ASSERT_GT(source.ReadRecord(buffer, 64), 0);
    const Built s = Image();
    EXPECT_EQ(s.records, 2u);
    EXPECT_EQ(s.length, 4u);
}

TEST_F(FlashImageTest, SampleFirmwareImagesWhole) {
    const SnapshotRead read =
        ReadHexSnapshot(std::string(VELKOR_SOURCE_DIR) + "/res/sample_firmware.hex");
    ASSERT_NE(read.snapshot, nullptr) << read.error;
    source.Attach(read.snapshot);
    const Built s = Image();
    EXPECT_TRUE(s.hasData);
    EXPECT_EQ(s.start, 0x9D000000u);
    // Equal when the data fills the range without gaps, overlaps or padding.
    EXPECT_EQ(s.dataBytes, s.length);
    EXPECT_EQ(s.outsideBytes + s.bootBytes + s.truncatedRecords, 0u);
    EXPECT_GT(source.TotalLines(), 3 * 11);
}

// Lines of arbitrary characters, weighted towards what hex files hold, must never make the
// pass read or write out of bounds (the address sanitizer build shows it) and always give a
// sound range.
TEST_F(FlashImageTest, RandomFilesGiveASoundRange) {
    // The fixed seed repeats the same draws on each run, so a failure can be reproduced.
    std::mt19937 random(417);
    // The extra zeros and Fs make those two digits five times as likely as most others.
    const std::string alphabet = "0123456789ABCDEFabcdef0000FFFF\r :";
    auto randomLine = [&]() -> std::string {
        const uint32_t pick = static_cast<uint32_t>(random() % 100);
        if (pick < 10) {
            // Upper halves from 0x1CF0 to 0x1D5F reach past both ends of the image, which covers
            // 0x1D00 to 0x1D4F.
            return LinearLine(static_cast<uint16_t>(0x1CF0 + random() % 0x70));
        }
        if (pick < 12) {
            return RecordLine(static_cast<uint8_t>(random() % 6), 0, {});
        }
        if (pick < 35) {
            // Up to 299 bytes, more than a one-byte count can state, at offsets that may run over
            // the end of a 64 KiB block.
            return DataLine(static_cast<uint16_t>(random()), Ramp(random() % 300));
        }
        std::string line = random() % 20 == 0 ? "" : ":";
        // Mostly under 80 characters, but one line in eight or so may reach 1199, to try very long
        // lines as well.
        const size_t length = random() % 8 == 0 ? random() % 1200 : random() % 80;
        for (size_t i = 0; i < length; ++i) {
            // About one character in fifty is an arbitrary byte, which may be a zero or a line
            // feed that splits the line.
            line += random() % 50 == 0 ? static_cast<char>(random() % 256)
                                       : alphabet[random() % alphabet.size()];
        }
        return line;
    };
    int roundsWithData = 0;
    for (int round = 0; round < 300; ++round) {
        std::string content;
        const size_t lines = random() % 40;
        for (size_t i = 0; i < lines; ++i) {
            content += randomLine() + (random() % 4 == 0 ? "\r\n" : "\n");
        }
        const Built s = BuildText(content);
        if (s.hasData) {
            ++roundsWithData;
            EXPECT_EQ(s.start % 4, 0u);
            EXPECT_EQ(s.length % 4, 0u);
            EXPECT_GE(s.start, HEX_IMAGE_BASE);
            // Summed in 64 bits so that a bad range cannot wrap around and pass.
            EXPECT_LE(uint64_t{s.start} + s.length, uint64_t{HEX_IMAGE_BASE} + HEX_IMAGE_SIZE);
            EXPECT_GE(s.length, 4u);
        } else {
            EXPECT_EQ(s.start + s.length, 0u);
        }
        // The programming reader goes through the same file without harm.
        ASSERT_TRUE(source.Rewind());
        uint8_t buffer[HEX_LINE_BUFFER_SIZE];
        // A text of n bytes has at most n lines, so this bound leaves calls to spare for reading
        // on at the end of the file; an empty text still gets one. Results are ignored, as only
        // the memory accesses matter here.
        for (size_t i = 0; i < 2 * content.size() + 1; ++i) {
            source.ReadRecord(buffer, 995);
        }
    }
    EXPECT_GT(roundsWithData, 30);  // the generator reaches the image, not only the stop rules
}

}  // namespace
