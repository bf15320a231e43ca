#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "link/commands.h"
#include "sim/sim_hid_backend.h"
#include "sim/sim_pty_transport.h"
#include "sim/sim_udp_transport.h"
#include "sim_test_util.h"

using namespace simtest;

namespace {

constexpr int REPLY_WAIT_MS = 2000;

// Returns a descriptor the caller must close, or -1 with errno left for the caller's message. Raw
// mode matters because frames are binary: the terminal layer would otherwise echo bytes, translate
// line ends or act on control characters.
int OpenRawTerminal(const std::string& path) {
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    termios line{};
    tcgetattr(fd, &line);
    cfmakeraw(&line);
    cfsetspeed(&line, B9600);
    tcsetattr(fd, TCSANOW, &line);
    return fd;
}

// A short write counts as a failure. ASSERT_EQ needs a function returning void, and it leaves only
// this helper, so the calling test still runs on.
void WriteAll(int fd, const Bytes& bytes) {
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

// Reads until `expected` bytes have come or the wait runs out.
Bytes ReadFor(int fd, size_t expected) {
    Bytes got;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(REPLY_WAIT_MS);
    while (got.size() < expected && std::chrono::steady_clock::now() < deadline) {
        pollfd entry{fd, POLLIN, 0};
        // poll also returns for a hang-up or an error, so POLLIN is checked before reading.
        if (poll(&entry, 1, 50) > 0 && (entry.revents & POLLIN) != 0) {
            uint8_t buffer[512];
            const ssize_t n = read(fd, buffer, sizeof(buffer));
            if (n > 0) {
                // Everything read is kept, even beyond `expected`, so surplus bytes make the
                // caller's comparison fail.
                got.insert(got.end(), buffer, buffer + n);
            }
        }
    }
    return got;
}

TEST(SimTransport, PseudoTerminalSurvivesTheHostReopeningThePort) {
    CSimDevice device;
    CSimPtyTransport transport(device);
    std::string error;
    ASSERT_TRUE(transport.Start(error)) << error;

    // As the host connects: the wake at 9600 baud, close, reopen at the bootloader's rate.
    int fd = OpenRawTerminal(transport.SlavePath());
    ASSERT_GE(fd, 0) << std::strerror(errno);
    WriteAll(fd, Bytes(std::begin(WAKE_STRING), std::end(WAKE_STRING)));
    // Lets the wake leave the terminal's output queue before the port is closed.
    tcdrain(fd);
    close(fd);
    fd = OpenRawTerminal(transport.SlavePath());
    ASSERT_GE(fd, 0) << std::strerror(errno);
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(REPLY_WAIT_MS);
    // The version request must not go out before the wake has taken effect, so the mode is polled
    // first.
    while (device.Mode() != SimMode::Bootloader && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }

    WriteAll(fd, Frame({CMD_VERSION}));
    const Bytes expected = Frame({CMD_VERSION, 1, 0});
    EXPECT_EQ(ReadFor(fd, expected.size()), expected);
    close(fd);
    transport.Stop();
    EXPECT_FALSE(transport.IsRunning());
}

TEST(SimTransport, UdpAnswersEachSenderAndClosesWhenTheDeviceDisappears) {
    SimConfig config;
    // The wake is not a frame, so the version request is the first one counted: its answer must
    // still arrive, and the transport must then end without a call to Stop.
    config.faults.disappearAfterFrames = 1;
    CSimDevice device(config);
    CSimUdpTransport transport(device);
    std::string error;
    ASSERT_TRUE(transport.Start(0, error)) << error;
    ASSERT_NE(transport.Port(), 0);

    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(transport.Port());
    auto send = [&](const Bytes& bytes) {
        sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to),
               sizeof(to));
    };
    send(Bytes(std::begin(WAKE_STRING), std::end(WAKE_STRING)));
    send(Frame({CMD_VERSION}));

    pollfd entry{fd, POLLIN, 0};
    ASSERT_GT(poll(&entry, 1, REPLY_WAIT_MS), 0);
    uint8_t packet[512];
    const ssize_t n = recv(fd, packet, sizeof(packet), 0);
    // Clamping n keeps the end of the range from falling before its start when recv returns -1.
    EXPECT_EQ(Bytes(packet, packet + std::max<ssize_t>(n, 0)), Frame({CMD_VERSION, 1, 0}));

    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(REPLY_WAIT_MS);
    // The reply can arrive before the transport has shut down, so its end is awaited rather than
    // checked at once.
    while (transport.IsRunning() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_FALSE(transport.IsRunning());
    close(fd);
}

TEST(SimTransport, HidStandInCarriesReportsBothWays) {
    SimConfig config = BootloaderConfig();
    config.faults.noiseBytes = 60;  // pushes the reply into a second input report
    CSimDevice device(config);
    CSimHidBackend backend(device);

    const std::vector<HidDeviceInfo> found = backend.Enumerate();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].vendorId, 0x04D8);
    EXPECT_EQ(found[0].productId, 0x003C);
    // A path that was not enumerated must give no device.
    EXPECT_EQ(backend.Open("/dev/hidraw9"), nullptr);
    std::unique_ptr<IHidDevice> hid = backend.Open(found[0].path);
    ASSERT_NE(hid, nullptr);

    uint8_t report[65];
    std::memset(report, 0xFF, sizeof(report));
    // The first byte is the report number, 0 here, and the 64 data bytes follow; the rest of the
    // report stays 0xFF as filler.
    report[0] = 0;
    const Bytes request = Frame({CMD_VERSION});
    std::memcpy(report + 1, request.data(), request.size());
    EXPECT_EQ(hid->Write(report, sizeof(report)), 65);

    Bytes wire;
    uint8_t input[64];
    for (int i = 0; i < 2; ++i) {
        // Input reports come without a report number, so each read gives 64 bytes of data.
        ASSERT_EQ(hid->Read(input, sizeof(input), REPLY_WAIT_MS), 64);
        wire.insert(wire.end(), input, input + 64);
    }
    const Bytes expected = Frame({CMD_VERSION, 1, 0});
    // The reply's content is 5 bytes with its CRC, so 60 noise bytes plus the frame pass the 64
    // bytes of one report. The frame is cut across both, and what follows it must be 0xFF padding.
    const size_t end = 60 + expected.size();
    EXPECT_EQ(Bytes(wire.begin() + 60, wire.begin() + static_cast<long>(end)), expected);
    EXPECT_TRUE(std::all_of(wire.begin() + static_cast<long>(end), wire.end(),
                            [](uint8_t byte) { return byte == 0xFF; }));
    // A read that times out returns 0, which shows that no third report was queued.
    EXPECT_EQ(hid->Read(input, sizeof(input), 20), 0);
}

}  // namespace
