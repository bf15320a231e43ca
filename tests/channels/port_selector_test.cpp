// Choosing a serial port by its USB identity, the udev rules written and found, and the UDP
// probe on 127.0.0.1.
#include "channels/port_selector.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "diagnostics/udev_rule.h"
#include "diagnostics/udp_probe.h"

namespace fs = std::filesystem;

namespace {

SerialPortInfo UsbPort(uint32_t number, const std::string& path, uint16_t vendorId,
                       uint16_t productId, const std::string& serial) {
    SerialPortInfo port;
    port.number = number;
    port.path = path;
    // Set here for every port built this way; the on-board port in the test below is not given a
    // USB identity.
    port.usb.present = true;
    port.usb.vendorId = vendorId;
    port.usb.productId = productId;
    port.usb.serial = serial;
    return port;
}

}  // namespace

// A selector names a serial number, a vendor and product id, or all three, and must leave exactly
// one port. 2E8A:000A fits both ttyACM ports and is refused with two candidates, while adding E67
// settles it. For the dual-port adapter even ids plus serial number leave two.
TEST(UsbPortSelector, OnePortOrTheReasonWithTheCandidates) {
    SerialPortInfo onBoard;
    onBoard.number = 1;
    onBoard.path = "/dev/ttyS0";
    // A dual-port adapter: two ports with one serial number.
    const std::vector<SerialPortInfo> ports = {
        onBoard,
        UsbPort(33, "/dev/ttyUSB0", 0x0403, 0x6001, "A9X1"),
        UsbPort(34, "/dev/ttyUSB1", 0x0403, 0x6010, "FT2"),
        UsbPort(35, "/dev/ttyUSB2", 0x0403, 0x6010, "FT2"),
        UsbPort(65, "/dev/ttyACM0", 0x2E8A, 0x000A, "E66"),
        UsbPort(66, "/dev/ttyACM1", 0x2E8A, 0x000A, "E67"),
    };
    // The last four selectors are malformed rather than unmatched: an empty part, or an id of five
    // digits such as 04030, gets the usage text. A short id with a prefix, 0x403, is accepted.
    const struct Case {
        const char* selector;
        const char* path;        // "" when refused
        size_t candidates;       // when several matched
        const char* errorNames;  // in the error
    } cases[] = {
        {"usb:A9X1", "/dev/ttyUSB0", 0, ""},
        {"usb:0403:6001", "/dev/ttyUSB0", 0, ""},
        {"usb:0x403:0x6001:A9X1", "/dev/ttyUSB0", 0, ""},
        {"usb:2e8a:000a:E67", "/dev/ttyACM1", 0, ""},
        {"usb:2E8A:000A", "", 2, "COM65 /dev/ttyACM0 2E8A:000A serial E66"},
        {"usb:FT2", "", 2, "/dev/ttyUSB2"},
        {"usb:0403:6010:FT2", "", 2, "2 serial ports match"},
        {"usb:0403:6001:NOPE", "", 0, "no such serial port"},
        {"usb:NOPE", "", 0, "no such serial port"},
        {"usb:", "", 0, "expected usb:SERIAL"},
        {"usb:0403:", "", 0, "expected usb:SERIAL"},
        {"usb:04030:6001", "", 0, "expected usb:SERIAL"},
        {"usb:0403:6001:", "", 0, "expected usb:SERIAL"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.selector);
        // Holds for the malformed ones too, so that they get an error from the selection instead
        // of being taken for a device path.
        EXPECT_TRUE(IsUsbPortSelector(c.selector));
        const PortSelection selection = SelectUsbPort(c.selector, ports);
        EXPECT_EQ(selection.path, c.path);
        // Either a path or an error, never both and never neither.
        EXPECT_EQ(selection.error.empty(), std::string(c.path) != "");
        EXPECT_EQ(selection.candidates.size(), c.candidates);
        // An empty expected text is found at position 0, so this check passes by itself for the
        // cases that succeed.
        EXPECT_NE(selection.error.find(c.errorNames), std::string::npos) << selection.error;
    }
    // A path may well contain "usb-"; it is the "usb:" in front that makes a selector.
    EXPECT_FALSE(IsUsbPortSelector("/dev/serial/by-id/usb-FTDI_A9X1-if00-port0"));
    EXPECT_FALSE(IsUsbPortSelector("COM33"));
}

