// floor_image: the least work that gives the verification range and CRC of an Intel HEX file,
// the figure `velkor image` is measured against. One pass: the file read at once into memory
// aligned for huge pages, each line found once, each digit decoded once, the checksum summed,
// the data copied into a 0xFF image (huge pages as well), and a byte-table CRC-16/XMODEM over
// the range. It judges nothing else (no line numbers, no batches, no warnings) and shares no
// code with the tool. Prints what `velkor image` prints:
//   start=0x%08X length=%u crc=0x%04X
// Usage: floor_image FILE

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr uint32_t IMAGE_BASE = 0x9D000000;
constexpr uint32_t IMAGE_SIZE = 0x500000;
constexpr uint32_t CEILING = 0x9FC00000;
constexpr size_t HUGE_PAGE = size_t{2} << 20;

// Rounds the size up to whole huge pages and maps one page extra, so an aligned start always fits
// inside: a mapping at 0x201000 is used from 0x400000. The raw pointer is not kept, so a block
// lives until the process exits. Returns null when the mapping fails.
uint8_t* HugeBlock(size_t bytes) {
    const size_t size = (bytes + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE;
    void* raw =
        mmap(nullptr, size + HUGE_PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) {
        return nullptr;
    }
    auto aligned = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(raw) + HUGE_PAGE - 1) /
                                              HUGE_PAGE * HUGE_PAGE);
    // Only advice: if the kernel declines it, the block works the same on ordinary pages, so the
    // result is not checked.
    madvise(aligned, size, MADV_HUGEPAGE);
    return aligned;
}

struct Tables {
    int8_t digit[256];
    uint16_t crc[256];
    Tables() {
        for (int c = 0; c < 256; ++c) {
            // Both letter cases decode; anything else becomes -1, which the record loop detects by
            // its sign.
            digit[c] = c >= '0' && c <= '9'   ? static_cast<int8_t>(c - '0')
                       : c >= 'A' && c <= 'F' ? static_cast<int8_t>(c - 'A' + 10)
                       : c >= 'a' && c <= 'f' ? static_cast<int8_t>(c - 'a' + 10)
                                              : int8_t{-1};
            // The CRC of one byte, worked out bit by bit from the top of the register: entry 1
            // shifts up to 0x8000, then out, leaving 0x1021.
            uint16_t r = static_cast<uint16_t>(c << 8);
            for (int bit = 0; bit < 8; ++bit) {
                r = static_cast<uint16_t>((r & 0x8000) != 0 ? (r << 1) ^ 0x1021 : r << 1);
            }
            crc[c] = r;
        }
    }
};

