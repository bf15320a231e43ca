// An arbitrary file through the hex reader: open and count, record passes with the programming
// limit (995) and the image limit (255), then the flash image.
//
// Each record destination is a heap block of exactly (limit - 2) / 2 bytes, so a write past
// what the reader promises is caught. The image summary must keep its promises: start and
// length multiples of 4, all zero without data, the range inside 0x9D000000..0x9D500000 and the
// CRC that of the image over that range.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "hex/hex_source.h"
#include "link/crc16.h"

namespace {

void Check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

const std::string& ScratchPath() {
    static const std::string path = [] {
        const char* folder = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        return std::string(folder) + "/velkor-fuzz-hex-" + std::to_string(getpid()) + ".hex";
    }();
    return path;
}

bool WriteScratch(const uint8_t* data, size_t size) {
    std::FILE* file = std::fopen(ScratchPath().c_str(), "wb");
    if (file == nullptr) {
        return false;
    }
    const bool written = size == 0 || std::fwrite(data, 1, size, file) == size;
    return std::fclose(file) == 0 && written;
}

// Reads every line of the file with `limit` (or, with `limit` 0, alternating 995 and 255 by the
// bits of `pattern`), checking each result against the destination size.
void RecordPass(CHexSource& source, int32_t limit, size_t fileSize, uint8_t pattern) {
    Check(source.Rewind());
    Check(source.LinesRead() == 0);
    // Every read that is not at the end of the file moves at least one character on.
    const size_t maxReads = fileSize + 2;
    size_t reads = 0;
    while (!std::feof(source.m_pFile) && reads < maxReads) {
        int32_t thisLimit = limit;
        if (thisLimit == 0) {
            thisLimit = ((pattern >> (reads % 8)) & 1) != 0 ? 995 : 255;
        }
        const size_t capacity = static_cast<size_t>(thisLimit - 2) / 2;
        std::unique_ptr<uint8_t[]> destination(new uint8_t[capacity]);
        const int32_t before = source.LinesRead();
        const uint16_t count = source.ReadRecord(destination.get(), thisLimit);
        Check(count <= capacity);
        const int32_t after = source.LinesRead();
        Check(after == before || after == before + 1);
        if (count > 0) {
            Check(after == before + 1);
        }
        ++reads;
    }
    Check(std::feof(source.m_pFile));
    Check(source.ReadRecord(s_flashImage, 995) == 0);  // at the end nothing more comes
    Check(static_cast<size_t>(source.LinesRead()) <= reads);
}

void CheckSummary(const FlashImageSummary& summary) {
    if (!summary.hasData) {
        Check(summary.start == 0 && summary.length == 0 && summary.crc == 0);
        Check(summary.dataBytes == 0);
        return;
    }
    Check(summary.start % 4 == 0);
    Check(summary.length % 4 == 0);
    Check(summary.length > 0);
    Check(summary.start >= HEX_IMAGE_BASE);
    const uint64_t end = uint64_t{summary.start} + summary.length;
    Check(end <= uint64_t{HEX_IMAGE_BASE} + HEX_IMAGE_SIZE);
    Check(summary.dataBytes > 0);
    Check(summary.dataBytes <= uint64_t{255} * summary.records);
    Check(summary.crc ==
          ComputeCrc16(s_flashImage + (summary.start - HEX_IMAGE_BASE), summary.length));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!WriteScratch(data, size)) {
        return 0;
    }
    CHexSource source;
    Check(source.OpenPath(ScratchPath()));
    Check(source.IsOpen());
    Check(source.TotalLines() >= 0);
    Check(static_cast<size_t>(source.TotalLines()) <= size);

    RecordPass(source, 995, size, 0);
    RecordPass(source, 255, size, 0);
    RecordPass(source, 0, size, size > 0 ? data[size - 1] : 0);

    const FlashImageSummary summary = source.BuildFlashImage();
    CheckSummary(summary);
    // The three-output form gives the same figures, and a second pass over the same file the
    // same image.
    uint32_t start = 1;
    uint32_t length = 1;
    uint16_t crc = 1;
    Check(source.BuildFlashImage(start, length, crc) == summary.crc);
    Check(start == summary.start && length == summary.length && crc == summary.crc);

    // A programming pass after an image pass starts again at the first line.
    RecordPass(source, 995, size, 0);
    source.Close();
    Check(!source.Rewind());
    return 0;
}
