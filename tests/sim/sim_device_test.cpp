#include "sim/sim_device.h"

#include <gtest/gtest.h>

#include "link/commands.h"
#include "sim_test_util.h"

using namespace simtest;

namespace {

constexpr uint32_t FLASH_START = 0x9D000000;

TEST(SimDevice, ApplicationIgnoresFramesUntilWakeThenAnswersVersion) {
    SimConfig config;
    config.versionMajor = 2;
    config.versionMinor = 7;
    CSimDevice device(config);

    EXPECT_TRUE(Exchange(device, {CMD_VERSION}).empty());
    EXPECT_EQ(device.Mode(), SimMode::Application);

    // The wake string arrives among noise and split over chunks.
    Send(device, {0x55, 0x02, 0x02, 0x72});
    EXPECT_EQ(device.Mode(), SimMode::Application);
    Send(device, {0x31, 0x0A});
    EXPECT_EQ(device.Mode(), SimMode::Bootloader);

    Send(device, Frame({CMD_VERSION}));
    const std::vector<Bytes> replies = TakeAll(device);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0], Frame({CMD_VERSION, 2, 7}));
    EXPECT_EQ(device.Counters().wakes, 1u);
    EXPECT_EQ(device.Counters().framesByCode[CMD_VERSION], 1u);
}

TEST(SimDevice, FrameRightBehindWakeInTheSameChunkIsAnswered) {
    CSimDevice device;
    Bytes chunk(std::begin(WAKE_STRING), std::end(WAKE_STRING));
    const Bytes version = Frame({CMD_VERSION});
    chunk.insert(chunk.end(), version.begin(), version.end());
    Send(device, chunk);
    EXPECT_EQ(TakeAll(device).size(), 1u);
}

TEST(SimDevice, FramedWakeIsTakenAsAnEraseAndCounted) {
    CSimDevice device(BootloaderConfig());
    Exchange(device, ProgramPayload({LinearAddress(0x1D00), Record(0, 0, {0x12})}));
    ASSERT_EQ(device.FlashByte(FLASH_START), 0x12);

    Send(device, {0x01, 0x02, 0x72, 0x31, 0x0A, 0xEE, 0xCC, 0x04});
    const std::vector<Bytes> replies = TakeAll(device);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(DecodeReply(replies[0]), Bytes{CMD_ERASE});
    EXPECT_EQ(device.FlashByte(FLASH_START), 0xFF);

    Exchange(device, {CMD_ERASE});
    const SimCounters counters = device.Counters();
    EXPECT_EQ(counters.erases, 2u);
    EXPECT_EQ(counters.framedWakes, 1u);
    EXPECT_EQ(counters.framesByCode[CMD_ERASE], 2u);
}

TEST(SimDevice, ProgramAcrossBatchesThenVerifyMatchesImageCrc) {
    CSimDevice device(BootloaderConfig());
    ASSERT_EQ(Exchange(device, {CMD_ERASE}).size(), 1u);

    Bytes first(16);
    for (size_t i = 0; i < first.size(); ++i) {
        first[i] = static_cast<uint8_t>(0x40 + i);
    }
    const Bytes second{0x01, 0x04, 0x10};  // the frame's own markers, stuffed on the wire
    // The upper address of the first batch still holds for the second one.
    EXPECT_EQ(Exchange(device, ProgramPayload({LinearAddress(0x1D00), Record(0, 0x0000, first)})),
              std::vector<Bytes>{Bytes{CMD_PROGRAM}});
    EXPECT_EQ(Exchange(device, ProgramPayload({Record(0, 0x0010, second), LinearAddress(0x1FC0),
                                               Record(0, 0x2FF0, {0xAA, 0xBB}), Record(1, 0, {})})),
              std::vector<Bytes>{Bytes{CMD_PROGRAM}});

    Bytes expected(first);
    expected.insert(expected.end(), second.begin(), second.end());
    expected.push_back(0xFF);  // the range is rounded up to whole words
    const uint16_t crc = ComputeCrc16(expected.data(), static_cast<uint32_t>(expected.size()));
    const std::vector<Bytes> verify = Exchange(device, VerifyPayload(FLASH_START, 20));
    ASSERT_EQ(verify.size(), 1u);
    EXPECT_EQ(verify[0], (Bytes{CMD_VERIFY, static_cast<uint8_t>(crc & 0xFF),
                                static_cast<uint8_t>(crc >> 8)}));

    std::vector<uint8_t> image(0x500000, 0xFF);
    std::copy(expected.begin(), expected.end() - 1, image.begin());
    EXPECT_EQ(device.FirstFlashMismatch(image.data(), image.size()), -1);
    image[5] ^= 1;
    EXPECT_EQ(device.FirstFlashMismatch(image.data(), image.size()), 5);

    const SimCounters counters = device.Counters();
    EXPECT_EQ(counters.program.records, 6u);
    EXPECT_EQ(counters.program.bytesOutsideFlash, 2u);  // the boot flash is left alone
}

