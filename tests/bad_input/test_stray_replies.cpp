// Replies the device sends when nobody asked for them: copies of an earlier reply (a packet
// duplicated on the way, a resend answered twice) and acknowledgements that arrive while the
// face reads the hex file for the image. None of them may end a request it does not answer, so
// that every request is either answered or timed out; and the image pass must not be disturbed.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "controller/notify_queue.h"
#include "controller/operation_controller.h"
#include "link/crc16.h"
#include "link/loader_session.h"
#include "sim/sim_device.h"
#include "sim/sim_udp_transport.h"
#include "tests/controller/fake_view.h"
#include "tests/controller/update_run.h"
#include "tests/support/fake_clock.h"
#include "tests/support/firmware.h"
#include "tests/support/frames.h"
#include "tests/support/hex_builder.h"
#include "tests/support/recording_notify.h"

namespace {

// A session on no channel, stepped by hand as its worker would step it.
class StaleReply : public ::testing::Test {
  protected:
    void SetUp() override {
        m_session.OpenChannel(NoChannel(), 0);
        m_session.StartWorker(&m_notify);
        m_session.StopWorker();  // keeps the notify target, leaves the stepping to the test
        m_session.SetFrameTrace([this](bool outgoing, const uint8_t* bytes, size_t count) {
            if (outgoing && count > 0) {
                m_writtenCodes.push_back(count > 2 && bytes[1] == FRAME_DLE ? bytes[2] : bytes[1]);
            }
        });
    }
    void Round(const std::vector<uint8_t>& arriving = {}) {
        StepRound(m_session, m_clock, arriving);
    }
    size_t Written(uint8_t code) const {
        return static_cast<size_t>(std::count(m_writtenCodes.begin(), m_writtenCodes.end(), code));
    }
    // The version request answered; its reply's duplicate is still on its way.
    void Connected() {
        ASSERT_TRUE(m_session.BuildRequest(CMD_VERSION, 30, 200));
        Round();
        Round(ReplyFrame({CMD_VERSION, 1, 0}));
        ASSERT_EQ(m_notify.Entries().size(), 1u);
    }

    CFakeClock m_clock{1000};
    CLoaderSession m_session{&m_clock};
    CRecordingNotify m_notify;
    std::vector<uint8_t> m_writtenCodes;
};

TEST_F(StaleReply, DuplicateBeforeTheNextRequestGoesOutDoesNotCancelIt) {
    Connected();
    ASSERT_TRUE(m_session.BuildRequest(CMD_ERASE, 3, 100));  // the face, after the reply
    Round(ReplyFrame({CMD_VERSION, 1, 0}));                  // the duplicate comes first
    for (int i = 0; i < 200; ++i) {
        Round();
    }
    // The erase went out, was resent, and its silence was reported: never a request that
    // neither goes out nor ends.
    EXPECT_EQ(Written(CMD_ERASE), 3u);
    const auto entries = m_notify.Entries();
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries.back().kind, 'T');
    EXPECT_EQ(entries.back().code, CMD_ERASE);
}

TEST_F(StaleReply, DuplicateAfterTheNextRequestWentOutKeepsItsResends) {
    Connected();
    ASSERT_TRUE(m_session.BuildRequest(CMD_ERASE, 3, 100));
    Round();                                 // the erase is written
    Round(ReplyFrame({CMD_VERSION, 1, 0}));  // then the duplicate arrives; the erase's own reply
    for (int i = 0; i < 200; ++i) {          // is lost
        Round();
    }
    EXPECT_EQ(Written(CMD_ERASE), 3u);
    const auto entries = m_notify.Entries();
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries.back().kind, 'T');
    EXPECT_EQ(entries.back().code, CMD_ERASE);
}

TEST_F(StaleReply, TheAwaitedReplyStillAnswersAfterADuplicate) {
    Connected();
    ASSERT_TRUE(m_session.BuildRequest(CMD_ERASE, 3, 100));
    Round(ReplyFrame({CMD_VERSION, 1, 0}));
    Round();
    Round(ReplyFrame({CMD_ERASE}));
    for (int i = 0; i < 200; ++i) {
        Round();
    }
    EXPECT_EQ(Written(CMD_ERASE), 1u);
    const auto entries = m_notify.Entries();
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries.back().kind, 'R');
    EXPECT_EQ(entries.back().code, CMD_ERASE);
}

