// The link engine's request slot, resends and reports, driven round by round on a fake clock.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "link/crc16.h"
#include "link/loader_session.h"
#include "tests/support/fake_clock.h"
#include "tests/support/firmware.h"
#include "tests/support/frames.h"
#include "tests/support/hex_builder.h"
#include "tests/support/recording_notify.h"

namespace {

// A session on no channel, stepped by hand exactly as its worker would step it.
class SessionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        m_session.OpenChannel(NoChannel(), 0);
        m_session.StartWorker(&m_notify);
        m_session.StopWorker();  // keeps the notify target, leaves the stepping to the test
        m_session.SetFrameTrace([this](bool outgoing, const uint8_t* bytes, size_t count) {
            if (outgoing) {
                m_writes.emplace_back(bytes, bytes + count);
                m_writeTimes.push_back(m_clock.NowMs());
            }
        });
    }

    // One worker round: receive (the channel read costs its wait), transmit.
    void Round(const std::vector<uint8_t>& arriving = {}) {
        StepRound(m_session, m_clock, arriving);
    }

    void RunRounds(int rounds) {
        for (int i = 0; i < rounds; ++i)
            Round();
    }

    CFakeClock m_clock{1000};
    CLoaderSession m_session{&m_clock};
    CLoaderSessionProbe m_probe{m_session};
    CRecordingNotify m_notify;
    std::vector<std::vector<uint8_t>> m_writes;
    std::vector<uint32_t> m_writeTimes;
};

TEST_F(SessionTest, SilentDeviceGetsEveryTryThenOneTimeout) {
    ASSERT_TRUE(m_session.BuildRequest(CMD_VERSION, 30, 200));
    RunRounds(2000);
    ASSERT_EQ(m_writes.size(), 30u);
    for (const auto& w : m_writes) {
        EXPECT_EQ(w, Bytes({0x01, 0x10, 0x01, 0x21, 0x10, 0x10, 0x04}));
    }
    for (size_t i = 1; i < m_writeTimes.size(); ++i) {
        const uint32_t gap = m_writeTimes[i] - m_writeTimes[i - 1];
        EXPECT_GT(gap, 200u);
        EXPECT_LE(gap, 210u);
    }
    const auto entries = m_notify.Entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].kind, 'T');
    EXPECT_EQ(entries[0].code, CMD_VERSION);
}

// The run request gets no reply: it goes once, and its end is reported once. Here no channel
// takes the bytes, so the end says it was not written (a time-out of the run request).
TEST_F(SessionTest, RunIsWrittenOnceAndItsEndReportedOnce) {
    m_session.SetNoticeStamp({4, 2});
    ASSERT_TRUE(m_session.BuildRequest(CMD_RUN, 3, 5000));
    EXPECT_EQ(m_probe.TriesLeft(), 1);
    EXPECT_EQ(m_probe.TimeoutMs(), RUN_SETTLE_MS);
    RunRounds(500);
    ASSERT_EQ(m_writes.size(), 1u);
    EXPECT_EQ(m_writes[0], Bytes({0x01, 0x05, 0xA5, 0x50, 0x04}));
    const auto entries = m_notify.Entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].kind, 'T');
    EXPECT_EQ(entries[0].code, CMD_RUN);
    EXPECT_EQ(entries[0].stamp, (NoticeStamp{4, 2}));
}

// Every notice carries the stamp of the request it is about, also when the stamp changed after
// the request was armed; the worker's follow-on batches keep their run's stamp.
TEST_F(SessionTest, NoticesCarryTheStampTheirRequestWasArmedWith) {
    m_session.SetHexFile(UsableFile(MakeHexFile(30, 16)));
    m_session.SetNoticeStamp({1, 1});
    ASSERT_TRUE(m_session.BuildRequest(CMD_PROGRAM, 3, 500));
    m_session.SetNoticeStamp({1, 2});
    for (int batch = 0; batch < 10 && m_notify.Entries().empty(); ++batch) {
        Round();
        Round(ReplyFrame({CMD_PROGRAM}));
    }
    ASSERT_TRUE(m_session.BuildRequest(CMD_VERSION, 1, 100));
    m_session.SetNoticeStamp({2, 0});
    RunRounds(100);
    const auto entries = m_notify.Entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].kind, 'R');
    EXPECT_EQ(entries[0].code, CMD_PROGRAM);
    EXPECT_EQ(entries[0].stamp, (NoticeStamp{1, 1}));
    EXPECT_EQ(entries[1].kind, 'T');
    EXPECT_EQ(entries[1].stamp, (NoticeStamp{1, 2}));
}