TEST(SimDevice, RecordsAreCheckedAndMappedAsTheDeviceDoes) {
    struct Case {
        const char* name;
        Bytes payload;
        uint32_t address;  // where to look afterwards
        uint8_t expected;  // the byte found there
    };
    Bytes badChecksum = Record(0, 0x0020, {0x77});
    badChecksum.back() ^= 1;
    Bytes truncated = Record(0, 0x0030, {0x66, 0x66});
    truncated.pop_back();
    const Case cases[] = {
        {"kseg0 upper address maps to the same flash",
         ProgramPayload({LinearAddress(0x9D00), Record(0, 0x0008, {0x5A})}), 0x1D000008, 0x5A},
        {"end of file forgets the upper address",
         ProgramPayload({LinearAddress(0x1D00), Record(1, 0, {}), Record(0, 0x0004, {0x3C})}),
         0x9D000004, 0xFF},
        {"bad checksum is not written", ProgramPayload({LinearAddress(0x1D00), badChecksum}),
         0x9D000020, 0xFF},
        {"record past the payload end is ignored",
         ProgramPayload({LinearAddress(0x1D00), truncated}), 0x9D000030, 0xFF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CSimDevice device(BootloaderConfig());
        EXPECT_EQ(Exchange(device, c.payload).size(), 1u);
        EXPECT_EQ(device.FlashByte(c.address), c.expected);
    }
}

TEST(SimDevice, EraseForgetsTheUpperAddress) {
    CSimDevice device(BootloaderConfig());
    Exchange(device, ProgramPayload({LinearAddress(0x1D00)}));
    Exchange(device, {CMD_ERASE});
    Exchange(device, ProgramPayload({Record(0, 0x0000, {0x11})}));
    EXPECT_EQ(device.FlashByte(FLASH_START), 0xFF);
    EXPECT_EQ(device.Counters().program.bytesOutsideFlash, 1u);
}

TEST(SimDevice, VerifyBeyondFlashCountsErasedBytes) {
    CSimDevice device(BootloaderConfig());
    Exchange(device, ProgramPayload({LinearAddress(0x1D4F), Record(0, 0xFFFE, {0x21, 0x22})}));
    const Bytes expected{0x21, 0x22, 0xFF, 0xFF, 0xFF, 0xFF};
    const uint16_t crc = ComputeCrc16(expected.data(), 6);
    const std::vector<Bytes> verify = Exchange(device, VerifyPayload(0x9D4FFFFE, 6));
    ASSERT_EQ(verify.size(), 1u);
    EXPECT_EQ(verify[0][1] | (verify[0][2] << 8), crc);
}

TEST(SimDevice, EveryFrameOfAChunkIsAnsweredWhateverTheSplit) {
    Bytes stream;
    for (const Bytes& payload :
         {Bytes{CMD_VERSION}, Bytes{CMD_ERASE}, VerifyPayload(FLASH_START, 4)}) {
        const Bytes frame = Frame(payload);
        stream.insert(stream.end(), frame.begin(), frame.end());
    }
    for (size_t piece : {stream.size(), size_t{1}, size_t{3}}) {
        SCOPED_TRACE(piece);
        CSimDevice device(BootloaderConfig());
        for (size_t at = 0; at < stream.size(); at += piece) {
            device.Receive(stream.data() + at, std::min(piece, stream.size() - at));
        }
        const std::vector<Bytes> replies = TakeAll(device);
        ASSERT_EQ(replies.size(), 3u);
        EXPECT_EQ(DecodeReply(replies[0])[0], CMD_VERSION);
        EXPECT_EQ(DecodeReply(replies[1])[0], CMD_ERASE);
        EXPECT_EQ(DecodeReply(replies[2])[0], CMD_VERIFY);
    }
}

TEST(SimDevice, RunReturnsToTheApplicationWithoutReply) {
    CSimDevice device(BootloaderConfig());
    EXPECT_TRUE(Exchange(device, {CMD_RUN}).empty());
    EXPECT_EQ(device.Mode(), SimMode::Application);
    EXPECT_TRUE(Exchange(device, {CMD_VERSION}).empty());
    EXPECT_EQ(device.Counters().runs, 1u);
}

TEST(SimDevice, CountsRunRequestsOnAPartlyProgrammedFlash) {
    const Bytes data = ProgramPayload({LinearAddress(0x1D00), Record(0, 0, {0x12})});
    const Bytes endOfFile = ProgramPayload({Record(1, 0, {})});
    Bytes badEndOfFile = Record(1, 0, {});
    badEndOfFile.back() ^= 1;
    const Bytes framedWake{0x02, 0x72, 0x31, 0x0A};
    struct Case {
        const char* name;
        std::vector<Bytes> before;  // requests sent before the run request
        uint64_t onPartialFlash;
    };
    const Case cases[] = {
        {"never erased", {}, 0},
        {"erased", {{CMD_ERASE}}, 1},
        {"erased by a framed wake", {framedWake}, 1},
        {"data without its end", {{CMD_ERASE}, data}, 1},
        {"a damaged end", {{CMD_ERASE}, data, ProgramPayload({badEndOfFile})}, 1},
        {"programmed to its end", {{CMD_ERASE}, data, endOfFile}, 0},
        {"erased again after the end", {{CMD_ERASE}, data, endOfFile, {CMD_ERASE}}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CSimDevice device(BootloaderConfig());
        for (const Bytes& request : c.before) {
            Exchange(device, request);
        }
        Exchange(device, {CMD_RUN});
        const SimCounters counters = device.Counters();
        EXPECT_EQ(counters.runs, 1u);
        EXPECT_EQ(counters.runsOnPartialFlash, c.onPartialFlash);
    }
}

TEST(SimDevice, KeepsTheRequestLog) {
    CSimDevice device(BootloaderConfig());
    Exchange(device, {CMD_VERSION});
    Exchange(device, {CMD_ERASE});
    EXPECT_EQ(device.RequestLog(), (std::vector<Bytes>{{CMD_VERSION}, {CMD_ERASE}}));
}

}  // namespace
