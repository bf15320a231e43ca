#include <gtest/gtest.h>

#include <algorithm>

#include "link/commands.h"
#include "sim/sim_device.h"
#include "sim_test_util.h"

using namespace simtest;

namespace {

SimConfig WithFaults(const SimFaults& faults) {
    SimConfig config = BootloaderConfig();
    config.faults = faults;
    return config;
}

// For each of four version requests in turn: how many good replies came back.
std::vector<size_t> GoodRepliesPerRequest(CSimDevice& device) {
    std::vector<size_t> counts;
    for (int i = 0; i < 4; ++i) {
        size_t good = 0;
        for (const Bytes& reply : Exchange(device, {CMD_VERSION})) {
            good += (reply == Bytes{CMD_VERSION, 1, 0}) ? 1 : 0;
        }
        counts.push_back(good);
    }
    return counts;
}

TEST(SimFaults, RepliesArriveAsTheKnobsSay) {
    struct Case {
        const char* name;
        SimFaults faults;
        std::vector<size_t> expected;
    };
    std::vector<Case> cases(7);
    cases[0] = {"none", {}, {1, 1, 1, 1}};
    cases[1].name = "silent";
    cases[1].faults.silent = true;
    cases[1].expected = {0, 0, 0, 0};
    cases[2].name = "drop every second";
    cases[2].faults.dropEvery = 2;
    cases[2].expected = {1, 0, 1, 0};
    cases[3].name = "corrupt all";
    cases[3].faults.corruptRate = 1.0;
    cases[3].expected = {0, 0, 0, 0};
    cases[4].name = "duplicate all";
    cases[4].faults.duplicateRate = 1.0;
    cases[4].expected = {2, 2, 2, 2};
    cases[5].name = "disappear after two frames";
    cases[5].faults.disappearAfterFrames = 2;
    cases[5].expected = {1, 1, 0, 0};
    cases[6].name = "lose every second request";
    cases[6].faults.requestDropEvery = 2;
    cases[6].expected = {1, 0, 1, 0};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CSimDevice device(WithFaults(c.faults));
        EXPECT_EQ(GoodRepliesPerRequest(device), c.expected);
    }
}

TEST(SimFaults, RandomLossesRepeatWithTheSameSeed) {
    struct Case {
        const char* name;
        double SimFaults::*rate;
    };
    const Case cases[] = {
        {"replies dropped", &SimFaults::dropRate},
        {"requests dropped", &SimFaults::requestDropRate},
        {"requests corrupted", &SimFaults::requestCorruptRate},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimFaults faults;
        faults.*c.rate = 0.5;
        faults.seed = 42;
        std::vector<size_t> runs[2];
        for (auto& run : runs) {
            CSimDevice device(WithFaults(faults));
            for (int i = 0; i < 8; ++i) {
                const std::vector<size_t> part = GoodRepliesPerRequest(device);
                run.insert(run.end(), part.begin(), part.end());
            }
        }
        EXPECT_EQ(runs[0], runs[1]);
        EXPECT_NE(std::count(runs[0].begin(), runs[0].end(), 0u), 0);
        EXPECT_NE(std::count(runs[0].begin(), runs[0].end(), 1u), 0);
    }
}

TEST(SimFaults, ALostOrDamagedRequestIsNeverActedOn) {
    struct Case {
        const char* name;
        double SimFaults::*rate;
        uint64_t SimCounters::*counter;
    };
    const Case cases[] = {
        {"dropped", &SimFaults::requestDropRate, &SimCounters::requestsDropped},
        {"corrupted", &SimFaults::requestCorruptRate, &SimCounters::requestsCorrupted},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimFaults faults;
        faults.*c.rate = 1.0;
        CSimDevice device(WithFaults(faults));
        EXPECT_TRUE(Exchange(device, {CMD_ERASE}).empty());
        EXPECT_TRUE(Exchange(device, ProgramPayload({LinearAddress(0x1D00), Record(0, 0, {0x12})}))
                        .empty());
        EXPECT_TRUE(Exchange(device, {CMD_RUN}).empty());
        EXPECT_EQ(device.FlashByte(0x9D000000), 0xFF);
        EXPECT_EQ(device.Mode(), SimMode::Bootloader);
        const SimCounters counters = device.Counters();
        EXPECT_EQ(counters.*c.counter, 3u);
        EXPECT_EQ(counters.frames, 0u);
        EXPECT_EQ(counters.erases, 0u);
        EXPECT_EQ(counters.runs, 0u);
        EXPECT_EQ(counters.replies, 0u);
    }
}