TEST_F(SessionTest, ReplyBetweenTriesStopsTheResends) {
    ASSERT_TRUE(m_session.BuildRequest(CMD_ERASE, 3, 100));
    while (m_writes.size() < 2)
        Round();
    Round(ReplyFrame(Bytes({0x02})));
    RunRounds(200);
    EXPECT_EQ(m_writes.size(), 2u);
    const auto entries = m_notify.Entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].kind, 'R');
    EXPECT_EQ(entries[0].code, CMD_ERASE);
    EXPECT_EQ(entries[0].reply.size(), 2u);  // no data, the two CRC bytes
    EXPECT_EQ(m_probe.TriesLeft(), 0);
    EXPECT_EQ(m_probe.SendState(), SendIdle);
}

TEST_F(SessionTest, TickWrapDuringAWaitDoesNotStopResends) {
    m_clock.Set(0xFFFFFF00u);
    ASSERT_TRUE(m_session.BuildRequest(CMD_VERSION, 5, 200));
    RunRounds(2000);
    EXPECT_EQ(m_writes.size(), 5u);
    ASSERT_EQ(m_notify.Entries().size(), 1u);
    EXPECT_LT(m_clock.NowMs(), 0x10000u);  // the count did wrap
}

TEST_F(SessionTest, ReplyDataTravelsAsAnOwnedCopy) {
    ASSERT_TRUE(m_session.BuildRequest(CMD_VERSION, 30, 200));
    Round();
    Round(ReplyFrame(Bytes({0x01, 0x01, 0x0A})));
    const auto entries = m_notify.Entries();
    ASSERT_EQ(entries.size(), 1u);
    ASSERT_EQ(entries[0].reply.size(), 4u);
    EXPECT_EQ(entries[0].reply[0], 0x01);
    EXPECT_EQ(entries[0].reply[1], 0x0A);
}

TEST_F(SessionTest, LateReplyAfterTheLastTryIsReportedAloneAsAReply) {
    ASSERT_TRUE(m_session.BuildRequest(CMD_ERASE, 1, 50));
    Round();                 // the only write
    m_probe.TransmitStep();  // no tries left: the time-out is flagged
    Round(ReplyFrame(Bytes({0x02})));
    RunRounds(10);
    const auto entries = m_notify.Entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].kind, 'R');
}

TEST_F(SessionTest, BadCodesArmNothing) {
    for (uint8_t code : {uint8_t{0}, uint8_t{7}, uint8_t{255}}) {
        EXPECT_FALSE(m_session.BuildRequest(code, 1, 1));
        EXPECT_EQ(m_session.LastBuildFailure(), BuildFailure::BadCode);
    }
    RunRounds(50);
    EXPECT_TRUE(m_writes.empty());
}

struct WorkedRequest {
    uint8_t code;
    std::vector<uint8_t> frame;
};

TEST_F(SessionTest, WorkedRequestFrames) {
    const WorkedRequest cases[] = {
        {CMD_VERSION, Bytes({0x01, 0x10, 0x01, 0x21, 0x10, 0x10, 0x04})},
        {CMD_ERASE, Bytes({0x01, 0x02, 0x42, 0x20, 0x04})},
        {CMD_RUN, Bytes({0x01, 0x05, 0xA5, 0x50, 0x04})},
        {CMD_WAKE, Bytes({0x01, 0x02, 0x72, 0x31, 0x0A, 0xEE, 0xCC, 0x04})},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(m_session.BuildRequest(c.code, 30, 200));
        EXPECT_EQ(m_probe.SendBuffer(), c.frame) << "code " << int(c.code);
    }
    EXPECT_EQ(m_probe.TriesLeft(), 1);  // the wake, like the run, has one try of 10 ms
}