// Returns the exit status, so main can report and leave in one statement.
int Fail(const char* path, const char* why) {
    std::fprintf(stderr, "floor_image: %s: %s\n", path, why);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FILE\n", argv[0]);
        return 2;
    }
    const char* path = argv[1];
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    struct stat info {};
    if (fd < 0 || fstat(fd, &info) != 0) {
        return Fail(path, std::strerror(errno));
    }
    const auto size = static_cast<size_t>(info.st_size);
    // One byte more than the file, for the newline put after its end; it also keeps the request
    // above zero for an empty file.
    char* text = reinterpret_cast<char*>(HugeBlock(size + 1));
    uint8_t* image = HugeBlock(IMAGE_SIZE);
    if (text == nullptr || image == nullptr) {
        return Fail(path, "no memory");
    }
    size_t got = 0;
    // A read may deliver less than asked, so it repeats until the file is complete; end of file or
    // an error ends it early and the size check below catches both.
    for (ssize_t n = 0; got < size && (n = read(fd, text + got, size - got)) > 0;) {
        got += static_cast<size_t>(n);
    }
    close(fd);
    if (got != size) {
        return Fail(path, "short read");
    }
    // With this newline memchr finds an end for a last line that has none of its own, so its
    // result needs no null check.
    text[size] = '\n';
    // Gaps between records stay 0xFF and enter the CRC as such.
    std::memset(image, 0xFF, IMAGE_SIZE);

    static const Tables tables;
    uint32_t base = 0;
    uint64_t lowest = UINT64_MAX;
    // One past the last data byte. Zero means no data was accepted, since accepted addresses start
    // at IMAGE_BASE.
    uint64_t highest = 0;
    uint8_t record[300];
    for (const char* at = text; at < text + size;) {
        const char* end = static_cast<const char*>(std::memchr(at, '\n', text + size + 1 - at));
        const char* stop = end > at && end[-1] == '\r' ? end - 1 : end;
        if (stop > at) {
            const size_t digits = static_cast<size_t>(stop - at - 1);
            // Five bytes is the shortest record: count, two address bytes, type and checksum. The
            // upper bound protects the record buffer, and the longest valid record, 255 + 5 = 260
            // bytes, fits.
            if (*at != ':' || digits % 2 != 0 || digits / 2 < 5 || digits / 2 > sizeof(record)) {
                return Fail(path, "not a record line");
            }
            uint8_t sum = 0;
            for (size_t i = 0; i < digits / 2; ++i) {
                const int high = tables.digit[static_cast<uint8_t>(at[1 + 2 * i])];
                const int low = tables.digit[static_cast<uint8_t>(at[2 + 2 * i])];
                if ((high | low) < 0) {
                    return Fail(path, "not a hex digit");
                }
                record[i] = static_cast<uint8_t>(high * 16 + low);
                sum = static_cast<uint8_t>(sum + record[i]);
            }
            // The checksum byte brings the sum to zero modulo 256: 02 00 00 04 9D 00 adds up to
            // 0xA3, so 0x5D must follow.
            if (sum != 0 || record[0] + 5u != digits / 2) {
                return Fail(path, "bad checksum or count");
            }
            const uint32_t value = (uint32_t{record[4]} << 8) | record[5];
            switch (record[3]) {
                case 0: {
                    // Setting the top bit makes 0x1D000000 and 0x9D000000 the same place, so files
                    // using either form give the same range.
                    const uint64_t address =
                        ((base + ((uint32_t{record[1]} << 8) | record[2])) | 0x80000000u);
                    // A record must fit entirely; one that lies outside or crosses the end is
                    // skipped without an error and does not widen the range.
                    if (address < CEILING && address >= IMAGE_BASE &&
                        address + record[0] <= uint64_t{IMAGE_BASE} + IMAGE_SIZE) {
                        std::memcpy(image + (address - IMAGE_BASE), record + 4, record[0]);
                        lowest = address < lowest ? address : lowest;
                        highest = address + record[0] > highest ? address + record[0] : highest;
                    }
                    break;
                }
                case 2:
                    base = value << 4;
                    break;
                case 4:
                    base = value << 16;
                    break;
                // An end-of-file record lands here too: reading goes on after it, with the base
                // back at zero.
                default:
                    base = 0;
                    break;
            }
        }
        at = end + 1;
    }
    if (highest == 0) {
        return Fail(path, "no data for the program flash");
    }
    // The range is widened to whole 4-byte words: data from 0x9D000002 up to 0x9D000009 gives
    // start 0x9D000000 and length 12, the added bytes being 0xFF unless a record set them.
    const uint64_t start = lowest & ~uint64_t{3};
    const uint64_t length = ((highest + 3) & ~uint64_t{3}) - start;
    uint16_t crc = 0;
    for (const uint8_t *b = image + (start - IMAGE_BASE), *e = b + length; b < e; ++b) {
        crc = static_cast<uint16_t>((crc << 8) ^ tables.crc[(crc >> 8) ^ *b]);
    }
    std::printf("start=0x%08X length=%u crc=0x%04X\n", static_cast<uint32_t>(start),
                static_cast<uint32_t>(length), crc);
    return 0;
}
