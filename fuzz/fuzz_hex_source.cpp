// An arbitrary file through the hex reader: the snapshot read (from memory, a regular file, an
// anonymous pipe or a named FIFO), record passes with the programming limit (995), a short limit
// (255) and both alternating, then the flash image.
//
// Input: byte 0 steers, the rest is the file's text.
//   bits 0-1  where the text comes from: 0 and 1 memory, 2 a regular file, 3 a pipe
//   bit 2     file: a read told to stop at once; pipe: a named FIFO instead of an anonymous pipe
//   bits 3-5  the text repeated 1, 1, 1, 1, 1, 2, 16 or 16 times: lines far longer than any
//             record
//   bit 6     file and pipe: a size limit one byte short of the text
//   bit 7     with bits 3-5 all set, file and pipe: 4096 times instead (at most 96 KiB), more
//             than a pipe holds; rare, since such a text costs ten times an ordinary one
// The input's last byte picks the second record pass: 255 throughout when its top bit is set,
// else 995 and 255 alternating by its other bits.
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
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "hex/hex_source.h"
#include "link/commands.h"
#include "link/crc16.h"

namespace {

// More than a pipe holds (64 KiB), so that the reader waits on a blocked writer, and small
// enough for the sanitizer's allocator to reuse its blocks rather than map new ones each time.
constexpr size_t LONGEST_TEXT = 96u << 10;
constexpr size_t REPEATS[8] = {1, 1, 1, 1, 1, 2, 16, 16};
constexpr size_t LONG_REPEATS = 4096;
// Longer texts are only read back: every pass reads a file character by character, which costs
// a fuzzer's instrumented build far more than the reading of a pipe in 64 KiB chunks.
constexpr size_t LONGEST_PASSED_TEXT = 64u << 10;
// The second read limit of the passes, beside the programming one.
constexpr int32_t SHORT_LIMIT = 255;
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

// Writes texts into pipes while the snapshot reader reads them, as the writer of a shell pipeline
// does. One thread for the whole run: a thread per input would cost the sanitizer's set-up and
// tear-down of a thread, far more than the read. A writer whose reader gave up gets EPIPE
// rather than the signal.
class CPipeWriter {
  public:
    CPipeWriter() {
        signal(SIGPIPE, SIG_IGN);
        m_thread = std::thread([this] { Serve(); });
    }
    ~CPipeWriter() {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_bStop = true;
        }
        m_wake.notify_all();
        m_thread.join();
    }

    // Writes `text` into descriptor `fd` (then closes it), or, with `fd` -1, into the FIFO at
    // `fifo`, opened for writing when a reader has it open. `text` must outlive Wait().
    void Start(int fd, const std::string& fifo, const std::string& text) {
        std::lock_guard<std::mutex> lock(m_lock);
        m_fd = fd;
        m_fifo = fifo;
        m_pText = &text;
        m_bOpened = fd >= 0;
        m_bBusy = true;
        m_wake.notify_all();
    }
    bool Opened() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_bOpened;
    }
    void Wait() {
        std::unique_lock<std::mutex> lock(m_lock);
        m_wake.wait(lock, [this] { return !m_bBusy; });
    }

  private:
    void Serve() {
        std::unique_lock<std::mutex> lock(m_lock);
        for (;;) {
            m_wake.wait(lock, [this] { return m_bStop || (m_bBusy && m_pText != nullptr); });
            if (m_bStop) {
                return;
            }
            int fd = m_fd;
            const std::string fifo = m_fifo;
            const std::string& text = *m_pText;
            lock.unlock();
            if (fd < 0) {
                fd = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
                Check(fd >= 0);
                std::lock_guard<std::mutex> opened(m_lock);
                m_bOpened = true;
            }
            WriteAll(fd, text);
            close(fd);
            lock.lock();
            m_pText = nullptr;
            m_bBusy = false;
            m_wake.notify_all();
        }
    }

    std::mutex m_lock;
    std::condition_variable m_wake;
    int m_fd = -1;
    std::string m_fifo;
    const std::string* m_pText = nullptr;
    bool m_bOpened = false;
    bool m_bBusy = false;
    bool m_bStop = false;
    std::thread m_thread;
};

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
    static CPipeWriter writer;
    SnapshotRead read;
    if ((steer & 4) != 0) {
        // As `cat file > fifo` does: the writer's open waits for a reader.
        const std::string& fifo = FifoPath();
        writer.Start(-1, fifo, text);
        read = ReadHexSnapshot(fifo, limits);
        if (!writer.Opened()) {
            // The reader gave up before the writer came: a reader of our own lets its open
            // through, and closing it makes its writes fail.
            const int release = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            while (!writer.Opened()) {
                std::this_thread::yield();
            }
            close(release);
        }
        writer.Wait();
        return read;
    }
    int ends[2];
    Check(pipe2(ends, O_CLOEXEC) == 0);
    // The path a shell's process substitution gives, /dev/fd/N, is this one.
    const std::string path = "/proc/self/fd/" + std::to_string(ends[0]);
    writer.Start(ends[1], "", text);
    read = ReadHexSnapshot(path, limits);
    close(ends[0]);  // the last reader: a writer blocked on a full pipe gets EPIPE
    writer.Wait();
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
std::string WithoutCarriageReturns(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t from = 0;
    for (size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", from)) {
        out.append(text, from, at - from);
        from = at + 1;  // the LF
    }
    out.append(text, from, std::string::npos);
    return out;
}