TEST_F(SessionTest, WakeStringGoesOutRawAtOnce) {
    m_session.SendWakeString();
    ASSERT_EQ(m_writes.size(), 1u);
    EXPECT_EQ(m_writes[0], Bytes({0x02, 0x72, 0x31, 0x0A}));
    RunRounds(100);
    EXPECT_EQ(m_writes.size(), 1u);
    EXPECT_TRUE(m_notify.Entries().empty());
}

TEST_F(SessionTest, ReopenEmptiesTheSlotSoAFramedWakeNeverFollows) {
    m_session.SendWakeString();
    ASSERT_TRUE(m_session.BuildRequest(CMD_WAKE, 1, 10));
    m_session.CloseChannel();
    m_clock.Advance(50);  // the worker may start late: the framed wake is due by now
    m_session.OpenChannel(NoChannel(), 0);
    RunRounds(20);
    ASSERT_EQ(m_writes.size(), 1u);
    EXPECT_EQ(m_writes[0], Bytes({0x02, 0x72, 0x31, 0x0A}));
}

// The content of a request frame (payload and CRC), checked, as the device would take it.
// Requests may be longer than any reply the host accepts, so this does not use the host decoder.
std::vector<uint8_t> RequestPayload(const std::vector<uint8_t>& frame) {
    std::vector<uint8_t> content;
    EXPECT_GE(frame.size(), 5u);
    EXPECT_EQ(frame.front(), FRAME_SOH);
    EXPECT_EQ(frame.back(), FRAME_EOT);
    for (size_t i = 1; i + 1 < frame.size(); ++i) {
        if (frame[i] == FRAME_DLE) {
            ++i;
        }
        content.push_back(frame[i]);
    }
    const size_t n = content.size() - 2;
    const uint16_t crc = ComputeCrc16(content.data(), static_cast<uint32_t>(n));
    EXPECT_EQ(content[n], crc & 0xFF);
    EXPECT_EQ(content[n + 1], crc >> 8);
    content.resize(n);
    return content;
}

// Counts the records in each programming payload by their count bytes.
std::vector<int> RecordsPerBatch(const std::vector<std::vector<uint8_t>>& writes) {
    std::vector<int> counts;
    for (const auto& frame : writes) {
        const std::vector<uint8_t> payload = RequestPayload(frame);
        int records = 0;
        for (size_t at = 1; at < payload.size(); at += 5u + payload[at]) {
            ++records;
        }
        counts.push_back(records);
    }
    return counts;
}

class ProgramRunTest : public SessionTest {
  protected:
    // Acknowledges each batch as the device would, until the run ends.
    void AcknowledgeAll() {
        for (int i = 0; i < 1000 && m_notify.Entries().empty(); ++i) {
            Round();
            if (m_probe.SendState() == SendAwaitingReply) {
                Round(ReplyFrame(Bytes({0x03})));
            }
        }
    }
};

TEST_F(ProgramRunTest, ElevenRecordsABatchAndTheEndRecordOpensItsOwn) {
    // 23 data records, the address record first, the end-of-file record last: 25 lines. A
    // record that sets the address base only opens a batch, so that a batch sent again after a
    // lost reply lands where it landed the first time.
    m_session.SetHexFile(UsableFile(MakeHexFile(23, 16)));
    ASSERT_TRUE(m_session.BuildRequest(CMD_PROGRAM, 3, 500));
    AcknowledgeAll();
    EXPECT_EQ(RecordsPerBatch(m_writes), (std::vector<int>{11, 11, 2, 1}));
    const auto entries = m_notify.Entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].kind, 'R');
    EXPECT_EQ(entries[0].code, CMD_PROGRAM);
}