// A whole update against a device that sends every reply twice must end, and end well.
TEST(DuplicatingDevice, UpdateEndsWithAVerifiedFlash) {
    CSimDevice device;
    SimFaults faults;
    faults.duplicateRate = 1.0;
    device.SetFaults(faults);
    CSimUdpTransport udp(device);
    std::string error;
    ASSERT_TRUE(udp.Start(0, error)) << error;
    const std::string text = MakeHexFile(120, 16);
    const CUpdateRun run(udp.Port(), text);
    EXPECT_EQ(run.Outcome(), Outcome::Success) << run.Log();
    ASSERT_EQ(run.Image().size(), HEX_IMAGE_SIZE);
    EXPECT_EQ(device.FirstFlashMismatch(run.Image().data(), run.Image().size()), -1);
    udp.Stop();
}

// A batch whose reply is lost is sent again. The device keeps the address base of the last
// extended address record it took, so a resent batch that changed the base half-way would write
// its first records under the new base: 64 KiB away, outside the verified range, where the
// verification cannot see them. Every reply number from 3 to 8 is dropped in turn, so that each
// batch around the 64 KiB step is resent once.
class ResentBatch : public ::testing::TestWithParam<uint32_t> {};

TEST_P(ResentBatch, WritesEveryRecordAtItsOwnAddress) {
    CSimDevice device;
    SimFaults faults;
    faults.dropEvery = GetParam();
    device.SetFaults(faults);
    CSimUdpTransport udp(device);
    std::string error;
    ASSERT_TRUE(udp.Start(0, error)) << error;
    // 16-byte records from 0x1D00FF00 to 0x1D010100: the base changes in the second batch.
    std::string text = LinearAddressLine(0x1D00);
    for (uint32_t address = 0x1D00FF00; address < 0x1D010100; address += 16) {
        if ((address & 0xFFFF) == 0) {
            text += LinearAddressLine(static_cast<uint16_t>(address >> 16));
        }
        std::vector<uint8_t> data(16);
        for (size_t i = 0; i < data.size(); ++i) {
            data[i] = static_cast<uint8_t>(address + i * 7);
        }
        text += HexRecordLine(0, static_cast<uint16_t>(address & 0xFFFF), data);
    }
    const CUpdateRun run(udp.Port(), text + EofLine());
    udp.Stop();
    ASSERT_GT(device.Counters().repliesDropped, 0u);
    ASSERT_EQ(run.Image().size(), HEX_IMAGE_SIZE);
    const int64_t mismatch = device.FirstFlashMismatch(run.Image().data(), run.Image().size());
    EXPECT_EQ(mismatch, -1) << "flash differs at 0x" << std::hex << HEX_IMAGE_BASE + mismatch
                            << "\n"
                            << run.Log();
}

INSTANTIATE_TEST_SUITE_P(DropEvery, ResentBatch, ::testing::Range(3u, 9u));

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

// Stray acknowledgements make the worker cut batches from the loaded file; the face meanwhile
// loads files and asks for the image's CRC. Neither may see the other's half-done work.
TEST(StrayReplies, BatchAcknowledgementsDoNotDisturbTheFaceOrTheFile) {
    const std::shared_ptr<const CFirmwareFile> first = UsableFile(MakeHexFile(300, 32, 1));
    const std::shared_ptr<const CFirmwareFile> second = UsableFile(MakeHexFile(200, 16, 2));
    CAckingDevice device;
    CRecordingNotify notify;
    CLoaderSession session;
    ChannelTarget target;
    target.kind = CHANNEL_UDP;
    target.udpAddress = 0x7F000001;
    target.udpPort = device.Port();
    ASSERT_TRUE(session.OpenChannel(target, 0));
    session.SetHexFile(first);
    session.StartWorker(&notify);
    // A first write tells the device where to send; its acknowledgements then keep coming.
    ASSERT_TRUE(session.BuildRequest(CMD_PROGRAM, 3, 100));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (device.AcksSent() < 10 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_GE(device.AcksSent(), 10u);

    int wrong = 0;
    for (int pass = 0; pass < 300; ++pass) {
        const std::shared_ptr<const CFirmwareFile>& file = pass % 2 == 0 ? first : second;
        session.SetHexFile(file);
        wrong += session.ComputeImageCrc() != file->Plan().crc;
        uint32_t position = 0;
        uint32_t range = 0;
        session.GetProgress(position, range);
    }
    session.StopWorker();
    session.CloseChannel();
    EXPECT_EQ(wrong, 0) << device.AcksSent() << " acknowledgements arrived";
}

}  // namespace
