// CHidChannel over a stand-in back end: the reports, the reads and the choice of device. The
// same tests run on Linux and, built for Windows, under Wine.
#include "channels/hid_channel.h"

#include <gtest/gtest.h>

#include <chrono>

#include "fake_hid_backend.h"

namespace {

// The messages print these ids without leading zeros, as 0x4D8 and 0x3C, which is the form the
// expected texts below use.
constexpr uint32_t VID = 0x04D8;
constexpr uint32_t PID = 0x003C;

// Puts three devices on the fake back end, of which only /dev/hidraw3 has both ids. The first
// differs in both ids and the third shares the vendor id only, so a match on the vendor alone
// would find two devices instead of one.
class HidChannelTest : public testing::Test {
  protected:
    void SetUp() override {
        m_backend.Add("/dev/hidraw0", 0x046D, 0xC52B);
        m_backend.Add("/dev/hidraw3", VID, PID);
        m_backend.Add("/dev/hidraw4", VID, 0x00AA);
    }
    // Hands back the state behind the opened device. It lives in the back end's std::map, whose
    // references survive later insertions, so a test can queue reads and inspect writes through it
    // even after the channel is closed.
    FakeDeviceState& Open() {
        EXPECT_TRUE(m_channel.Open(VID, PID));
        return m_backend.states["/dev/hidraw3"];
    }
    // Declared before the channel, which holds its address: members are destroyed in reverse
    // order, so the back end outlives the channel.
    CFakeBackend m_backend;
    CHidChannel m_channel{&m_backend};
};

}  // namespace

// Each report is 65 bytes: a zero id byte, then 64 data bytes, with 0xFF filling what the data
// leaves free. A write of 129 bytes becomes three reports carrying 64, 64 and 1 bytes, the last
// one padded with 63 bytes of 0xFF.
TEST_F(HidChannelTest, WriteSplitsIntoPaddedReports) {
    const struct {
        uint32_t length;
        std::vector<size_t> dataPerReport;
    } cases[] = {{1, {1}}, {64, {64}}, {65, {64, 1}}, {100, {64, 36}}, {129, {64, 64, 1}}};
    FakeDeviceState& device = Open();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        // The channel stays open across the cases and the fake appends every report, so the
        // earlier ones must go before counting.
        device.written.clear();
        std::vector<uint8_t> data(c.length);
        for (size_t i = 0; i < data.size(); ++i) {
            // Makes the chunks differ: bytes 0, 64 and 128 become 1, 193 and 129, so a chunk sent
            // twice or from the wrong offset fails the comparison.
            data[i] = static_cast<uint8_t>(i * 7 + 1);
        }
        EXPECT_TRUE(m_channel.Write(data.data(), c.length));
        ASSERT_EQ(device.written.size(), c.dataPerReport.size());
        size_t offset = 0;
        for (size_t r = 0; r < device.written.size(); ++r) {
            const Report& report = device.written[r];
            // Has to stop the test on a mismatch, because the iterator arithmetic below relies on
            // 65 bytes being there.
            ASSERT_EQ(report.size(), 65u);
            EXPECT_EQ(report[0], 0x00);
            const size_t n = c.dataPerReport[r];
            EXPECT_EQ(Report(report.begin() + 1, report.begin() + 1 + n),
                      Report(data.begin() + offset, data.begin() + offset + n));
            EXPECT_EQ(Report(report.begin() + 1 + n, report.end()), Report(64 - n, 0xFF));
            offset += n;
        }
    }
}

TEST_F(HidChannelTest, NothingIsSentForAnEmptyWriteOrAClosedChannel) {
    uint8_t data[4] = {1, 2, 3, 4};
    EXPECT_FALSE(m_channel.Write(data, 4));  // not open yet
    FakeDeviceState& device = Open();
    EXPECT_FALSE(m_channel.Write(data, 0));
    EXPECT_TRUE(device.written.empty());
    m_channel.Close();
    EXPECT_FALSE(m_channel.Write(data, 4));
    EXPECT_TRUE(device.written.empty());
}

// 100 bytes take two reports. A failed first report neither stops the second nor fails the write;
// the result follows the last report alone, so {-1, 65} gives true and {65, -1} gives false.
TEST_F(HidChannelTest, EveryReportIsWrittenAndTheLastDecides) {
    const struct {
        std::vector<int> results;
        bool expected;
    } cases[] = {{{-1, 65}, true}, {{65, -1}, false}, {{-1, -1}, false}};
    FakeDeviceState& device = Open();
    std::vector<uint8_t> data(100, 0x42);
    for (const auto& c : cases) {
        // The fake picks a result by the index of the report in this list, so clearing it also
        // restarts the results at the first one.
        device.written.clear();
        device.writeResults = c.results;
        EXPECT_EQ(m_channel.Write(data.data(), 100), c.expected);
        EXPECT_EQ(device.written.size(), 2u);
    }
}

