#include "channels/serial_channel.h"

#include <gtest/gtest.h>
#include <termios.h>

#include <chrono>
#include <numeric>

#include "message_recorder.h"
#include "pty_pair.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t BAUD_57600 = 3;

std::vector<uint8_t> AllByteValues() {
    std::vector<uint8_t> bytes(256);
    std::iota(bytes.begin(), bytes.end(), 0);
    return bytes;
}

// Collects what the channel reads until `count` bytes came or 2 s passed.
std::vector<uint8_t> ReadChannel(CSerialChannel& channel, size_t count) {
    std::vector<uint8_t> bytes;
    const auto deadline = Clock::now() + std::chrono::seconds(2);
    while (bytes.size() < count && Clock::now() < deadline) {
        uint8_t chunk[245];
        uint16_t n = channel.Read(chunk, sizeof chunk);
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
    return bytes;
}

class SerialChannelTest : public testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(m_pty.Ok()) << "no pseudo-terminals here"; }
    CPtyPair m_pty;
    CMessageRecorder m_messages;
};

}  // namespace

TEST_F(SerialChannelTest, EveryByteValuePassesBothWaysUnchanged) {
    CSerialChannel channel;
    ASSERT_TRUE(channel.OpenPath(m_pty.SlavePath(), BAUD_57600));
    EXPECT_TRUE(channel.IsOpen());
    EXPECT_EQ(channel.Path(), m_pty.SlavePath());
    const std::vector<uint8_t> all = AllByteValues();

    ASSERT_TRUE(channel.Write(all.data(), static_cast<uint32_t>(all.size())));
    EXPECT_EQ(m_pty.ReadMaster(all.size()), all);

    ASSERT_TRUE(m_pty.WriteMaster(all));
    EXPECT_EQ(ReadChannel(channel, all.size()), all);
    EXPECT_TRUE(m_messages.Messages().empty());
}

TEST_F(SerialChannelTest, LineSettingsSeenFromTheOtherEnd) {
    const struct {
        uint32_t baudIndex;
        speed_t speed;
    } cases[] = {{0, B9600}, {1, B19200}, {2, B38400}, {3, B57600}, {4, B115200}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.baudIndex);
        CSerialChannel channel;
        ASSERT_TRUE(channel.OpenPath(m_pty.SlavePath(), c.baudIndex));
        termios seen{};
        ASSERT_EQ(tcgetattr(m_pty.SlaveFd(), &seen), 0);
        EXPECT_EQ(cfgetospeed(&seen), c.speed);
        EXPECT_EQ(cfgetispeed(&seen), c.speed);
        EXPECT_EQ(seen.c_cflag & CSIZE, tcflag_t{CS8});
        EXPECT_EQ(seen.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
        EXPECT_EQ(seen.c_lflag & (ICANON | ECHO | ISIG), 0u);
        EXPECT_EQ(seen.c_oflag & OPOST, 0u);
        EXPECT_EQ(seen.c_iflag & (IXON | IXOFF | IXANY | ICRNL), 0u);
        EXPECT_EQ(seen.c_cc[VMIN], 0);
        EXPECT_EQ(seen.c_cc[VTIME], 0);
    }
}

TEST_F(SerialChannelTest, SecondOpenOfTheSamePortFails) {
    CSerialChannel first;
    ASSERT_TRUE(first.OpenPath(m_pty.SlavePath(), BAUD_57600));
    CSerialChannel second;
    EXPECT_FALSE(second.OpenPath(m_pty.SlavePath(), BAUD_57600));
    EXPECT_FALSE(second.IsOpen());
    ASSERT_EQ(m_messages.Messages().size(), 1u);
    EXPECT_EQ(m_messages.Messages()[0].text, "Not able to open com port!");
    EXPECT_NE(m_messages.Messages()[0].detail.find(m_pty.SlavePath()), std::string::npos);
    EXPECT_NE(m_messages.Messages()[0].detail.find("in use by another program"), std::string::npos);

    // Released on Close: now it can be had.
    EXPECT_TRUE(first.Close());
    EXPECT_TRUE(second.OpenPath(m_pty.SlavePath(), BAUD_57600));
}

TEST_F(SerialChannelTest, MissingPathReportsAndStaysClosed) {
    CSerialChannel channel;
    EXPECT_FALSE(channel.OpenPath("/dev/velkor-no-such-tty", BAUD_57600));
    EXPECT_FALSE(channel.IsOpen());
    ASSERT_EQ(m_messages.Messages().size(), 1u);
    EXPECT_EQ(m_messages.Messages()[0].text, "Not able to open com port!");
    EXPECT_EQ(m_messages.Messages()[0].caption, "");
    EXPECT_EQ(m_messages.Messages()[0].icon, MessageIcon::None);
    EXPECT_NE(m_messages.Messages()[0].detail.find("/dev/velkor-no-such-tty"), std::string::npos);
}

