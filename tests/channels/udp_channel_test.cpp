/*
 * Runs CUdpChannel against real UDP sockets on loopback, where CPeer plays the device. The channel
 * has no known address until it has written, so the fixture's Connect opens it, sends one packet
 * and keeps the sender address that the peer saw. Tests that send to the channel need that address
 * and so call Connect first. The remaining tests cover reading before a write, the closed state
 * and the byte order of the port.
 */
#include "channels/udp_channel.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// The port is given in host order and converted here, while inet_addr already returns network
// order and is stored as it comes.
sockaddr_in Address(const char* ip, uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = inet_addr(ip);
    return address;
}

// The device's end: a socket bound on a loopback address, with a bounded receive.
class CPeer {
  public:
    // Port 0 lets the system pick a free port. A failed bind is only recorded, so a test has to
    // ask Bound() and then fail or skip.
    explicit CPeer(const char* ip, uint16_t port = 0) {
        m_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = Address(ip, port);
        m_bound =
            m_fd >= 0 && bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        // Bounds Receive to two seconds, so a packet that never comes fails a test instead of
        // hanging it.
        timeval wait{2, 0};
        setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        // Read back after the bind, because only then has port 0 become a real number for Port()
        // to return.
        socklen_t length = sizeof m_address;
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&m_address), &length);
    }
    ~CPeer() {
        if (m_fd >= 0) {
            close(m_fd);
        }
    }
    // The object owns its descriptor, and a copy would close it a second time.
    CPeer(const CPeer&) = delete;
    CPeer& operator=(const CPeer&) = delete;

    bool Bound() const { return m_bound; }
    uint16_t Port() const { return ntohs(m_address.sin_port); }
    const sockaddr_in& LocalAddress() const { return m_address; }
    const sockaddr_in& LastSender() const { return m_sender; }

    // A timeout or an error gives an empty vector, so comparing with the expected bytes fails by
    // itself. A received packet also sets the address that LastSender returns.
    std::vector<uint8_t> Receive() {
        std::vector<uint8_t> bytes(2048);
        socklen_t length = sizeof m_sender;
        ssize_t n = recvfrom(m_fd, bytes.data(), bytes.size(), 0,
                             reinterpret_cast<sockaddr*>(&m_sender), &length);
        bytes.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return bytes;
    }
    bool SendTo(const sockaddr_in& to, const std::vector<uint8_t>& bytes) {
        return sendto(m_fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                      sizeof to) == static_cast<ssize_t>(bytes.size());
    }

  private:
    int m_fd = -1;
    bool m_bound = false;
    sockaddr_in m_address{};
    sockaddr_in m_sender{};
};

// Reads until a packet arrives or 1 s passed.
uint16_t ReadWithin(CUdpChannel& channel, uint8_t* buffer, uint32_t capacity) {
    const auto deadline = Clock::now() + std::chrono::seconds(1);
    while (Clock::now() < deadline) {
        // Zero means nothing was delivered yet, so the loop tries again until the deadline.
        if (uint16_t n = channel.Read(buffer, capacity)) {
            return n;
        }
    }
    return 0;
}

// Reads for a while, long enough for a sent loopback packet to have arrived; the total.
uint32_t ReadForAWhile(CUdpChannel& channel, uint8_t* buffer, uint32_t capacity) {
    // A sum of zero proves that none of the ten reads delivered anything.
    uint32_t total = 0;
    for (int i = 0; i < 10; ++i) {
        total += channel.Read(buffer, capacity);
    }
    return total;
}

class UdpChannelTest : public testing::Test {
  protected:
    // Opens the channel towards the peer and sends a first packet, which binds the channel's
    // socket; the peer learns the channel's address from it.
    void Connect() {
        ASSERT_TRUE(m_peer.Bound());
        ASSERT_TRUE(m_channel.Open(m_peer.Port(), inet_addr("127.0.0.1")));
        const uint8_t hello[] = {0x01, 0x02, 0x03};
        ASSERT_EQ(m_channel.Write(hello, sizeof hello), 3);
        ASSERT_EQ(m_peer.Receive(), (std::vector<uint8_t>{0x01, 0x02, 0x03}));
        // Valid only after the Receive above, which filled in the sender.
        m_channelAddress = m_peer.LastSender();
    }

    CPeer m_peer{"127.0.0.1"};
    CUdpChannel m_channel;
    sockaddr_in m_channelAddress{};
};

}  // namespace