// The batcher alone, on text no file check has seen: a blank line still counts against its
// batch, and one that opens a batch ends the run there (the file check refuses both files).
TEST(ProgramBatcher, BlankLineShortensItsBatchAndEndsTheRunWhenItOpensOne) {
    const std::string eleven = MakeHexFile(10, 16).substr(0, MakeHexFile(10, 16).rfind(':'));
    std::string inside = MakeHexFile(10, 16);
    const size_t third = inside.find('\n', inside.find('\n', inside.find('\n') + 1) + 1);
    inside.insert(third + 1, "\n");
    struct Case {
        std::string text;
        std::vector<size_t> lengths;  // payload bytes of each batch, the code included
    };
    const Case cases[] = {
        // Address record and 9 data records (the blank line took the 11th place), then the
        // last data record, then the end-of-file record in a batch of its own.
        {inside, {1 + 7 + 9 * 21, 1 + 21, 1 + 5}},
        // Address record and 10 data records, then a blank line opening the next batch: the
        // record after it is never sent.
        {eleven + "\n" + HexRecordLine(0, 0x200, {1, 2, 3}), {1 + 7 + 10 * 21}},
    };
    for (const Case& c : cases) {
        CHexSource source;
        source.Attach(SnapshotOf(c.text));
        CProgramBatcher batcher;
        uint8_t payload[REQUEST_PAYLOAD_SIZE];
        std::vector<size_t> lengths;
        BuildFailure failure = BuildFailure::None;
        for (size_t n; (n = batcher.ReadBatch(source, payload, failure)) > 0;) {
            lengths.push_back(n);
        }
        EXPECT_EQ(failure, BuildFailure::NoRecord);
        EXPECT_EQ(lengths, c.lengths);
    }
}

TEST_F(ProgramRunTest, AddressRecordInsideABatchOpensTheNext) {
    // 64 KiB of 32-byte records: the address record for 0x1D01 comes after record 2048.
    m_session.SetHexFile(UsableFile(MakeHexFile(2050, 32)));
    ASSERT_TRUE(m_session.BuildRequest(CMD_PROGRAM, 3, 500));
    AcknowledgeAll();
    for (const auto& frame : m_writes) {
        const std::vector<uint8_t> payload = RequestPayload(frame);
        for (size_t at = 1 + 5u + payload[1]; at < payload.size(); at += 5u + payload[at]) {
            EXPECT_EQ(payload[at + 3], 0) << "a record that sets the base inside a batch";
        }
    }
}

TEST_F(SessionTest, CopyOfAnEarlierReplyDoesNotEndTheNextRequest) {
    ASSERT_TRUE(m_session.BuildRequest(CMD_VERSION, 30, 200));
    Round();
    Round(ReplyFrame(Bytes({0x01, 0x01, 0x00})));
    ASSERT_TRUE(m_session.BuildRequest(CMD_ERASE, 3, 100));
    Round(ReplyFrame(Bytes({0x01, 0x01, 0x00})));  // the line repeats the version reply
    RunRounds(500);
    ASSERT_EQ(m_writes.size(), 4u);  // the version once, the erase all three times
    const auto entries = m_notify.Entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[1].kind, 'T');
    EXPECT_EQ(entries[1].code, CMD_ERASE);
}

TEST_F(SessionTest, FailedBuildEmptiesTheSlot) {
    ASSERT_TRUE(m_session.BuildRequest(CMD_VERSION, 30, 200));
    Round();
    EXPECT_FALSE(m_session.BuildRequest(CMD_PROGRAM, 3, 500));  // no file
    RunRounds(2000);
    EXPECT_EQ(m_writes.size(), 1u);
    EXPECT_TRUE(m_notify.Entries().empty());
}

TEST_F(ProgramRunTest, LongRecordsNeverOverrunAndArriveWholeInOrderOnce) {
    const std::string text = MakeHexFile(40, 128);
    m_session.SetHexFile(UsableFile(text));
    ASSERT_TRUE(m_session.BuildRequest(CMD_PROGRAM, 3, 500));
    AcknowledgeAll();
    std::vector<uint8_t> sent;
    for (const auto& frame : m_writes) {
        ASSERT_LE(frame.size(), TX_BUFFER_SIZE);
        const std::vector<uint8_t> payload = RequestPayload(frame);
        ASSERT_LE(payload.size(), MAX_SAFE_PAYLOAD);
        ASSERT_EQ(payload[0], CMD_PROGRAM);
        sent.insert(sent.end(), payload.begin() + 1, payload.end());
    }
    // Every record of the file, in file order, exactly once.
    std::vector<uint8_t> expected;
    CHexSource reference;
    reference.Attach(SnapshotOf(text));
    uint8_t record[PROGRAM_LINE_LIMIT / 2];
    while (uint16_t n = reference.ReadRecord(record, PROGRAM_LINE_LIMIT)) {
        expected.insert(expected.end(), record, record + n);
    }
    EXPECT_EQ(sent, expected);
    EXPECT_GT(m_writes.size(), 10u);
}