TEST(HidSelection, IdsAndSerialNumber) {
    const std::vector<HidDeviceInfo> devices = {{"/dev/hidraw0", 0x04D8, 0x003C, "", "A1"},
                                                {"/dev/hidraw1", 0x04D8, 0x003C, "", "B2"},
                                                {"/dev/hidraw2", 0x04D8, 0x003D, "", "A1"}};
    // An empty serial number accepts any device with the right ids. 0x104D8 must match nothing,
    // although its low 16 bits are 0x04D8.
    const struct Case {
        uint32_t vendorId;
        uint32_t productId;
        const char* serial;
        std::vector<std::string> paths;
    } cases[] = {
        {0x04D8, 0x003C, "", {"/dev/hidraw0", "/dev/hidraw1"}},
        {0x04D8, 0x003C, "B2", {"/dev/hidraw1"}},
        {0x04D8, 0x003D, "", {"/dev/hidraw2"}},
        {0x04D8, 0x003C, "C3", {}},
        {0x104D8, 0x003C, "", {}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> paths;
        for (const HidDeviceInfo& device :
             MatchingHidDevices(devices, c.vendorId, c.productId, c.serial)) {
            paths.push_back(device.path);
        }
        // Compares the order as well: matches come out in the order in which the devices were
        // listed.
        EXPECT_EQ(paths, c.paths) << c.serial;
    }
}

TEST(UdevRule, TheShippedRuleIsTheOneVelkorWritesForTheDefaultIds) {
    const UdevMatch match = UdevMatch::Usb(0x04D8, 0x003C);
    std::ifstream shipped(std::string(VELKOR_SOURCE_DIR) + "/res/60-velkor.rules");
    // The extra parentheses around the first argument keep this from being parsed as a function
    // declaration. A file that cannot be opened gives an empty text, which fails the comparison
    // below.
    const std::string text((std::istreambuf_iterator<char>(shipped)),
                           std::istreambuf_iterator<char>());
    // Compared byte for byte, comments included, so a change to the generated text needs the same
    // change in the rules file.
    EXPECT_EQ(text, UdevRuleText(match, "plugdev"));
    // uaccess in one rule, the group in another.
    int uaccessRules = 0;
    int groupRules = 0;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line[0] == '#') {
            continue;
        }
        const bool uaccess = line.find("TAG+=\"uaccess\"") != std::string::npos;
        const bool group = line.find("GROUP=\"plugdev\"") != std::string::npos;
        // For two bools, unequal means exactly one of them: a rule line with both grants fails,
        // and so does one with neither.
        EXPECT_NE(uaccess, group) << line;
        uaccessRules += uaccess ? 1 : 0;
        groupRules += group ? 1 : 0;
    }
    EXPECT_EQ(uaccessRules, 1);
    EXPECT_EQ(groupRules, 1);
}

// Each file but one misses for a single reason: commented out, another product id, no access
// granted, or a name not ending in .rules. The one to be found has upper-case ids, spaces around
// the operator and a rule continued on the next line.
TEST(UdevRule, InstalledRulesAreFoundByTheirIds) {
    char pattern[] = "/tmp/velkor-rules-XXXXXX";
    // mkdtemp writes the final name over the X characters, so the pattern must be a writable
    // array.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const fs::path folder = pattern;
    auto write = [&](const char* name, const std::string& text) {
        // The temporary stream is closed at the end of the statement, so the file is complete
        // before the search reads it.
        std::ofstream(folder / name) << text;
    };
    write("10-comment.rules",
          "# ATTRS{idVendor}==\"04d8\", ATTRS{idProduct}==\"003c\", MODE=\"0666\"\n");
    write("20-other.rules",
          "ATTRS{idVendor}==\"04d8\", ATTRS{idProduct}==\"003d\", MODE=\"0666\"\n");
    write("30-no-grant.rules",
          "ATTRS{idVendor}==\"04d8\", ATTRS{idProduct}==\"003c\", RUN+=\"x\"\n");
    write("40-upper.rules",
          "\nSUBSYSTEM==\"hidraw\", ATTRS{idVendor} == \"04D8\", \\\n ATTRS{idProduct}==\"003C\", "
          "TAG+=\"uaccess\"\n");
    write("50-velkor.txt",
          "ATTRS{idVendor}==\"04d8\", ATTRS{idProduct}==\"003c\", MODE=\"0666\"\n");
    // The folder that does not exist must be passed over without spoiling the result from the
    // other one.
    const std::vector<InstalledUdevRule> found =
        FindInstalledUdevRules(0x04D8, 0x003C, {folder.string(), "/nonexistent"});
    // Removed before the checks, since a failing ASSERT returns at once and would leave the folder
    // behind.
    fs::remove_all(folder);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].file, (folder / "40-upper.rules").string());
    EXPECT_EQ(found[0].line, 2u);
}

TEST(UdpProbe, LoopbackListenerIsNotRefusedAClosedPortIs) {
    const int listener = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port is still zero here, so the kernel picks a free one, and getsockname then tells
    // which.
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), length), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const uint16_t open = ntohs(address.sin_port);

    // The address is passed in host byte order, unlike sin_addr above. The listener never replies,
    // so the probe can report only that no refusal came.
    const UdpProbeResult heard = ProbeUdp(INADDR_LOOPBACK, open, 200);
    EXPECT_EQ(heard.route, UdpRoute::Loopback);
    EXPECT_EQ(heard.sourceAddress, "127.0.0.1");
    EXPECT_EQ(heard.answer, UdpAnswer::NoRefusal);
    uint8_t packet[8];
    // recv returns 0 for an empty datagram but -1 when none is waiting, so 0 shows that the probe
    // did arrive. MSG_DONTWAIT keeps the test from hanging if it did not.
    EXPECT_EQ(recv(listener, packet, sizeof packet, MSG_DONTWAIT), 0) << "one empty packet";
    close(listener);

    // The port is free again: the kernel answers with ICMP port unreachable.
    const UdpProbeResult refused = ProbeUdp(INADDR_LOOPBACK, open, 2000);
    EXPECT_EQ(refused.route, UdpRoute::Loopback);
    EXPECT_EQ(refused.answer, UdpAnswer::Refused);
}
