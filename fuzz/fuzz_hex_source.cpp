// An arbitrary file through the hex reader: the snapshot read (from memory, a regular file, an
// anonymous pipe or a named FIFO), record passes with the programming limit (995), a short limit
// (255) and both alternating, then the flash image.
//
// Input: byte 0 steers, the rest is the file's text.
//   bits 0-1  where the text comes from: 0 and 1 memory, 2 a regular file, 3 a pipe
//   bit 2     file: a read told to stop at once; pipe: a named FIFO instead of an anonymous pipe
//   bits 3-5  the text repeated 1, 1, 1, 1, 1, 2, 16 or 4096 times (at most 1 MiB): lines far
//             longer than any record, and files longer than a pipe holds
//   bit 6     file and pipe: a size limit one byte short of the text
//
// Checks: a read gives the text byte for byte, or refuses it for its size or the stop (texts
// longer than 64 KiB, made only by repetition, are read back and counted, no more); each read
// of a record pass ends where a model of the line cutting says (CR LF read as LF, at most
// limit - 1 characters, a line's end kept), counts the line exactly when it begins with ':',
// converts the pairs a line holds (as many as the destination, a heap block of exactly
// (limit - 2) / 2 bytes, can take) and flags a cut line; the image summary keeps its promises
// (start and length multiples of 4, all zero without data, the range inside the image) and a
// second build gives the same range and CRC.
//
// The image is kept from one input to the next, as a long-lived owner keeps it, so that a build
// clears only what the previous one wrote; the bytes of the previous range outside the new one
// must read 0xFF again.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "hex/hex_source.h"
#include "link/commands.h"
#include "link/crc16.h"

namespace {

constexpr size_t LONGEST_TEXT = 1u << 20;
constexpr size_t REPEATS[8] = {1, 1, 1, 1, 1, 2, 16, 4096};
// Longer texts are only read back: every pass reads a file character by character, which costs
// a fuzzer's instrumented build far more than the reading of a pipe in 64 KiB chunks.
constexpr size_t LONGEST_PASSED_TEXT = 64u << 10;
// A pipe read that has not finished by then is a hang.
constexpr auto READ_DEADLINE = std::chrono::seconds(5);

void Check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

std::string ScratchPath(const char* suffix) {
    const char* folder = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    return std::string(folder) + "/velkor-fuzz-hex-" + std::to_string(getpid()) + suffix;
}

const std::string& FilePath() {
    static const std::string path = ScratchPath(".hex");
    return path;
}

const std::string& FifoPath() {
    static const std::string path = [] {
        std::string name = ScratchPath(".fifo");
        unlink(name.c_str());
        Check(mkfifo(name.c_str(), 0600) == 0);
        return name;
    }();
    return path;
}

// Writes `text` until done or until the reader has gone (EPIPE).
void WriteAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n <= 0) {
            return;
        }
        done += static_cast<size_t>(n);
    }
}

// Opens the FIFO for writing once a reader has it open, as a shell's `cat file > fifo` would;
// gives up when `readerDone` is set first.
int OpenFifoWriter(const std::string& fifo, const std::atomic<bool>& readerDone) {
    while (!readerDone) {
        const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
            Check(fcntl(fd, F_SETFL, 0) == 0);  // blocking writes from now on
            return fd;
        }
        Check(errno == ENXIO);  // no reader yet
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return -1;
}

