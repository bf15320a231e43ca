// Reading a hex file on Windows: a disk file, or a named pipe whose writer may be slow or absent,
// always within the bounds of the read.

#include <windows.h>

#include <algorithm>

#include "hex/hex_snapshot.h"
#include "hex/snapshot_reasons.h"
#include "platform/win_error.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr DWORD POLL_SLICE_MS = 100;
// The first block for a text of unknown size (a pipe).
constexpr size_t FIRST_BLOCK = 1 << 16;

std::string SystemReason(const char* what, DWORD error) {
    return std::string(what) + ": " + WindowsErrorText(error);
}

class CFileHandle {
  public:
    explicit CFileHandle(HANDLE handle) : m_handle(handle) {}
    ~CFileHandle() {
        if (m_handle != INVALID_HANDLE_VALUE) {
            CloseHandle(m_handle);
        }
    }
    CFileHandle(const CFileHandle&) = delete;
    CFileHandle& operator=(const CFileHandle&) = delete;
    HANDLE Get() const { return m_handle; }

  private:
    HANDLE m_handle;
};

// How many bytes a pipe holds now; false when its writer has closed it (the end of the file).
bool PipeBytes(HANDLE pipe, DWORD& available) {
    available = 0;
    return PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr) != 0;
}

}  // namespace

SnapshotRead ReadHexSnapshot(const std::string& path, const SnapshotLimits& limits) {
    SnapshotRead result;
    const DWORD attributes = GetFileAttributesA(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        result.error = snapshot_reason::DIRECTORY;
        return result;
    }
    // Shared for writing and deleting: a tool that rewrites the file meanwhile is not locked out,
    // and this copy is all that is used afterwards.
    const CFileHandle file(CreateFileA(path.c_str(), GENERIC_READ,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                       nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (file.Get() == INVALID_HANDLE_VALUE) {
        result.error = SystemReason(snapshot_reason::CANNOT_OPEN, GetLastError());
        return result;
    }
    const bool pipe = GetFileType(file.Get()) == FILE_TYPE_PIPE;
    auto snapshot = std::make_shared<HexSnapshot>();
    snapshot->path = path;
    CHexText& text = snapshot->text;
    // A disk file is read into one block of its size, and one byte more, so the read that finds
    // its end needs no second block; a pipe, or a file that grows meanwhile, gets a block twice
    // as large each time it fills, up to one byte over the bound.
    const size_t bound = limits.maxBytes + 1;
    LARGE_INTEGER size{};
    if (!pipe && GetFileSizeEx(file.Get(), &size)) {
        if (static_cast<uint64_t>(size.QuadPart) > limits.maxBytes) {
            result.error = snapshot_reason::TooLarge(limits.maxBytes);
            return result;
        }
        text.Reserve(static_cast<size_t>(size.QuadPart) + 1);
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
        if (pipe) {
            // A read would wait for the writer without a bound; look first.
            DWORD available = 0;
            if (!PipeBytes(file.Get(), available)) {
                break;
            }
            if (available == 0) {
                const auto left =
                    std::chrono::duration_cast<std::chrono::milliseconds>(limits.deadline - now)
                        .count();
                Sleep(static_cast<DWORD>(std::min<int64_t>(left, POLL_SLICE_MS)));
                continue;
            }
        }
        if (text.Room() == 0) {
            text.Reserve(std::min(bound, std::max(2 * text.size(), FIRST_BLOCK)));
        }
        // At most the bound and a byte: the count fits a DWORD.
        const auto wanted = static_cast<DWORD>(std::min(text.Room(), bound - text.size()));
        DWORD got = 0;
        if (!ReadFile(file.Get(), text.End(), wanted, &got, nullptr)) {
            const DWORD error = GetLastError();
            if (pipe && error == ERROR_BROKEN_PIPE) {
                break;
            }
            result.error = SystemReason(snapshot_reason::CANNOT_READ, error);
            return result;
        }
        if (got == 0) {
            break;
        }
        text.Grow(got);
        if (text.size() > limits.maxBytes) {
            result.error = snapshot_reason::TooLarge(limits.maxBytes);
            return result;
        }
    }
    result.snapshot = std::move(snapshot);
    return result;
}
