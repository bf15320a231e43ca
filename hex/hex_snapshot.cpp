#include "hex/hex_snapshot.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "hex/snapshot_reasons.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int POLL_SLICE_MS = 100;
// The first block for a text of unknown size (a pipe, a FIFO).
constexpr size_t FIRST_BLOCK = 1 << 16;

std::string SystemReason(const char* what, int error) {
    return std::string(what) + ": " + std::strerror(error);
}

class CDescriptor {
  public:
    explicit CDescriptor(int fd) : m_fd(fd) {}
    ~CDescriptor() {
        if (m_fd >= 0) {
            close(m_fd);
        }
    }
    CDescriptor(const CDescriptor&) = delete;
    CDescriptor& operator=(const CDescriptor&) = delete;
    int Get() const { return m_fd; }

  private:
    int m_fd;
};

}  // namespace

SnapshotRead ReadHexSnapshot(const std::string& path, const SnapshotLimits& limits) {
    SnapshotRead result;
    // Non-blocking, so that opening a FIFO does not wait for its writer outside the deadline.
    const CDescriptor file(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (file.Get() < 0) {
        result.error = SystemReason(snapshot_reason::CANNOT_OPEN, errno);
        return result;
    }
    struct stat info {};
    if (fstat(file.Get(), &info) != 0) {
        result.error = SystemReason(snapshot_reason::CANNOT_READ, errno);
        return result;
    }
    if (S_ISDIR(info.st_mode)) {
        result.error = snapshot_reason::DIRECTORY;
        return result;
    }
    if (S_ISREG(info.st_mode) && static_cast<uint64_t>(info.st_size) > limits.maxBytes) {
        result.error = snapshot_reason::TooLarge(limits.maxBytes);
        return result;
    }

    auto snapshot = std::make_shared<HexSnapshot>();
    snapshot->path = path;
    CHexText& text = snapshot->text;
    // A regular file is read into one block of its size, and one byte more, so the read that
    // finds its end needs no second block; a pipe, a FIFO or a file that grows meanwhile gets
    // a block twice as large each time it fills, up to one byte over the bound.
    const size_t bound = limits.maxBytes + 1;
    if (S_ISREG(info.st_mode)) {
        text.Reserve(static_cast<size_t>(info.st_size) + 1);
    }
    for (;;) {
        if (limits.shouldStop && limits.shouldStop()) {
            result.error = snapshot_reason::INTERRUPTED;
            return result;
        }
        const Clock::time_point now = Clock::now();
        if (now >= limits.deadline) {
            result.error = snapshot_reason::TOO_SLOW;
            return result;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(limits.deadline - now).count();
        pollfd ready{file.Get(), POLLIN, 0};
        const int polled =
            poll(&ready, 1, static_cast<int>(std::min<int64_t>(left, POLL_SLICE_MS)));
        if (polled < 0) {
            if (errno == EINTR) {
                continue;
            }
            result.error = SystemReason(snapshot_reason::CANNOT_READ, errno);
            return result;
        }
        if (polled == 0) {
            continue;  // a FIFO whose writer has not come yet, or a slow pipe
        }
        if (text.Room() == 0) {
            text.Reserve(std::min(bound, std::max(2 * text.size(), FIRST_BLOCK)));
        }
        const ssize_t got =
            read(file.Get(), text.End(), std::min(text.Room(), bound - text.size()));
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN) {
                continue;
            }
            result.error = SystemReason(snapshot_reason::CANNOT_READ, errno);
            return result;
        }
        if (got == 0) {
            break;
        }
        text.Grow(static_cast<size_t>(got));
        if (text.size() > limits.maxBytes) {
            result.error = snapshot_reason::TooLarge(limits.maxBytes);
            return result;
        }
    }
    result.snapshot = std::move(snapshot);
    return result;
}