TEST_F(SerialChannelTest, NotATerminalIsRefusedAsSettings) {
    CSerialChannel channel;
    EXPECT_FALSE(channel.OpenPath("/dev/null", BAUD_57600));
    EXPECT_FALSE(channel.IsOpen());
    ASSERT_EQ(m_messages.Messages().size(), 1u);
    EXPECT_EQ(m_messages.Messages()[0].text, "Error in setting the COM port!");
}

TEST_F(SerialChannelTest, OpenWhileOpenReleasesTheOldPortEvenWhenTheNewOpenFails) {
    CPtyPair other;
    ASSERT_TRUE(other.Ok());
    struct {
        const char* name;
        bool newOpenSucceeds;
    } cases[] = {{"to another port", true}, {"to a missing port", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CSerialChannel channel;
        ASSERT_TRUE(channel.OpenPath(m_pty.SlavePath(), BAUD_57600));
        const std::string next = c.newOpenSucceeds ? other.SlavePath() : "/dev/velkor-no-such-tty";
        EXPECT_EQ(channel.OpenPath(next, BAUD_57600), c.newOpenSucceeds);
        EXPECT_EQ(channel.IsOpen(), c.newOpenSucceeds);
        CSerialChannel probe;
        EXPECT_TRUE(probe.OpenPath(m_pty.SlavePath(), BAUD_57600)) << "old port still held";
    }
}

TEST_F(SerialChannelTest, OpenByNumberThroughTheRegistry) {
    const uint32_t number = CSerialPortRegistry::Instance().NumberForPath(m_pty.SlavePath());
    ASSERT_GE(number, 97u);
    EXPECT_EQ(CSerialPortRegistry::Instance().NumberForPath(m_pty.SlavePath()), number);
    // A path named explicitly is offered in the port list while it exists.
    bool listed = false;
    for (const SerialPortInfo& port : CSerialChannel::ListPorts()) {
        listed = listed || (port.number == number && port.path == m_pty.SlavePath());
    }
    EXPECT_TRUE(listed);
    CSerialChannel channel;
    ASSERT_TRUE(channel.Open(number, BAUD_57600));
    EXPECT_EQ(channel.Path(), m_pty.SlavePath());
    const uint8_t byte = 0x11;  // XON: must not be eaten by flow control
    ASSERT_TRUE(channel.Write(&byte, 1));
    EXPECT_EQ(m_pty.ReadMaster(1), std::vector<uint8_t>{byte});
}

TEST_F(SerialChannelTest, ReadNeverReturnsMoreThanCapacity) {
    CSerialChannel channel;
    ASSERT_TRUE(channel.OpenPath(m_pty.SlavePath(), BAUD_57600));
    ASSERT_TRUE(m_pty.WriteMaster(std::vector<uint8_t>(100, 0xA5)));
    uint8_t buffer[16] = {};
    size_t total = 0;
    const auto deadline = Clock::now() + std::chrono::seconds(2);
    while (total < 100 && Clock::now() < deadline) {
        uint16_t n = channel.Read(buffer, 10);
        EXPECT_LE(n, 10);
        total += n;
    }
    EXPECT_EQ(total, 100u);
    EXPECT_EQ(channel.Read(buffer, 10), 0);  // nothing more waits
}

TEST_F(SerialChannelTest, CloseReportsWhetherAPortWasHeld) {
    CSerialChannel channel;
    EXPECT_FALSE(channel.Close());
    ASSERT_TRUE(channel.OpenPath(m_pty.SlavePath(), BAUD_57600));
    EXPECT_TRUE(channel.Close());
    EXPECT_FALSE(channel.IsOpen());
    EXPECT_FALSE(channel.Close());
    uint8_t buffer[8];
    EXPECT_EQ(channel.Read(buffer, sizeof buffer), 0);
    EXPECT_FALSE(channel.Write(buffer, 1));
}

TEST_F(SerialChannelTest, HungUpPortReadsZeroWithoutSpinning) {
    CSerialChannel channel;
    ASSERT_TRUE(channel.OpenPath(m_pty.SlavePath(), BAUD_57600));
    m_pty.CloseMaster();
    uint8_t buffer[64];
    constexpr int READS = 10;
    const auto start = Clock::now();
    for (int i = 0; i < READS; ++i) {
        const auto before = Clock::now();
        EXPECT_EQ(channel.Read(buffer, sizeof buffer), 0);
        EXPECT_LT(Clock::now() - before, std::chrono::seconds(1));
    }
    // Each read waits out its few milliseconds instead of returning at once.
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(READS * 4));
    EXPECT_FALSE(channel.Write(buffer, 4));
    EXPECT_TRUE(channel.IsOpen());  // closing is the owner's decision
}
