// soak_check DUMP HEXFILE: tells whether a flash dump of the simulated device holds what the hex
// file's image says.
//
// DUMP is the 5 MiB program flash as velkor-sim --dump-flash writes it (byte i at device address
// 0x9D000000 + i). The hex file's image is built as the tool builds it for verification; the
// dump must equal it over the verified range, and everywhere else must read as erased (0xFF),
// which is what the image holds there too.
//
// Prints one line; exits 0 when the dump matches, 1 when it does not, 2 when an input cannot be
// used.
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <vector>

#include "hex/hex_source.h"

namespace {

bool ReadDump(const char* path, std::vector<uint8_t>& dump) {
    std::FILE* file = std::fopen(path, "rb");
    if (file == nullptr) {
        std::fprintf(stderr, "soak_check: cannot open %s: %s\n", path, std::strerror(errno));
        return false;
    }
    dump.assign(HEX_IMAGE_SIZE + 1, 0);
    const size_t got = std::fread(dump.data(), 1, dump.size(), file);
    std::fclose(file);
    if (got != HEX_IMAGE_SIZE) {
        std::fprintf(stderr, "soak_check: %s holds %zu bytes, not %" PRIu32 "\n", path, got,
                     HEX_IMAGE_SIZE);
        return false;
    }
    dump.resize(HEX_IMAGE_SIZE);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: soak_check DUMP HEXFILE\n");
        return 2;
    }
    std::vector<uint8_t> dump;
    if (!ReadDump(argv[1], dump)) {
        return 2;
    }
    const SnapshotRead read = ReadHexSnapshot(argv[2]);
    if (!read.snapshot) {
        std::fprintf(stderr, "soak_check: %s: %s\n", argv[2], read.error.c_str());
        return 2;
    }
    CHexSource source;
    source.Attach(read.snapshot);
    CFlashImage imageBytes;
    const FlashImageSummary image = source.BuildFlashImage(imageBytes);
    if (!image.hasData) {
        std::fprintf(stderr, "soak_check: %s puts no data into the image\n", argv[2]);
        return 2;
    }
    const uint32_t first = image.start - HEX_IMAGE_BASE;
    const uint32_t end = first + image.length;
    uint32_t mismatches = 0;
    uint32_t firstMismatch = 0;
    uint32_t outsideRange = 0;
    for (uint32_t i = 0; i < HEX_IMAGE_SIZE; ++i) {
        if (dump[i] != imageBytes[i]) {
            if (mismatches == 0) {
                firstMismatch = i;
            }
            ++mismatches;
            if (i < first || i >= end) {
                ++outsideRange;
            }
        }
    }
    if (mismatches == 0) {
        std::printf("match start=0x%08" PRIX32 " length=%" PRIu32 "\n", image.start, image.length);
        return 0;
    }
    std::printf("MISMATCH %" PRIu32 " bytes (%" PRIu32 " outside the range), first at 0x%08" PRIX32
                ": flash 0x%02X, image 0x%02X; "
                "range start=0x%08" PRIX32 " length=%" PRIu32 "\n",
                mismatches, outsideRange, HEX_IMAGE_BASE + firstMismatch, dump[firstMismatch],
                imageBytes[firstMismatch], image.start, image.length);
    return 1;
}
