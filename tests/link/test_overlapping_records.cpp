// Two records for one address: the same data twice is harmless, other data is a contradiction
// that the device's flash cannot take (it cannot be written twice without an erase), refused
// before any request with both lines named.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "link/firmware_file.h"
#include "tests/support/firmware.h"
#include "tests/support/hex_builder.h"

namespace {

// With one value throughout a record, overlapping bytes agree or differ by the values alone,
// whatever the offset between the two records.
std::vector<uint8_t> Filled(size_t count, uint8_t value) {
    return std::vector<uint8_t>(count, value);
}

TEST(OverlappingRecords, OtherDataForAnAddressWrittenBeforeIsRefusedNamingBothLines) {
    struct Case {
        const char* name;
        std::string text;
        // The line that first wrote the contradicted byte, which need not be the first line the
        // later record overlaps.
        uint32_t earlierLine;
        uint32_t laterLine;
        // The lowest address where the data differ, in the form with bit 31 set, even when the
        // records leave that bit clear.
        const char* address;
    };
    const std::string head = LinearAddressLine(0x1D00);  // line 1
    const Case cases[] = {
        {"same address, one byte differs",
         head + HexRecordLine(0, 0x0010, Filled(16, 0xAA)) + HexRecordLine(0, 0x0100, {1}) +
             HexRecordLine(0, 0x001F, {0xAB}) + EofLine(),
         2, 4, "0x9D00001F"},
        {"partial overlap from below, after records in between",
         head + HexRecordLine(0, 0x0020, Filled(16, 0x11)) +
             HexRecordLine(0, 0x0030, Filled(16, 0x22)) +
             HexRecordLine(0, 0x0028, Filled(16, 0x11)) + EofLine(),
         3, 4, "0x9D000030"},
        {"bit 31 clear and set name one address",
         head + HexRecordLine(0, 0x0000, Filled(4, 0x01)) + LinearAddressLine(0x9D00) +
             HexRecordLine(0, 0x0002, Filled(4, 0x02)) + EofLine(),
         2, 4, "0x9D000002"},
        {"boot flash written twice",
         head + HexRecordLine(0, 0, {1}) + LinearAddressLine(0x1FC0) +
             HexRecordLine(0, 0x2FF0, Filled(8, 0x5A)) + HexRecordLine(0, 0x2FF4, Filled(8, 0x5B)) +
             EofLine(),
         4, 5, "0x9FC02FF4"},
        {"outside the program flash, written twice",
         head + HexRecordLine(0, 0, {1}) + LinearAddressLine(0x1D50) +
             HexRecordLine(0, 0x0000, Filled(8, 0x01)) + HexRecordLine(0, 0x0000, Filled(8, 0x02)) +
             EofLine(),
         4, 5, "0x9D500000"},
        {"a record across the end of the program flash",
         LinearAddressLine(0x1D4F) + HexRecordLine(0, 0xFFF8, Filled(16, 0x33)) +
             LinearAddressLine(0x1D50) + HexRecordLine(0, 0x0004, Filled(4, 0x44)) + EofLine(),
         2, 4, "0x9D500004"},
    };
    for (const Case& c : cases) {
        // Adds the case's name to any failure below, so the checks need not print it themselves.
        SCOPED_TRACE(c.name);
        const FileVerdict verdict = JudgeHexSnapshot(SnapshotOf(c.text, "fw.hex"));
        ASSERT_FALSE(verdict.Usable());
        EXPECT_EQ(verdict.refusal->line, c.laterLine) << verdict.Message();
        // The full sentence is matched, so swapping the two line numbers would fail the test.
        const std::string says = "line " + std::to_string(c.laterLine) + " writes " + c.address +
                                 " with other data than line " + std::to_string(c.earlierLine) +
                                 " wrote there";
        EXPECT_NE(verdict.Message().find(says), std::string::npos) << verdict.Message();
    }
}

TEST(OverlappingRecords, TheSameDataTwiceIsUsable) {
    const std::string head = LinearAddressLine(0x1D00);
    // In the first text 0x18 to 0x1B lies wholly inside 0x10 to 0x1F. In the second, 0x30 to 0x3F
    // just touches the record at 0x40, and 0x28 to 0x37 then overlaps it by eight bytes. The third
    // repeats four bytes in the boot flash.
    const std::string texts[] = {
        head + HexRecordLine(0, 0x0010, Filled(16, 0xAA)) +
            HexRecordLine(0, 0x0018, Filled(4, 0xAA)) + EofLine(),
        // Descending records that touch and overlap, with equal bytes.
        head + HexRecordLine(0, 0x0040, Filled(16, 0x07)) +
            HexRecordLine(0, 0x0030, Filled(16, 0x07)) +
            HexRecordLine(0, 0x0028, Filled(16, 0x07)) + EofLine(),
        head + HexRecordLine(0, 0, {1}) + LinearAddressLine(0x1FC0) +
            HexRecordLine(0, 0x0000, Filled(8, 0x5A)) + HexRecordLine(0, 0x0004, Filled(8, 0x5A)) +
            EofLine(),
        // Records in address order, each just after the last: the common file.
        MakeHexFile(500, 16),
    };
    for (const std::string& text : texts) {
        const FileVerdict verdict = JudgeHexSnapshot(SnapshotOf(text, "fw.hex"));
        // Only usability is checked, not the warnings: the boot flash text is usable although its
        // data there is not verified.
        EXPECT_TRUE(verdict.Usable()) << verdict.Message();
    }
}

}  // namespace
