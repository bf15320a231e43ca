// Replies carry no sequence number: after a request went out more than once, the answers to its
// other copies may still come, and none of them may be taken for the next request.
#include <gtest/gtest.h>

#include <vector>

#include "link/loader_session.h"
#include "tests/support/fake_clock.h"
#include "tests/support/firmware.h"
#include "tests/support/frames.h"
#include "tests/support/hex_builder.h"
#include "tests/support/recording_notify.h"

namespace {

class LateReplyTest : public ::testing::Test {
  protected:
    void SetUp() override {
        m_session.OpenChannel(NoChannel(), 0);
        m_session.StartWorker(&m_notify);
        m_session.StopWorker();
        m_session.SetFrameTrace([this](bool outgoing, const uint8_t* bytes, size_t count) {
            if (outgoing) {
                m_writes.emplace_back(bytes, bytes + count);
            }
        });
    }
    void Round(const std::vector<uint8_t>& arriving = {}) {
        StepRound(m_session, m_clock, arriving);
    }
    // Rounds until `count` frames have been written (at most `limit` rounds).
    bool RoundsUntilWrites(size_t count, int limit = 5000) {
        for (int i = 0; i < limit && m_writes.size() < count; ++i) {
            Round();
        }
        return m_writes.size() >= count;
    }
    void RunRounds(int rounds) {
        for (int i = 0; i < rounds; ++i) {
            Round();
        }
    }

    CFakeClock m_clock{1000};
    CLoaderSession m_session{&m_clock};
    CLoaderSessionProbe m_probe{m_session};
    CRecordingNotify m_notify;
    std::vector<std::vector<uint8_t>> m_writes;
};

const std::vector<uint8_t> PROGRAM_ACK = ReplyFrame({CMD_PROGRAM});

// The sequence that once ended in a false success: the reply to batch 2 comes late, so batch 2
// is sent again and answered; batch 3 is lost on the way; then the held reply to batch 2's first
// copy arrives. It must not acknowledge batch 3: batch 3 is sent again.
TEST_F(LateReplyTest, HeldReplyToAResentBatchNeverAcknowledgesTheNext) {
    m_session.SetHexFile(UsableFile(MakeHexFile(40, 16)));
    ASSERT_TRUE(m_session.BuildRequest(CMD_PROGRAM, 3, 500));
    ASSERT_TRUE(RoundsUntilWrites(1));
    Round(PROGRAM_ACK);                 // batch 1 answered
    ASSERT_TRUE(RoundsUntilWrites(3));  // batch 2, no answer, batch 2 again
    EXPECT_EQ(m_writes[1], m_writes[2]);
    Round(PROGRAM_ACK);  // the second copy is answered
    // Batch 3 goes out only once the line was quiet for a try's time-out (a round takes 11 ms
    // here) or the stray came.
    for (int i = 0; i < 30; ++i) {
        Round();
    }
    EXPECT_EQ(m_writes.size(), 3u) << "batch 3 went out while batch 2's first reply may follow";
    Round(PROGRAM_ACK);  // the held reply to the first copy: a stray
    ASSERT_TRUE(RoundsUntilWrites(4));
    const std::vector<uint8_t> batch3 = m_writes[3];
    EXPECT_NE(batch3, m_writes[2]);
    // Batch 3 was lost: nothing answers it, and it goes out again rather than counting as done.
    ASSERT_TRUE(RoundsUntilWrites(5));
    EXPECT_EQ(m_writes[4], batch3);
    EXPECT_TRUE(m_notify.Entries().empty());
}

// A stray that never comes holds the next request back until two time-outs have passed since
// the last copy left (one since the answer at least), no longer.
TEST_F(LateReplyTest, QuietLineEndsTheDrain) {
    ASSERT_TRUE(m_session.BuildRequest(CMD_ERASE, 3, 200));
    ASSERT_TRUE(RoundsUntilWrites(2));
    const uint32_t lastCopyAt = m_clock.NowMs();
    Round(ReplyFrame({CMD_ERASE}));
    ASSERT_EQ(m_notify.Entries().size(), 1u);
    ASSERT_TRUE(m_session.BuildRequest(CMD_VERSION, 3, 200));
    ASSERT_TRUE(RoundsUntilWrites(3));
    const uint32_t sentAt = m_clock.NowMs();
    EXPECT_GE(sentAt - lastCopyAt, 400u);
    EXPECT_LE(sentAt - lastCopyAt, 420u);
    // A reply now answers the version request.
    Round(ReplyFrame({CMD_VERSION, 1, 2}));
    ASSERT_EQ(m_notify.Entries().size(), 2u);
    EXPECT_EQ(m_notify.Entries()[1].code, CMD_VERSION);
}

// Requests sent once are answered once: nothing waits between them.
TEST_F(LateReplyTest, NoDrainWithoutAResend) {
    ASSERT_TRUE(m_session.BuildRequest(CMD_ERASE, 3, 200));
    ASSERT_TRUE(RoundsUntilWrites(1));
    Round(ReplyFrame({CMD_ERASE}));
    ASSERT_TRUE(m_session.BuildRequest(CMD_VERSION, 3, 200));
    Round();
    EXPECT_EQ(m_writes.size(), 2u);
}

// Once every copy is accounted for, the next request goes at once; a run request, which gets
// no reply, never waits.
TEST_F(LateReplyTest, DrainEndsWhenEveryCopyIsAnswered) {
    ASSERT_TRUE(m_session.BuildRequest(CMD_ERASE, 3, 300));
    ASSERT_TRUE(RoundsUntilWrites(2));
    Round(ReplyFrame({CMD_ERASE}));
    ASSERT_TRUE(m_session.BuildRequest(CMD_RUN, 1, 10));
    Round();
    EXPECT_EQ(m_writes.size(), 3u) << "the run request waited for the drain";
    ASSERT_TRUE(m_session.BuildRequest(CMD_ERASE, 3, 300));
    Round(ReplyFrame({CMD_ERASE}));  // the stray
    Round();
    EXPECT_EQ(m_writes.size(), 4u);
    EXPECT_EQ(m_notify.Entries().size(), 1u);
}

// After a request ran out of tries, an answer to any of its copies may still come.
TEST_F(LateReplyTest, AnswerAfterTheTimeoutNeverAnswersTheNextRequest) {
    ASSERT_TRUE(m_session.BuildRequest(CMD_ERASE, 2, 100));
    RunRounds(100);
    ASSERT_EQ(m_notify.Entries().size(), 1u);
    EXPECT_EQ(m_notify.Entries()[0].kind, 'T');
    ASSERT_TRUE(m_session.BuildRequest(CMD_ERASE, 2, 100));
    Round(ReplyFrame({CMD_ERASE}));  // the device erased after all, late
    Round(ReplyFrame({CMD_ERASE}));
    EXPECT_EQ(m_notify.Entries().size(), 1u);
    ASSERT_TRUE(RoundsUntilWrites(3));
    Round(ReplyFrame({CMD_ERASE}));
    ASSERT_EQ(m_notify.Entries().size(), 2u);
    EXPECT_EQ(m_notify.Entries()[1].kind, 'R');
}

}  // namespace