// A heap block of exactly the bytes a read with `limit` may write, so that the sanitizer catches
// one byte more. Made once: the sanitizer keeps freed blocks apart for a while, and a block per
// read would fault in fresh pages all the time.
uint8_t* Destination(int32_t limit) {
    static const std::unique_ptr<uint8_t[]> programming(new uint8_t[(PROGRAM_LINE_LIMIT - 2) / 2]);
    static const std::unique_ptr<uint8_t[]> shortLine(new uint8_t[(SHORT_LIMIT - 2) / 2]);
    return limit == PROGRAM_LINE_LIMIT ? programming.get() : shortLine.get();
}

// Reads the file from its first line with `limit` (or, with `limit` 0, alternating 995 and 255
// by the bits of `pattern`), `readLimit` reads at most, and checks every read against the model
// of the line cutting; a pass to the end must find nothing more there.
void RecordPass(CHexSource& source, const std::string& lines, int32_t limit, uint8_t pattern,
                size_t readLimit = SIZE_MAX) {
    Check(source.Rewind());
    Check(source.LinesRead() == 0);
    size_t position = 0;
    // Where the line at `position` ends: its LF, or the end of the text.
    size_t lineEnd = std::min(lines.find('\n'), lines.size());
    for (size_t reads = 0; position < lines.size(); ++reads) {
        if (reads == readLimit) {
            return;
        }
        int32_t thisLimit = limit;
        if (thisLimit == 0) {
            thisLimit = ((pattern >> (reads % 8)) & 1) != 0 ? PROGRAM_LINE_LIMIT : SHORT_LIMIT;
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
        uint8_t* destination = Destination(thisLimit);
        const int32_t before = source.LinesRead();
        const uint16_t count = source.ReadRecord(destination, thisLimit);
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

// True when image bytes [begin, end) all read 0xFF.
bool Erased(const CFlashImage& image, uint32_t begin, uint32_t end) {
    static const std::string erased(64u << 10, '\xFF');
    for (uint32_t at = begin; at < end; at += static_cast<uint32_t>(erased.size())) {
        const size_t count = std::min<size_t>(end - at, erased.size());
        if (std::memcmp(image.data() + at, erased.data(), count) != 0) {
            return false;
        }
    }
    return true;
}

// The bytes of the range `previous` outside `summary`'s range read 0xFF again: a build clears
// what the one before it wrote.
void CheckCleared(const CFlashImage& image, const Range& previous,
                  const FlashImageSummary& summary) {
    if (previous.length == 0) {
        return;
    }
    const uint32_t begin = previous.start - HEX_IMAGE_BASE;
    const uint32_t end = begin + previous.length;
    if (!summary.hasData) {
        Check(Erased(image, begin, end));
        return;
    }
    const uint32_t keptBegin = summary.start - HEX_IMAGE_BASE;
    const uint32_t keptEnd = keptBegin + summary.length;
    Check(Erased(image, begin, std::min(end, keptBegin)));
    Check(Erased(image, std::max(begin, keptEnd), end));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const uint8_t steer = data[0];
    const std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
    const bool fromMemory = (steer & 3) < 2;
    size_t repeats = REPEATS[(steer >> 3) & 7];
    if ((steer & 0xB8) == 0xB8 && !fromMemory) {
        repeats = LONG_REPEATS;
    }
    if (!body.empty()) {
        repeats = std::min(repeats, LONGEST_TEXT / body.size());
    }
    std::string text;
    text.reserve(body.size() * repeats);
    for (size_t i = 0; i < repeats; ++i) {
        text += body;
    }

    std::shared_ptr<const HexSnapshot> snapshot;
    if (fromMemory) {
        auto made = std::make_shared<HexSnapshot>();
        made->path = "fuzz.hex";
        made->text = text;
        snapshot = made;
    } else {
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
        snapshot = read.snapshot;
    }

    const std::string_view file = snapshot->text;
    CHexSource source;
    source.Attach(snapshot);
    Check(source.IsOpen() && source.Path() == snapshot->path);
    int32_t recordLines = 0;
    for (size_t at = 0; at < file.size();) {
        recordLines += file[at] == ':';
        const size_t end = file.find('\n', at);
        at = end == std::string::npos ? file.size() : end + 1;
    }
    Check(source.TotalLines() == recordLines);
    if (file.size() > LONGEST_PASSED_TEXT) {
        return 0;
    }

    const std::string lines = WithoutCarriageReturns(file);
    RecordPass(source, lines, PROGRAM_LINE_LIMIT, 0);
    const uint8_t last = data[size - 1];
    RecordPass(source, lines, (last & 0x80) != 0 ? SHORT_LIMIT : 0, last);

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
    RecordPass(source, lines, PROGRAM_LINE_LIMIT, 0, 1);
    source.Attach(nullptr);
    Check(!source.IsOpen() && !source.Rewind());
    return 0;
}
