// The command line's parsing of transports and its progress line.
#include <gtest/gtest.h>

#include "cli/transport.h"

namespace {

TEST(HidIds, ParsedAsHexWithDefaults) {
    struct Case {
        const char* text;
        bool ok;
        uint16_t vendor;
        uint16_t product;
    };
    // The 0x prefix, letter case and leading zeros don't matter, so "0x4d8:0x3c" gives 0x04D8 and
    // 0x003C. "10000:1" fails because 0x10000 is one past what 16 bits hold, and a lone vendor
    // doesn't borrow the default product.
    const Case cases[] = {
        {"", true, 0x04D8, 0x003C},
        {"04D8:003C", true, 0x04D8, 0x003C},
        {"0x4d8:0x3c", true, 0x04D8, 0x003C},
        {"FFFF:0", true, 0xFFFF, 0x0000},
        {"04D8", false, 0, 0},
        {"04D8:", false, 0, 0},
        {"10000:1", false, 0, 0},
        {"04D8:00G1", false, 0, 0},
    };
    for (const Case& c : cases) {
        // Starting from zero exposes a success that writes nothing, since every accepted row
        // expects a nonzero vendor.
        uint16_t vendor = 0;
        uint16_t product = 0;
        std::string error;
        EXPECT_EQ(ParseHidIds(c.text, vendor, product, error), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(vendor, c.vendor) << c.text;
            EXPECT_EQ(product, c.product) << c.text;
        } else {
            EXPECT_FALSE(error.empty()) << c.text;
        }
    }
}

// The serial is everything after the second colon, so "SN:with:colons" stays whole, while a
// trailing colon with nothing behind it is an error.
TEST(HidTarget, IdsAndAnOptionalSerialNumber) {
    const struct {
        const char* text;
        bool ok;
        const char* described;
    } cases[] = {
        {"", true, "hid 04D8:003C"},
        {"04D8:003C", true, "hid 04D8:003C"},
        {"04d8:003c:A1", true, "hid 04D8:003C:A1"},
        {"04D8:003C:SN:with:colons", true, "hid 04D8:003C:SN:with:colons"},
        {"04D8:003C:", false, ""},
        {"04D8", false, ""},
        {"04D8:XYZ:A1", false, ""},
    };
    for (const auto& c : cases) {
        ChannelTarget target;
        std::string error;
        EXPECT_EQ(ResolveHid(c.text, target, error), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(target.kind, CHANNEL_HID);
            EXPECT_EQ(target.Describe(), c.described);
        } else {
            // Every refusal has to show the full expected form, even when only the product is
            // missing.
            EXPECT_NE(error.find("VID:PID:SERIAL"), std::string::npos) << error;
        }
    }
}

TEST(UdpTarget, HostOrderAddressAndDefaultPort) {
    struct Case {
        const char* text;
        bool ok;
        uint32_t address;
        uint32_t port;
    };
    // Ports 0 and 65536 sit just outside the accepted range, and a port without a host is refused.
    const Case cases[] = {
        {"127.0.0.1", true, 0x7F000001, 6234},
        {"127.0.0.2:7000", true, 0x7F000002, 7000},
        {"localhost:6234", true, 0x7F000001, 6234},
        {"127.0.0.1:0", false, 0, 0},
        {"127.0.0.1:65536", false, 0, 0},
        {"127.0.0.1:x", false, 0, 0},
        {":6234", false, 0, 0},
    };
    for (const Case& c : cases) {
        ChannelTarget target;
        std::string error;
        EXPECT_EQ(ResolveUdp(c.text, target, error), c.ok) << c.text << ": " << error;
        if (c.ok) {
            EXPECT_EQ(target.kind, CHANNEL_UDP);
            EXPECT_EQ(target.udpAddress, c.address) << c.text;
            EXPECT_EQ(target.udpPort, c.port) << c.text;
        }
    }
}

TEST(BaudRate, OnlyTheBootloadersRates) {
    // The order matters: a rate's position here is the index expected for it, so 57600 must give
    // 3.
    const uint32_t rates[] = {9600, 19200, 38400, 57600, 115200};
    for (uint32_t i = 0; i < 5; ++i) {
        // 99 is no valid index, so a call that leaves it unwritten fails even for 9600, whose
        // index is 0.
        uint32_t index = 99;
        std::string error;
        EXPECT_TRUE(BaudIndexOf(rates[i], index, error));
        EXPECT_EQ(index, i);
    }
    uint32_t index = 0;
    std::string error;
    EXPECT_FALSE(BaudIndexOf(4800, index, error));
    EXPECT_FALSE(error.empty());
}

}  // namespace