TEST_F(SessionTest, ProgramAndVerifyWithoutAFileArmNothing) {
    for (uint8_t code : {CMD_PROGRAM, CMD_VERIFY}) {
        EXPECT_FALSE(m_session.BuildRequest(code, 3, 500));
        EXPECT_EQ(m_session.LastBuildFailure(), BuildFailure::NoFile);
    }
}

TEST_F(SessionTest, VerifyPayloadCarriesRangeAndCrcLittleEndian) {
    const std::shared_ptr<const CFirmwareFile> file = UsableFile(MakeHexFile(3, 16));
    const UpdatePlan& plan = file->Plan();
    m_session.SetHexFile(file);
    ASSERT_TRUE(m_session.BuildRequest(CMD_VERIFY, 3, 5000));
    EXPECT_EQ(plan.start, 0x9D000000u);
    EXPECT_EQ(plan.length, 48u);
    EXPECT_EQ(m_probe.Payload(11), Bytes({0x04, 0x00, 0x00, 0x00, 0x9D, 0x30, 0x00, 0x00, 0x00,
                                          plan.crc & 0xFF, plan.crc >> 8}));
    EXPECT_EQ(m_session.ComputeImageCrc(), plan.crc);
}

// A reply shorter than its code's layout answers nothing: a verification without its CRC
// bytes would otherwise be read from the frame's own CRC.
TEST_F(SessionTest, RepliesTooShortForTheirCodeAreNotAnswers) {
    struct Case {
        uint8_t code;
        std::vector<uint8_t> content;  // code and data
    };
    const Case cases[] = {
        {CMD_VERIFY, Bytes({0x04})},
        {CMD_VERIFY, Bytes({0x04, 0x84})},
        {CMD_VERSION, Bytes({0x01})},
        {CMD_VERSION, Bytes({0x01, 0x01})},
    };
    m_session.SetHexFile(UsableFile(MakeHexFile(3, 16)));
    for (const Case& c : cases) {
        CRecordingNotify notify;
        m_session.StartWorker(&notify);
        m_session.StopWorker();
        ASSERT_TRUE(m_session.BuildRequest(c.code, 2, 100));
        Round();
        Round(ReplyFrame(c.content));
        RunRounds(200);
        const auto entries = notify.Entries();
        ASSERT_EQ(entries.size(), 1u) << int(c.code) << "/" << c.content.size();
        EXPECT_EQ(entries[0].kind, 'T') << int(c.code) << "/" << c.content.size();
    }
}

TEST_F(SessionTest, ProgressFollowsTheLastRequest) {
    uint32_t position = 77;
    uint32_t range = 77;
    EXPECT_FALSE(m_session.GetProgress(position, range));  // nothing built yet
    EXPECT_EQ(position, 77u);
    ASSERT_TRUE(m_session.BuildRequest(CMD_VERSION, 30, 200));
    Round();
    Round();
    ASSERT_TRUE(m_session.GetProgress(position, range));
    EXPECT_EQ(position, 1u);
    EXPECT_EQ(range, 30u);
}