// Reads `text` back through the snapshot reader from where byte `steer` says.
SnapshotRead ReadBack(const std::string& text, uint8_t steer, SnapshotLimits limits) {
    if ((steer & 3) == 2) {
        std::FILE* file = std::fopen(FilePath().c_str(), "wb");
        Check(file != nullptr);
        Check(text.empty() || std::fwrite(text.data(), 1, text.size(), file) == text.size());
        Check(std::fclose(file) == 0);
        if ((steer & 4) != 0) {
            limits.shouldStop = [] { return true; };
        }
        return ReadHexSnapshot(FilePath(), limits);
    }
    // A pipe: a writer thread feeds it while the reader polls, as a shell pipeline would. A
    // writer whose reader gave up gets EPIPE rather than the signal.
    signal(SIGPIPE, SIG_IGN);
    SnapshotRead read;
    std::atomic<bool> readerDone{false};
    if ((steer & 4) != 0) {
        const std::string& fifo = FifoPath();
        std::thread writer([&] {
            const int fd = OpenFifoWriter(fifo, readerDone);
            if (fd >= 0) {
                WriteAll(fd, text);
                close(fd);
            }
        });
        read = ReadHexSnapshot(fifo, limits);
        readerDone = true;
        writer.join();
        return read;
    }
    int ends[2];
    Check(pipe2(ends, O_CLOEXEC) == 0);
    std::thread writer([&] {
        WriteAll(ends[1], text);
        close(ends[1]);
    });
    // The path a shell's process substitution gives, /dev/fd/N, is this one.
    read = ReadHexSnapshot("/proc/self/fd/" + std::to_string(ends[0]), limits);
    close(ends[0]);  // the last reader: a writer blocked on a full pipe gets EPIPE
    writer.join();
    return read;
}

int DigitValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    c = static_cast<char>(c | 0x20);
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// The text as a programming pass sees it: every CR LF read as one LF.
std::string WithoutCarriageReturns(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) {
            out += text[i];
        }
    }
    return out;
}

// Reads the whole file with `limit` (or, with `limit` 0, alternating 995 and 255 by the bits of
// `pattern`) and checks every read against the model of the line cutting.
void RecordPass(CHexSource& source, const std::string& lines, int32_t limit, uint8_t pattern) {
    Check(source.Rewind());
    Check(source.LinesRead() == 0);
    size_t position = 0;
    // Where the line at `position` ends: its LF, or the end of the text.
    size_t lineEnd = std::min(lines.find('\n'), lines.size());
    for (size_t reads = 0; position < lines.size(); ++reads) {
        int32_t thisLimit = limit;
        if (thisLimit == 0) {
            thisLimit = ((pattern >> (reads % 8)) & 1) != 0 ? 995 : 255;
        }
        if (lineEnd < position) {
            lineEnd = std::min(lines.find('\n', position), lines.size());
        }
        // The piece this read takes: up to limit - 1 characters, ending after an LF.
        size_t length = std::min(lines.size() - position, static_cast<size_t>(thisLimit - 1));
        if (lineEnd < position + length) {
            length = lineEnd + 1 - position;
        }
        const char* piece = lines.data() + position;
        position += length;

        const size_t capacity = static_cast<size_t>(thisLimit - 2) / 2;
        std::unique_ptr<uint8_t[]> destination(new uint8_t[capacity]);
        const int32_t before = source.LinesRead();
        const uint16_t count = source.ReadRecord(destination.get(), thisLimit);
        Check(source.LastLineTooLong() == (length == static_cast<size_t>(thisLimit - 1) &&
                                           piece[length - 1] != '\n' && position < lines.size()));
        if (piece[0] != ':') {
            Check(count == 0 && source.LinesRead() == before);
            continue;
        }
        Check(source.LinesRead() == before + 1);
        // Pairs after the colon, up to the first NUL (which ends the text of a line).
        size_t characters = 1;
        while (characters < length && piece[characters] != '\0') {
            ++characters;
        }
        const size_t pairs = (characters - 1) / 2;
        Check(count == std::min(pairs, capacity));
        for (size_t i = 0; i < count; ++i) {
            const int high = DigitValue(piece[1 + 2 * i]);
            const int low = DigitValue(piece[2 + 2 * i]);
            if (high >= 0) {
                Check(destination[i] == (low >= 0 ? high * 16 + low : high));
            }
        }
    }
    // At the end nothing more comes.
    uint8_t rest[(PROGRAM_LINE_LIMIT - 2) / 2];
    Check(source.ReadRecord(rest, PROGRAM_LINE_LIMIT) == 0);
}

struct Range {
    uint32_t start = 0;
    uint32_t length = 0;
};

