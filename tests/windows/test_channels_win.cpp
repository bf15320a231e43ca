// The Windows channels' own parts, run under Wine: the system's HID back end (no HID device
// exists there, so what it must do without one) and the names of COM ports.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "channels/hid_channel.h"
#include "channels/hid_open_failure.h"
#include "channels/win/com_ports.h"

namespace {

TEST(WindowsHidBackend, IdsThatNoPresentDeviceHasAreNotFound) {
    const std::vector<HidDeviceInfo> present = SystemHidBackend().Enumerate();
    constexpr uint32_t VENDOR = 0xFFFF;
    uint32_t product = 0xFFFE;
    // Steps the product id down until no listed device has the pair: if FFFF:FFFE were present,
    // FFFF:FFFD would be tried next. The test therefore holds on a machine with any HID devices
    // attached.
    while (std::any_of(present.begin(), present.end(), [&](const HidDeviceInfo& device) {
        return device.vendorId == VENDOR && device.productId == product;
    })) {
        --product;
    }
    CHidChannel channel;
    EXPECT_FALSE(channel.Open(VENDOR, product));
    EXPECT_FALSE(channel.IsOpen());
    char text[96];
    // %X does not pad, so an untouched pair reads "VID= 0xFFFF and PID= 0xFFFE".
    std::snprintf(text, sizeof(text), "USB Device with VID= 0x%X and PID= 0x%X is not found",
                  VENDOR, product);
    EXPECT_EQ(channel.LastOpenFailure().kind, OpenFailureKind::NotFound);
    EXPECT_EQ(channel.LastOpenFailure().headline, text);
    uint8_t buffer[64];
    // After a failed open the channel must still take calls: a read yields 0 bytes and a write
    // reports false.
    EXPECT_EQ(channel.Read(buffer, sizeof(buffer)), 0);
    EXPECT_FALSE(channel.Write(buffer, sizeof(buffer)));
}

TEST(WindowsHidBackend, AnOpenThatFailsSaysWhyInTheSystemsWords) {
    HidDeviceInfo device;
    device.path = "\\\\?\\hid#vid_ffff&pid_fffe#0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}";
    EXPECT_EQ(SystemHidBackend().Open(device.path), nullptr);
    const std::string detail = DescribeHidOpenFailure(device);
    // rfind with position 0 matches only at the start, so the detail must begin with the device's
    // path.
    EXPECT_EQ(detail.rfind(device.path + ": ", 0), 0u) << detail;
    // A device that is absent must not be reported as one that refused access.
    EXPECT_EQ(detail.find("refused"), std::string::npos) << detail;
}

TEST(ComPortNames, NumberOfEachSpelling) {
    const struct {
        const char* name;
        uint32_t number;
    } cases[] = {
        {"COM5", 5},        {"com12", 12},   {"\\\\.\\COM5", 5}, {"\\\\.\\com256", 256},
        {"COM4096", 4096},  {"COM", 0},      {"COM0", 0},        {"COM05", 0},
        {"COM5x", 0},       {"COM12345", 0}, {"LPT1", 0},        {"/dev/ttyS0", 0},
        {"\\\\.\\LPT1", 0}, {"", 0},
    };
    // 0 stands for "not a COM port name": a leading zero (COM05), trailing characters (COM5x) and
    // five digits (COM12345) all give it, while case and the device prefix do not matter.
    for (const auto& c : cases) {
        EXPECT_EQ(ComPortNumber(c.name), c.number) << c.name;
    }
    EXPECT_EQ(ComPortDevice(17), "\\\\.\\COM17");
}

}  // namespace