// A session whose UDP channel leads to a socket of the test's own on 127.0.0.1, standing for the
// device; the worker is stopped, so the test steps the rounds itself on a fake clock.
class SessionOnUdpPeer : public ::testing::Test {
  protected:
    void SetUp() override {
        m_peer = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(m_peer, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        ASSERT_EQ(bind(m_peer, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        ASSERT_EQ(getsockname(m_peer, reinterpret_cast<sockaddr*>(&address), &length), 0);
        timeval wait{2, 0};
        setsockopt(m_peer, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
        ChannelTarget target;
        target.kind = CHANNEL_UDP;
        target.udpAddress = INADDR_LOOPBACK;
        target.udpPort = ntohs(address.sin_port);
        m_session.OpenChannel(target, 0);
        ASSERT_TRUE(m_session.IsChannelOpen(CHANNEL_UDP));
        m_session.StartWorker(&m_notify);
        m_session.StopWorker();
    }
    void TearDown() override {
        if (m_peer >= 0) {
            close(m_peer);
        }
    }

    int m_peer = -1;
    CFakeClock m_clock;
    CLoaderSession m_session{&m_clock};
    CLoaderSessionProbe m_probe{m_session};
    CRecordingNotify m_notify;
};

TEST_F(SessionOnUdpPeer, TwoFramesInOneReadOnlyTheFirstIsTaken) {
    ASSERT_TRUE(m_session.BuildRequest(CMD_VERSION, 30, 200));
    m_probe.TransmitStep();

    uint8_t request[64];
    sockaddr_in host{};
    socklen_t hostLength = sizeof(host);
    ASSERT_GT(recvfrom(m_peer, request, sizeof(request), 0, reinterpret_cast<sockaddr*>(&host),
                       &hostLength),
              0);
    std::vector<uint8_t> packet = ReplyFrame(Bytes({0x01, 0x01, 0x00}));
    const std::vector<uint8_t> second = ReplyFrame(Bytes({0x01, 0x02, 0x00}));
    packet.insert(packet.end(), second.begin(), second.end());
    ASSERT_EQ(sendto(m_peer, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&host),
                     hostLength),
              static_cast<ssize_t>(packet.size()));
    for (int i = 0; i < 20; ++i) {
        m_probe.ReceiveStep();
        m_probe.TransmitStep();
    }
    const auto entries = m_notify.Entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].reply[0], 0x01);  // the major version of the first frame
}

// A run request that the channel took is reported written once its settle time has passed
// since it left, not before: the link may then close without losing it.
TEST_F(SessionOnUdpPeer, RunRequestIsReportedWrittenAfterItsSettleTime) {
    m_session.SetNoticeStamp({3, 1});
    ASSERT_TRUE(m_session.BuildRequest(CMD_RUN, 1, RUN_SETTLE_MS));
    m_probe.TransmitStep();
    const uint32_t written = m_clock.NowMs();
    uint8_t request[64];
    EXPECT_EQ(recv(m_peer, request, sizeof(request), 0), 5);
    while (m_notify.Entries().empty() && m_clock.NowMs() - written < 2 * RUN_SETTLE_MS) {
        m_clock.Advance(10);
        m_probe.TransmitStep();
        m_probe.ReceiveStep();
    }
    const auto entries = m_notify.Entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].kind, 'W');
    EXPECT_EQ(entries[0].code, CMD_RUN);
    EXPECT_EQ(entries[0].stamp, (NoticeStamp{3, 1}));
    EXPECT_GT(m_clock.NowMs() - written, RUN_SETTLE_MS);
}

TEST(SessionChannels, UnknownKindIsNeverOpen) {
    CLoaderSession session;
    EXPECT_FALSE(session.IsChannelOpen(3));
    EXPECT_FALSE(session.IsChannelOpen(0xFFFFFFFF));
    ChannelTarget unknown;
    unknown.kind = 7;
    EXPECT_FALSE(session.OpenChannel(unknown, 0));
    EXPECT_FALSE(session.IsChannelDevice(CHANNEL_SERIAL, "/dev/ttyS0"));  // nothing open
}

TEST(SessionWorker, StopWithoutWorkerReturnsAtOnceAndStopJoins) {
    CLoaderSession session;
    session.StopWorker();
    CRecordingNotify notify;
    session.OpenChannel(NoChannel(), 0);
    session.StartWorker(&notify);
    EXPECT_TRUE(session.IsWorkerRunning());
    session.StopWorker();
    EXPECT_FALSE(session.IsWorkerRunning());
    EXPECT_TRUE(CLoaderSessionProbe(session).WorkerExited());
}

}  // namespace