void CheckSummary(const FlashImageSummary& summary) {
    if (!summary.hasData) {
        Check(summary.start == 0 && summary.length == 0 && summary.dataBytes == 0);
        return;
    }
    Check(summary.start % 4 == 0 && summary.length % 4 == 0 && summary.length > 0);
    Check(summary.start >= HEX_IMAGE_BASE);
    Check(uint64_t{summary.start} + summary.length <= uint64_t{HEX_IMAGE_BASE} + HEX_IMAGE_SIZE);
    Check(summary.dataBytes > 0 && summary.dataBytes <= uint64_t{255} * summary.records);
}

uint16_t RangeCrc(const CFlashImage& image, const FlashImageSummary& summary) {
    return ComputeCrc16(image.data() + (summary.start - HEX_IMAGE_BASE), summary.length);
}

// Bytes of the range `previous` outside `summary`'s range still read 0xFF: a build clears what
// the one before it wrote.
void CheckCleared(const CFlashImage& image, const Range& previous,
                  const FlashImageSummary& summary) {
    const uint32_t begin = summary.hasData ? summary.start - HEX_IMAGE_BASE : 0;
    const uint32_t end = summary.hasData ? begin + summary.length : 0;
    const uint32_t previousBegin = previous.start - HEX_IMAGE_BASE;
    for (uint32_t i = previousBegin; i < previousBegin + previous.length; ++i) {
        if (i < begin || i >= end) {
            Check(image[i] == 0xFF);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const uint8_t steer = data[0];
    const std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
    size_t repeats = REPEATS[(steer >> 3) & 7];
    if (!body.empty()) {
        repeats = std::min(repeats, LONGEST_TEXT / body.size());
    }
    std::string text;
    text.reserve(body.size() * repeats);
    for (size_t i = 0; i < repeats; ++i) {
        text += body;
    }

    auto snapshot = std::make_shared<HexSnapshot>();
    snapshot->path = "fuzz.hex";
    if ((steer & 3) >= 2) {
        SnapshotLimits limits;
        limits.deadline = std::chrono::steady_clock::now() + READ_DEADLINE;
        const bool limited = (steer & 0x40) != 0 && !text.empty();
        if (limited) {
            limits.maxBytes = text.size() - 1;
        }
        const bool stopped = (steer & 3) == 2 && (steer & 4) != 0;
        const SnapshotRead read = ReadBack(text, steer, limits);
        if (limited || stopped) {
            Check(read.snapshot == nullptr && !read.error.empty());
            return 0;
        }
        Check(read.snapshot != nullptr && read.error.empty());
        Check(read.snapshot->text == text);
        snapshot->text = read.snapshot->text;
    } else {
        snapshot->text = text;
    }

    CHexSource source;
    source.Attach(snapshot);
    Check(source.IsOpen() && source.Path() == "fuzz.hex");
    int32_t recordLines = 0;
    for (size_t at = 0; at < text.size();) {
        recordLines += text[at] == ':';
        const size_t end = text.find('\n', at);
        at = end == std::string::npos ? text.size() : end + 1;
    }
    Check(source.TotalLines() == recordLines);
    if (text.size() > LONGEST_PASSED_TEXT) {
        return 0;
    }

    const std::string lines = WithoutCarriageReturns(text);
    RecordPass(source, lines, PROGRAM_LINE_LIMIT, 0);
    RecordPass(source, lines, 255, 0);
    RecordPass(source, lines, 0, data[size - 1]);

    static CFlashImage image;
    static Range previous;
    const FlashImageSummary summary = source.BuildFlashImage(image);
    CheckSummary(summary);
    CheckCleared(image, previous, summary);
    const uint16_t crc = summary.hasData ? RangeCrc(image, summary) : 0;
    // A second build of the same file gives the same range and CRC.
    const FlashImageSummary again = source.BuildFlashImage(image);
    Check(again.hasData == summary.hasData && again.start == summary.start &&
          again.length == summary.length && again.records == summary.records &&
          again.dataBytes == summary.dataBytes);
    Check(!again.hasData || RangeCrc(image, again) == crc);
    previous = Range{summary.start, summary.length};

    // A programming pass after an image pass starts again at the first line.
    RecordPass(source, lines, PROGRAM_LINE_LIMIT, 0);
    source.Attach(nullptr);
    Check(!source.IsOpen() && !source.Rewind());
    return 0;
}