TEST_F(UdpChannelTest, RoundTripOnePacketPerFrame) {
    Connect();
    std::vector<uint8_t> reply(10);
    for (size_t i = 0; i < reply.size(); ++i) {
        reply[i] = static_cast<uint8_t>(0xF0 + i);
    }
    ASSERT_TRUE(m_peer.SendTo(m_channelAddress, reply));
    uint8_t buffer[245];
    ASSERT_EQ(ReadWithin(m_channel, buffer, sizeof buffer), 10);
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 10), reply);
}

TEST_F(UdpChannelTest, OversizedPacketIsDroppedAndTheNextStillArrives) {
    Connect();
    // 300 bytes exceed the 245 offered to Read. Delivering a shortened packet would make the total
    // 245 instead of 0.
    ASSERT_TRUE(m_peer.SendTo(m_channelAddress, std::vector<uint8_t>(300, 0x55)));
    uint8_t buffer[300];
    EXPECT_EQ(ReadForAWhile(m_channel, buffer, 245), 0u);
    // Exactly the capacity, so this is the largest packet that must still pass; index 244 is its
    // last byte.
    ASSERT_TRUE(m_peer.SendTo(m_channelAddress, std::vector<uint8_t>(245, 0x66)));
    EXPECT_EQ(ReadWithin(m_channel, buffer, 245), 245);
    EXPECT_EQ(buffer[244], 0x66);
}

TEST_F(UdpChannelTest, PacketFromAnotherHostIsDropped) {
    Connect();
    CPeer stranger("127.0.0.2");
    if (!stranger.Bound()) {
        GTEST_SKIP() << "127.0.0.2 is not usable here";
    }
    ASSERT_TRUE(stranger.SendTo(m_channelAddress, {0xAA, 0xBB}));
    uint8_t buffer[245];
    EXPECT_EQ(ReadForAWhile(m_channel, buffer, sizeof buffer), 0u);
    // The device itself still gets through, from any of its ports.
    CPeer otherPortSameHost("127.0.0.1");
    // m_peer still holds its own port, so this packet has a new source port but the same IP
    // address.
    ASSERT_TRUE(otherPortSameHost.SendTo(m_channelAddress, {0xCC}));
    EXPECT_EQ(ReadWithin(m_channel, buffer, sizeof buffer), 1);
    EXPECT_EQ(buffer[0], 0xCC);
}

TEST_F(UdpChannelTest, ReadBeforeTheFirstWriteGivesZeroPromptly) {
    ASSERT_TRUE(m_channel.Open(m_peer.Port(), inet_addr("127.0.0.1")));
    uint8_t buffer[245];
    const auto start = Clock::now();
    EXPECT_EQ(m_channel.Read(buffer, sizeof buffer), 0);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));
}

TEST_F(UdpChannelTest, OpenCloseStates) {
    EXPECT_FALSE(m_channel.IsOpen());
    uint8_t buffer[4] = {};
    // On a closed channel Write reports -1 whereas Read reports 0, the same as when no packet
    // came.
    EXPECT_EQ(m_channel.Write(buffer, 1), -1);
    EXPECT_EQ(m_channel.Read(buffer, sizeof buffer), 0);
    ASSERT_TRUE(m_channel.Open(6234, inet_addr("127.0.0.1")));
    EXPECT_TRUE(m_channel.IsOpen());
    m_channel.Close();
    EXPECT_FALSE(m_channel.IsOpen());
    m_channel.Close();
    EXPECT_FALSE(m_channel.IsOpen());
}

TEST(UdpChannelPort, DefaultPortGoesOutHighByteFirst) {
    CPeer device("127.0.0.1", 6234);
    if (!device.Bound()) {
        GTEST_SKIP() << "port 6234 is in use on this machine";
    }
    // 6234 is 0x185A, so network order puts 0x18 first in memory. Swapped bytes would address port
    // 23064, and the device would receive nothing.
    const auto* wire = reinterpret_cast<const uint8_t*>(&device.LocalAddress().sin_port);
    ASSERT_EQ(wire[0], 0x18);
    ASSERT_EQ(wire[1], 0x5A);
    CUdpChannel channel;
    ASSERT_TRUE(channel.Open(6234, inet_addr("127.0.0.1")));
    const uint8_t frame[] = {0x01, 0x01, 0x10, 0x21, 0x04};
    ASSERT_EQ(channel.Write(frame, sizeof frame), 5);
    EXPECT_EQ(device.Receive(), std::vector<uint8_t>(frame, frame + sizeof frame));
}