TEST(SimFaults, DisappearedDeviceIsGoneOnceItsLastReplyIsTaken) {
    SimFaults faults;
    faults.disappearAfterFrames = 1;
    CSimDevice device(WithFaults(faults));
    Send(device, Frame({CMD_VERSION}));
    EXPECT_FALSE(device.IsGone());
    EXPECT_EQ(TakeAll(device).size(), 1u);
    EXPECT_TRUE(device.IsGone());
}

TEST(SimFaults, NoiseComesBeforeTheReplyAndHoldsNoFrameMarker) {
    SimFaults faults;
    faults.noiseBytes = 40;
    CSimDevice device(WithFaults(faults));
    Send(device, Frame({CMD_VERSION}));
    const std::vector<Bytes> replies = TakeAll(device);
    ASSERT_EQ(replies.size(), 1u);
    const Bytes expected = Frame({CMD_VERSION, 1, 0});
    ASSERT_EQ(replies[0].size(), 40 + expected.size());
    for (size_t i = 0; i < 40; ++i) {
        EXPECT_TRUE(replies[0][i] != 0x01 && replies[0][i] != 0x04 && replies[0][i] != 0x10);
    }
    EXPECT_EQ(Bytes(replies[0].begin() + 40, replies[0].end()), expected);
    EXPECT_EQ(DecodeReply(replies[0]), (Bytes{CMD_VERSION, 1, 0}));
}

TEST(SimFaults, VerifyFaultsChangeOnlyTheVerifyAnswer) {
    const Bytes verify = VerifyPayload(0x9D000000, 16);
    CSimDevice honest(BootloaderConfig());
    const std::vector<Bytes> truth = Exchange(honest, verify);
    ASSERT_EQ(truth.size(), 1u);
    ASSERT_EQ(truth[0].size(), 3u);  // the code and the CRC of the range

    struct Case {
        const char* name;
        bool SimFaults::*knob;
    };
    const Case cases[] = {
        {"wrong CRC", &SimFaults::wrongVerifyCrc},
        {"bare code", &SimFaults::bareVerifyReply},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimFaults faults;
        faults.*c.knob = true;
        CSimDevice liar(WithFaults(faults));
        const std::vector<Bytes> lie = Exchange(liar, verify);
        ASSERT_EQ(lie.size(), 1u);
        EXPECT_EQ(lie[0][0], CMD_VERIFY);
        EXPECT_NE(lie[0], truth[0]);
        EXPECT_EQ(Exchange(liar, {CMD_VERSION}), Exchange(honest, {CMD_VERSION}));
    }
}

TEST(SimFaults, BareVerifyReplyIsTheCodeAndTheFrameCrcOnly) {
    SimFaults faults;
    faults.bareVerifyReply = true;
    CSimDevice device(WithFaults(faults));
    Send(device, Frame(VerifyPayload(0x9D000000, 16)));
    const std::vector<Bytes> replies = TakeAll(device);
    ASSERT_EQ(replies.size(), 1u);
    // SOH, the code 04 (escaped), the frame's CRC 0x4084 low byte first, EOT: a host that takes
    // the last two content bytes for the device's CRC reads 0x4084.
    EXPECT_EQ(replies[0], (Bytes{0x01, 0x10, 0x04, 0x84, 0x40, 0x04}));
}

TEST(SimFaults, DelayedReplyFallsDueLater) {
    SimFaults faults;
    faults.replyDelayMs = 40;
    CSimDevice device(WithFaults(faults));
    Send(device, Frame({CMD_VERSION}));
    SimReply reply;
    EXPECT_FALSE(device.TakeReply(reply, 0));
    EXPECT_GT(device.MillisecondsToNextReply(), 0);
    EXPECT_LE(device.MillisecondsToNextReply(), 40);
    EXPECT_TRUE(device.TakeReply(reply, 2000));
    EXPECT_EQ(DecodeReply(reply.bytes), (Bytes{CMD_VERSION, 1, 0}));
    EXPECT_EQ(device.MillisecondsToNextReply(), -1);
}

TEST(SimFaults, PacingAndEraseTimeAddUpInTheReportedDelay) {
    SimFaults faults;
    faults.baud = 10000;  // 1 ms per byte
    faults.eraseMs = 25;
    CSimDevice device(WithFaults(faults));
    const Bytes request = Frame({CMD_ERASE});
    const Bytes reply = Frame({CMD_ERASE});
    Send(device, request);
    const SimCounters counters = device.Counters();
    EXPECT_EQ(counters.addedDelayUs, 25000u + (request.size() + reply.size()) * 1000u);
    EXPECT_EQ(counters.bytesIn, request.size());
    SimReply taken;
    ASSERT_TRUE(device.TakeReply(taken, 2000));
    EXPECT_EQ(device.Counters().bytesOut, reply.size());
}

}  // namespace