TEST_F(HidChannelTest, ReadDeliversTheReportsDataBytes) {
    FakeDeviceState& device = Open();
    Report input(64);
    for (size_t i = 0; i < input.size(); ++i) {
        // Gives 0xC0 to 0xFF, since i stays below 64 and changes the low six bits only. No byte is
        // zero, so the zero checked at buffer[64] shows that nothing was written past the report.
        input[i] = static_cast<uint8_t>(0xC0 ^ i);
    }
    device.toRead.push_back(input);
    uint8_t buffer[245] = {};
    ASSERT_EQ(m_channel.Read(buffer, sizeof buffer), 64);
    EXPECT_EQ(Report(buffer, buffer + 64), input);
    EXPECT_EQ(buffer[64], 0);
    // Nothing pending: 0, and exactly one wait per call.
    const int callsBefore = device.readCalls;
    EXPECT_EQ(m_channel.Read(buffer, sizeof buffer), 0);
    // The fake returns 0 at once when its queue is empty, so a channel that retried inside one
    // call would show up as extra reads here.
    EXPECT_EQ(device.readCalls, callsBefore + 1);
}

// 65 bytes starting with 0x00 are taken as id plus data, so the 0x99 at index 64 must arrive at
// index 63. The fake cuts a report to the capacity it is given, so the channel has to read with
// room for 65 bytes even though the caller's buffer holds 64.
TEST_F(HidChannelTest, ReportWithItsIdInFrontLosesTheId) {
    FakeDeviceState& device = Open();
    Report input(65, 0x11);
    input[0] = 0x00;
    input[64] = 0x99;
    device.toRead.push_back(input);
    uint8_t buffer[64] = {};
    ASSERT_EQ(m_channel.Read(buffer, sizeof buffer), 64);
    EXPECT_EQ(buffer[0], 0x11);
    EXPECT_EQ(buffer[63], 0x99);
}

// The fake fails at once when the device is gone, so the time measured here must be spent by the
// channel itself. Two reads of 100 ms each come to about 200 ms; the limit of 150 ms leaves some
// slack but is more than a single wait could reach.
TEST_F(HidChannelTest, DeviceGoneReadsZeroWithoutSpinning) {
    FakeDeviceState& device = Open();
    device.gone = true;
    uint8_t buffer[64];
    EXPECT_EQ(m_channel.Read(buffer, sizeof buffer), 0);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(m_channel.Read(buffer, sizeof buffer), 0);
    EXPECT_EQ(m_channel.Read(buffer, sizeof buffer), 0);
    // Later reads wait out the read time themselves, the device no longer does.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));
    EXPECT_FALSE(m_channel.Write(buffer, 4));
}

TEST_F(HidChannelTest, MatchingDeviceIsOpenedAndRemembered) {
    ASSERT_TRUE(m_channel.Open(VID, PID));
    EXPECT_TRUE(m_channel.IsOpen());
    // One entry means that the devices with other ids were not even tried.
    EXPECT_EQ(m_backend.opened, std::vector<std::string>{"/dev/hidraw3"});
    EXPECT_EQ(m_channel.DevicePath(), "/dev/hidraw3");
    m_channel.Close();
    EXPECT_FALSE(m_channel.IsOpen());
    // Closing a closed channel must be harmless and must not clear the path.
    m_channel.Close();
    EXPECT_EQ(m_channel.DevicePath(), "/dev/hidraw3");  // kept for the removal notice
}

