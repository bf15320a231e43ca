// Replies the device sends when nobody asked: acknowledgements of a programming batch arriving
// while the face is reading the hex file for the image. The worker answers such a reply by
// building a batch from the same file, so the two readers must take turns; the image CRC must
// not change while the replies come in.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "link/crc16.h"
#include "link/loader_session.h"
#include "tests/support/hex_builder.h"
#include "tests/support/recording_notify.h"
#include "tests/support/temp_file.h"

namespace {

// A device on 127.0.0.1 that answers nothing it is asked and sends batch acknowledgements to
// whoever wrote to it last, as fast as it can, until told to stop.
class CAckingDevice {
public:
    CAckingDevice() {
        m_socket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(m_socket, reinterpret_cast<sockaddr*>(&local), sizeof(local));
        socklen_t size = sizeof(local);
        getsockname(m_socket, reinterpret_cast<sockaddr*>(&local), &size);
        m_port = ntohs(local.sin_port);
        m_thread = std::thread([this] { Run(); });
    }
    ~CAckingDevice() {
        m_stop = true;
        m_thread.join();
        close(m_socket);
    }
    uint16_t Port() const { return m_port; }
    uint64_t AcksSent() const { return m_acks.load(); }

private:
    void Run() {
        const uint8_t content[1] = {CMD_PROGRAM};
        const uint16_t crc = ComputeCrc16(content, 1);
        const uint8_t withCrc[3] = {CMD_PROGRAM, static_cast<uint8_t>(crc & 0xFF),
                                    static_cast<uint8_t>(crc >> 8)};
        uint8_t frame[8];
        const size_t frameBytes = StuffFrame(withCrc, 3, frame);
        sockaddr_in host{};
        bool known = false;
        while (!m_stop) {
            pollfd p{m_socket, POLLIN, 0};
            if (poll(&p, 1, 1) > 0) {
                uint8_t buffer[1024];
                socklen_t size = sizeof(host);
                if (recvfrom(m_socket, buffer, sizeof(buffer), 0,
                             reinterpret_cast<sockaddr*>(&host), &size) > 0) {
                    known = true;
                }
            }
            if (known && sendto(m_socket, frame, frameBytes, 0,
                                reinterpret_cast<const sockaddr*>(&host), sizeof(host)) > 0) {
                ++m_acks;
            }
        }
    }

    int m_socket = -1;
    uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<uint64_t> m_acks{0};
    std::thread m_thread;
};

TEST(StrayReplies, BatchAcknowledgementsDoNotDisturbTheImagePass) {
    CTempFile file(MakeHexFile(300, 32));
    CAckingDevice device;
    CRecordingNotify notify;
    CLoaderSession session;
    ASSERT_TRUE(session.m_hexSource.OpenPath(file.Path()));
    const uint16_t expected = session.ComputeImageCrc();

    ASSERT_TRUE(session.OpenChannel(CHANNEL_UDP, 0, 0, 0, 0, device.Port(), htonl(0x7F000001)));
    session.StartWorker(&notify);
    // A first write tells the device where to send; its acknowledgements then keep coming.
    ASSERT_TRUE(session.BuildRequest(CMD_VERSION, 3, 100));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (device.AcksSent() < 10 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_GE(device.AcksSent(), 10u);

    int passes = 0;
    int wrong = 0;
    for (; passes < 40; ++passes) {
        if (session.ComputeImageCrc() != expected) {
            ++wrong;
        }
    }
    session.StopWorker();
    session.CloseChannel();
    EXPECT_EQ(wrong, 0) << "of " << passes << " image passes while " << device.AcksSent()
                        << " acknowledgements arrived";
}

}  // namespace
