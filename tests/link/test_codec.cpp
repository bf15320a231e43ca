/*
 * Checks the CRC-16 routines and the frame codec that escapes and delimits messages with SOH, DLE
 * and EOT. A payload goes through EncodeFrame to the send buffer, and wire bytes go through
 * DecodeBytes into the held content until a frame is ready. Expected values come from code that
 * does not call the part under test: FrameOf builds wire frames by hand, and two slow CRC versions
 * check the fast one. The codec keeps its receive state between calls, so tests that loop over
 * cases replace it before each case.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <utility>
#include <vector>

#include "link/crc16.h"
#include "link/frame_codec.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Every test starts from a clean receive state.
class CodecTest : public ::testing::Test {
  protected:
    // Tests also call this inside their loops, because a half-received or untaken frame would
    // otherwise leak into the next case. The payload buffer is not cleared here.
    void SetUp() override { codec = std::make_unique<CFrameCodec>(); }

    // The payload is copied without a bounds check, so it must fit in the buffer. A refused frame
    // marks the test as failed but does not stop it, and the return value is then whatever the
    // send buffer holds.
    Bytes Encode(const Bytes& payload) {
        std::memcpy(buffer, payload.data(), payload.size());
        EXPECT_TRUE(codec->EncodeFrame(buffer, payload.size()));
        return Sent();
    }
    Bytes Sent() const {
        return Bytes(codec->SendBuffer(), codec->SendBuffer() + codec->SendLength());
    }

    // Returns how many bytes the decoder consumed, which is fewer than given when a frame becomes
    // ready before the end. The length is narrowed to 16 bits, so a chunk must stay below 65536
    // bytes.
    uint16_t Feed(const Bytes& bytes) {
        return codec->DecodeBytes(bytes.data(), static_cast<uint16_t>(bytes.size()));
    }

    // What the decoder has stored so far, with escapes removed. For a complete frame this includes
    // the two CRC bytes; it can also be read in the middle of a frame.
    Bytes Held() const {
        return Bytes(codec->Content(), codec->Content() + codec->ContentLength());
    }

    std::unique_ptr<CFrameCodec> codec;
    uint8_t buffer[REQUEST_PAYLOAD_SIZE] = {};
};

// A wire frame of `content` (payload and its CRC), built independently of the encoder.
Bytes FrameOf(const Bytes& payload) {
    Bytes content = payload;
    const uint16_t crc = ComputeCrc16(payload.data(), static_cast<uint32_t>(payload.size()));
    // The CRC is taken over the unescaped payload and sent low byte first, so 0x1021 travels as 21
    // 10.
    content.push_back(static_cast<uint8_t>(crc & 0xFF));
    content.push_back(static_cast<uint8_t>(crc >> 8));
    Bytes frame{FRAME_SOH};
    for (uint8_t b : content) {
        // CRC bytes are escaped like payload bytes, since either may happen to equal a control
        // byte. The SOH and EOT that delimit the frame are added outside this loop and stay bare.
        if (b == FRAME_SOH || b == FRAME_EOT || b == FRAME_DLE) {
            frame.push_back(FRAME_DLE);
        }
        frame.push_back(b);
    }
    frame.push_back(FRAME_EOT);
    return frame;
}

struct WorkedFrame {
    Bytes payload;
    Bytes wire;
};

// In the first frame the payload 01 has the CRC 0x1021, so the content is 01 21 10. Both 01 and 10
// are control values and gain a DLE, giving 01, 10 01, 21, 10 10, 04 on the wire.
const WorkedFrame kWorkedFrames[] = {
    {{0x01}, {0x01, 0x10, 0x01, 0x21, 0x10, 0x10, 0x04}},
    {{0x02}, {0x01, 0x02, 0x42, 0x20, 0x04}},
    {{0x05}, {0x01, 0x05, 0xA5, 0x50, 0x04}},
    {{0x02, 0x72, 0x31, 0x0A}, {0x01, 0x02, 0x72, 0x31, 0x0A, 0xEE, 0xCC, 0x04}},
    {{0x01, 0x01, 0x02}, {0x01, 0x10, 0x01, 0x10, 0x01, 0x02, 0x43, 0x24, 0x04}},
    {{0x04, 0x34, 0x12}, {0x01, 0x10, 0x04, 0x34, 0x12, 0xE2, 0x27, 0x04}},
};

TEST(Crc16, KnownValues) {
    const uint8_t digits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    const uint8_t one = 0x01;
    EXPECT_EQ(ComputeCrc16(digits, sizeof(digits)), 0x31C3);
    // An empty run gives the starting value 0, and a null pointer is accepted with it.
    EXPECT_EQ(ComputeCrc16(nullptr, 0), 0);
    EXPECT_EQ(ComputeCrc16(&one, 1), 0x1021);
    // Continuing from the CRC of the first four digits over the other five must equal the CRC of
    // all nine in one call.
    EXPECT_EQ(UpdateCrc16(ComputeCrc16(digits, 4), digits + 4, 5), 0x31C3);
}

// CRC-16/XMODEM one bit at a time, as the polynomial defines it: the reference that shares no
// table with the code under test.
uint16_t BitByBitCrc16(const uint8_t* bytes, size_t count, uint16_t crc = 0) {
    for (size_t i = 0; i < count; ++i) {
        crc = static_cast<uint16_t>(crc ^ (bytes[i] << 8));
        for (int bit = 0; bit < 8; ++bit) {
            // For the single byte 0x01 the register starts at 0x0100, seven shifts bring it to
            // 0x8000, and the eighth pushes the top bit out and leaves 0x1021. The cast drops the
            // bit that int arithmetic would keep.
            crc = static_cast<uint16_t>((crc & 0x8000) != 0 ? (crc << 1) ^ 0x1021 : crc << 1);
        }
    }
    return crc;
}

// The same CRC four bits at a time from the 16 entries written out by hand, the way the tool
// computed it before it took eight bytes at a time.
uint16_t NibbleTableCrc16(const uint8_t* bytes, size_t count) {
    static const uint16_t table[16] = {0x0000, 0x1021, 0x2042, 0x3063, 0x4084, 0x50A5,
                                       0x60C6, 0x70E7, 0x8108, 0x9129, 0xA14A, 0xB16B,
                                       0xC18C, 0xD1AD, 0xE1CE, 0xF1EF};
    uint16_t crc = 0;
    for (size_t i = 0; i < count; ++i) {
        // The high half of the byte must go first. Each index combines the register's top four
        // bits with four data bits, so it stays within 0 to 15; the byte 0x01 looks up entry 0,
        // then entry 1, and gives 0x1021.
        crc = static_cast<uint16_t>((crc << 4) ^ table[(crc >> 12) ^ (bytes[i] >> 4)]);
        crc = static_cast<uint16_t>((crc << 4) ^ table[(crc >> 12) ^ (bytes[i] & 0x0F)]);
    }
    return crc;
}

// Every length from 0 to 64 (each place a block of eight can end, and the bytes left after
// it), at every start offset of an eight-byte word, over random data and over the bytes that
// stress the table's edges (all zeros, all ones); then long runs continued at random cuts.
TEST(Crc16, EqualsBitByBitAndNibbleTableReferences) {
    // A fixed seed gives the same data on each run, so a failure can be repeated.
    std::mt19937 random(0x51C3);
    std::vector<uint8_t> data(64 + 8 + 4096);
    for (uint8_t& byte : data) {
        byte = static_cast<uint8_t>(random());
    }
    // The furthest read is offset 7 plus length 64, or 71 bytes, so 72 are enough.
    const std::vector<uint8_t> zeros(72, 0x00);
    const std::vector<uint8_t> ones(72, 0xFF);
    for (const std::vector<uint8_t>* bytes : {&std::as_const(data), &zeros, &ones}) {
        for (uint32_t offset = 0; offset < 8; ++offset) {
            for (uint32_t length = 0; length <= 64; ++length) {
                const uint8_t* at = bytes->data() + offset;
                const uint16_t crc = ComputeCrc16(at, length);
                ASSERT_EQ(crc, BitByBitCrc16(at, length))
                    << "offset " << offset << ", length " << length;
                ASSERT_EQ(crc, NibbleTableCrc16(at, length))
                    << "offset " << offset << ", length " << length;
            }
        }
    }
    const uint16_t whole = BitByBitCrc16(data.data(), data.size());
    EXPECT_EQ(ComputeCrc16(data.data(), static_cast<uint32_t>(data.size())), whole);
    for (int trial = 0; trial < 200; ++trial) {
        // The cut can be 0 or the full size, so an empty head and an empty tail are both possible.
        const auto cut = static_cast<uint32_t>(random() % (data.size() + 1));
        const uint16_t head = ComputeCrc16(data.data(), cut);
        ASSERT_EQ(head, BitByBitCrc16(data.data(), cut)) << "cut at " << cut;
        ASSERT_EQ(UpdateCrc16(head, data.data() + cut, static_cast<uint32_t>(data.size() - cut)),
                  whole)
            << "cut at " << cut;
    }
}

TEST_F(CodecTest, WorkedFramesEncodeByteForByte) {
    for (const WorkedFrame& w : kWorkedFrames) {
        EXPECT_EQ(Encode(w.payload), w.wire) << "payload of " << w.payload.size() << " bytes";
    }
}

TEST_F(CodecTest, WorkedFramesDecodeWholeAndByteByByte) {
    for (const WorkedFrame& w : kWorkedFrames) {
        for (bool oneByteACall : {false, true}) {
            SetUp();
            uint16_t consumed = 0;
            if (oneByteACall) {
                for (uint8_t b : w.wire) {
                    // The sum has to reach the full wire length, which shows that delimiters and
                    // escapes count as consumed too.
                    consumed = static_cast<uint16_t>(consumed + codec->DecodeBytes(&b, 1));
                }
            } else {
                consumed = Feed(w.wire);
            }
            SCOPED_TRACE(oneByteACall ? "one byte a call" : "whole");
            ASSERT_TRUE(codec->FrameReady());
            EXPECT_EQ(consumed, w.wire.size());
            Bytes expected = w.payload;
            const uint16_t crc =
                ComputeCrc16(w.payload.data(), static_cast<uint32_t>(w.payload.size()));
            expected.push_back(static_cast<uint8_t>(crc & 0xFF));
            expected.push_back(static_cast<uint8_t>(crc >> 8));
            EXPECT_EQ(Held(), expected);
        }
    }
}

TEST_F(CodecTest, DleEndingOneChunkEscapesTheNextChunksFirstByte) {
    const Bytes wire = FrameOf({0x10, 0x04, 0x01, 0x33});
    // Split right after the first DLE (wire[1]) so the escaped byte opens the second chunk.
    ASSERT_EQ(wire[1], FRAME_DLE);
    // The second chunk opens with 0x10 as data. If the pending escape were forgotten between
    // calls, that byte would be taken for a new DLE.
    EXPECT_EQ(Feed(Bytes(wire.begin(), wire.begin() + 2)), 2);
    EXPECT_EQ(Feed(Bytes(wire.begin() + 2, wire.end())), wire.size() - 2);
    ASSERT_TRUE(codec->FrameReady());
    EXPECT_EQ(codec->Content()[0], 0x10);
    EXPECT_EQ(codec->Content()[1], 0x04);
    EXPECT_EQ(codec->Content()[2], 0x01);
}

TEST_F(CodecTest, ContentLimitOf252) {
    struct Case {
        size_t payloadBytes;
        bool accepted;
    };
    // The limit counts the CRC: 250 payload bytes make 252 content bytes and fit, while 251 make
    // 253 and do not.
    const Case cases[] = {{250, true}, {251, false}, {300, false}};
    for (const Case& c : cases) {
        SetUp();
        Bytes payload(c.payloadBytes);
        for (size_t i = 0; i < payload.size(); ++i) {
            payload[i] = static_cast<uint8_t>(0x20 + i % 64);  // nothing to escape
        }
        const Bytes wire = FrameOf(payload);
        Feed(wire);
        EXPECT_EQ(codec->FrameReady(), c.accepted) << c.payloadBytes << " payload bytes";
        if (c.accepted) {
            EXPECT_EQ(codec->ContentLength(), c.payloadBytes + 2);
        }
    }
}

TEST_F(CodecTest, ShortContentIsNeverAFrame) {
    // SOH 00 00 EOT: the CRC of no bytes is 0, yet two bytes are no frame.
    const Bytes cases[] = {{0x01, 0x00, 0x00, 0x04}, {0x01, 0x04}, {0x01, 0x00, 0x04}};
    for (const Bytes& wire : cases) {
        SetUp();
        // The bytes are consumed even though they yield no frame.
        EXPECT_EQ(Feed(wire), wire.size());
        EXPECT_FALSE(codec->FrameReady());
    }
}

TEST_F(CodecTest, CorruptedFrameThenGoodFrameInOneChunk) {
    Bytes bad = FrameOf({0x02, 0x55});
    // The damaged byte becomes 0xAA, which is no control value, so the framing stays intact and
    // only the CRC can reject it.
    bad[2] ^= 0xFF;  // payload byte damaged: the CRC test fails
    const Bytes good = FrameOf({0x05, 0x66});
    Bytes chunk = bad;
    chunk.insert(chunk.end(), good.begin(), good.end());
    const Bytes trailer = {0xAA, 0xBB};
    chunk.insert(chunk.end(), trailer.begin(), trailer.end());

    // Decoding carries on past the rejected frame and stops at the good frame's EOT, leaving the
    // two trailer bytes unconsumed.
    EXPECT_EQ(Feed(chunk), bad.size() + good.size());
    ASSERT_TRUE(codec->FrameReady());
    EXPECT_EQ(codec->ContentLength(), 4);
    EXPECT_EQ(codec->Content()[0], 0x05);
    EXPECT_EQ(codec->Content()[1], 0x66);
}

TEST_F(CodecTest, DleBeforeAnyByteStoresThatByteAlone) {
    // No EOT is sent, so the content is inspected mid-frame: neither the SOH nor the DLE is
    // stored.
    EXPECT_EQ(Feed({0x01, 0x02, 0x10, 0x41}), 4);
    EXPECT_EQ(Held(), (Bytes{0x02, 0x41}));
}

TEST_F(CodecTest, NoiseBeforeSohIsDiscarded) {
    Bytes chunk = {0x55, 0xFF, 0x00, 0x33};
    const Bytes frame = FrameOf({0x03});
    chunk.insert(chunk.end(), frame.begin(), frame.end());
    EXPECT_EQ(Feed(chunk), chunk.size());
    ASSERT_TRUE(codec->FrameReady());
    EXPECT_EQ(codec->ContentLength(), 3);
    EXPECT_EQ(codec->Content()[0], 0x03);
}

TEST_F(CodecTest, ReadyFrameBlocksConsumptionUntilTaken) {
    const Bytes first = FrameOf({0x01, 0x07});
    const Bytes second = FrameOf({0x04, 0x08});
    ASSERT_EQ(Feed(first), first.size());
    ASSERT_TRUE(codec->FrameReady());
    // Nothing is consumed while a frame waits, so the caller must offer the same bytes again after
    // TakeFrame.
    EXPECT_EQ(Feed(second), 0);
    EXPECT_EQ(codec->Content()[0], 0x01);

    codec->TakeFrame();  // the consumer takes the frame
    EXPECT_EQ(Feed(second), second.size());
    ASSERT_TRUE(codec->FrameReady());
    EXPECT_EQ(codec->Content()[0], 0x04);
}

TEST_F(CodecTest, EncodeRefusesSizesThatCouldOverrunBuffers) {
    struct Case {
        size_t n;
        bool accepted;
    };
    // With 497 payload bytes and 2 CRC bytes all escaped, plus SOH and EOT, a frame takes at most
    // 2 * 499 + 2 = 1000 bytes.
    const Case cases[] = {{0, false}, {1, true}, {497, true}, {498, false}, {998, false}};
    for (const Case& c : cases) {
        SetUp();
        // All 0x10: every content byte is escaped, the worst case for the send buffer.
        std::memset(buffer, FRAME_DLE, sizeof(buffer));
        EXPECT_EQ(codec->EncodeFrame(buffer, c.n), c.accepted) << "n = " << c.n;
        if (!c.accepted) {
            EXPECT_EQ(codec->SendLength(), 0);
            // The byte just after the payload must still hold the fill value, so a refusal has to
            // come before the CRC is placed there.
            EXPECT_EQ(buffer[c.n < 1000 ? c.n : 0], FRAME_DLE) << "CRC written";
        } else {
            EXPECT_LE(codec->SendLength(), TX_BUFFER_SIZE);
            EXPECT_EQ(Sent().back(), FRAME_EOT);
        }
    }
}

TEST_F(CodecTest, EncodedFramesOfEveryLengthRoundTrip) {
    // Lengths run 1, 8, 15 up to 246, so content with its CRC stays within the decoder's limit of
    // 252.
    for (size_t n = 1; n <= 250; n += 7) {
        SetUp();
        Bytes payload(n);
        for (size_t i = 0; i < n; ++i) {
            // Because 37 is odd, no byte value repeats within a payload of up to 256 bytes.
            payload[i] = static_cast<uint8_t>((i * 37 + n) % 256);
        }
        const Bytes wire = Encode(payload);
        EXPECT_EQ(wire, FrameOf(payload));
        Feed(wire);
        ASSERT_TRUE(codec->FrameReady()) << n;
        EXPECT_TRUE(std::equal(payload.begin(), payload.end(), codec->Content()));
    }
}

}  // namespace