// Which device an open takes, or which message it shows instead, by the devices present.
TEST(HidChannelSelection, OneDeviceOrAMessageThatSaysWhyNot) {
    // The ids are left out because every device in the table gets VID and PID; only path, serial
    // number and access vary.
    struct Device {
        const char* path;
        const char* serial;
        bool openable;
    };
    const struct Case {
        const char* what;
        std::vector<Device> devices;  // all with the ids VID:PID
        std::string serial;           // given to Open
        const char* opened;           // "" when the open fails
        const char* text;             // the message, "" for none
        std::vector<std::string> detailNames;
    } cases[] = {
        {"one device", {{"/dev/hidraw1", "A1", true}}, "", "/dev/hidraw1", "", {}},
        {"none", {}, "", "", "USB Device with VID= 0x4D8 and PID= 0x3C is not found", {}},
        {"two, no serial",
         {{"/dev/hidraw1", "A1", true}, {"/dev/hidraw2", "B2", true}},
         "",
         "",
         "USB Device with VID= 0x4D8 and PID= 0x3C is present more than once",
         {"/dev/hidraw1 (serial A1)", "/dev/hidraw2 (serial B2)", "04D8:003C:SERIAL"}},
        {"two, the serial picks one",
         {{"/dev/hidraw1", "A1", true}, {"/dev/hidraw2", "B2", true}},
         "B2",
         "/dev/hidraw2",
         "",
         {}},
        {"no device with that serial",
         {{"/dev/hidraw1", "A1", true}},
         "C3",
         "",
         "USB Device with VID= 0x4D8 and PID= 0x3C is not found",
         {"C3"}},
        {"present, cannot be opened",
         {{"/dev/hidraw1", "A1", false}},
         "",
         "",
         "USB Device with VID= 0x4D8 and PID= 0x3C is present but cannot be opened",
         {"/dev/hidraw1"}},
        // An unopenable twin is no reason to take the other one: the choice stays the user's.
        {"two, one cannot be opened",
         {{"/dev/hidraw1", "A1", false}, {"/dev/hidraw2", "B2", true}},
         "",
         "",
         "USB Device with VID= 0x4D8 and PID= 0x3C is present more than once",
         {"/dev/hidraw1", "/dev/hidraw2"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh back end and channel for each case, so that no device or failure is carried over
        // from the one before.
        CFakeBackend backend;
        for (const Device& device : c.devices) {
            backend.Add(device.path, VID, PID, device.openable, device.serial);
        }
        CHidChannel channel(&backend);
        // Wrapped in std::string so that the text is compared, not the pointers. An empty name
        // stands for an open that must return false.
        EXPECT_EQ(channel.Open(VID, PID, c.serial), std::string(c.opened) != "");
        EXPECT_EQ(channel.IsOpen(), std::string(c.opened) != "");
        if (channel.IsOpen()) {
            EXPECT_EQ(channel.DevicePath(), c.opened);
        }
        const OpenFailure& failure = channel.LastOpenFailure();
        // A successful open must leave no failure behind, and there is no text to compare then.
        if (std::string(c.text).empty()) {
            EXPECT_FALSE(failure);
            continue;
        }
        EXPECT_EQ(failure.headline, c.text);
        for (const std::string& name : c.detailNames) {
            // The candidates and the hint are looked for in the reason, as the headline is already
            // compared in full above. With two equal devices the reason has to list both, with
            // their serial numbers, and the form that picks one.
            EXPECT_NE(failure.reason.find(name), std::string::npos) << failure.reason;
        }
    }
}

// One channel goes through all the cases, so each failed open must replace the failure left by the
// one before. With no serial number given, reason and headline are the same text.
TEST_F(HidChannelTest, NoMatchingDeviceShowsTheIdsInHex) {
    const struct {
        uint32_t vendorId;
        uint32_t productId;
        const char* text;
    } cases[] = {
        {0x04D8, 0x003D, "USB Device with VID= 0x4D8 and PID= 0x3D is not found"},
        {0xABCD, 0x003C, "USB Device with VID= 0xABCD and PID= 0x3C is not found"},
        // The device's ids are 16-bit: a wider argument never matches, even in its low half.
        {0x104D8, 0x003C, "USB Device with VID= 0x104D8 and PID= 0x3C is not found"},
        {0x04D8, 0x1003C, "USB Device with VID= 0x4D8 and PID= 0x1003C is not found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_FALSE(m_channel.Open(c.vendorId, c.productId));
        EXPECT_FALSE(m_channel.IsOpen());
        EXPECT_EQ(m_channel.LastOpenFailure().kind, OpenFailureKind::NotFound);
        EXPECT_EQ(m_channel.LastOpenFailure().headline, c.text);
        EXPECT_EQ(m_channel.LastOpenFailure().reason, c.text);
    }
    CFakeBackend empty;
    m_channel.SetBackend(&empty);
    // An empty device list must give the same message as a list without a match.
    EXPECT_FALSE(m_channel.Open(VID, PID));
    EXPECT_EQ(m_channel.LastOpenFailure().headline,
              "USB Device with VID= 0x4D8 and PID= 0x3C is not found");
}

TEST_F(HidChannelTest, MatchesDevicePathIgnoresLetterCase) {
    CFakeBackend backend;
    backend.Add("/dev/HidRaw7", VID, PID);
    m_channel.SetBackend(&backend);
    ASSERT_TRUE(m_channel.Open(VID, PID));
    EXPECT_TRUE(m_channel.MatchesDevicePath("/dev/hidraw7"));
    EXPECT_TRUE(m_channel.MatchesDevicePath("/DEV/HIDRAW7"));
    // This is the fixture's matching device, which the replaced back end does not list; the
    // comparison is with the path opened last.
    EXPECT_FALSE(m_channel.MatchesDevicePath("/dev/hidraw3"));
    EXPECT_FALSE(m_channel.MatchesDevicePath(nullptr));
}
