#include "channels/serial_channel.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <thread>

#include "diagnostics/node_access.h"
#include "diagnostics/port_holders.h"

namespace {

using Clock = std::chrono::steady_clock;

// Why `path` did not open with `error`, with what the user can do about it: a node this process
// may not open says who may and what would change that, in the words `velkor doctor` uses.
OpenFailure OpenError(const std::string& path, int error) {
    std::string reason = std::strerror(error);
    OpenFailureKind kind = OpenFailureKind::System;
    if (error == EACCES || error == EPERM) {
        kind = OpenFailureKind::NoPermission;
        // udev's rule for the port's USB ids, when udev manages the node.
        std::optional<UdevMatch> udev;
        for (const SerialPortInfo& port : CSerialChannel::ListPorts()) {
            if (port.path == path && port.udevManaged) {
                udev = port.udev;
            }
        }
        const NodeAccess access = DiagnoseNodeAccess(path, udev ? &*udev : nullptr);
        if (access.exists) {
            reason += " (" + access.owner + ":" + access.group + " " + ModeText(access) + ")";
        }
        const std::string fix = NodeFixAdvice(access);
        if (!fix.empty()) {
            reason += "; " + fix;
        }
    } else if (error == EBUSY || error == EWOULDBLOCK) {
        kind = OpenFailureKind::Busy;
        reason += "; the port is in use by another program";
    } else if (error == ENOENT || error == ENODEV || error == ENXIO) {
        kind = OpenFailureKind::NotFound;
    }
    return MakeOpenFailure(kind, error, CSerialChannel::OPEN_FAILED_TEXT, reason);
}

// The processes other than this one that hold `path` open, not counting the far end of a
// pseudo-terminal (a simulated device serving the line).
std::vector<ProcessRef> OtherHolders(const std::string& path) {
    std::vector<ProcessRef> holders = FindNodeHolders({path})[path].processes;
    const pid_t self = getpid();
    holders.erase(std::remove_if(holders.begin(), holders.end(),
                                 [self](const ProcessRef& process) { return process.pid == self; }),
                  holders.end());
    return holders;
}

speed_t SpeedConstant(uint32_t baudRate) {
    switch (baudRate) {
        case 9600:
            return B9600;
        case 19200:
            return B19200;
        case 38400:
            return B38400;
        case 57600:
            return B57600;
        case 115200:
            return B115200;
        default:
            return B0;
    }
}

// How long a write of `bytes` may take before it is given up.
std::chrono::milliseconds WriteTimeout(uint32_t bytes) {
    return std::chrono::milliseconds(CSerialChannel::WRITE_BASE_TIMEOUT_MS +
                                     uint64_t{CSerialChannel::WRITE_PER_BYTE_TIMEOUT_MS} * bytes);
}

// tcdrain with a bound: a line that does not drain (nobody reading a pseudo-terminal, flow
// stopped) is given what a write of its queued bytes would be given.
void WaitUntilSent(int fd) {
    int queued = 0;
    if (ioctl(fd, TIOCOUTQ, &queued) != 0 || queued <= 0) {
        return;
    }
    const auto deadline = Clock::now() + WriteTimeout(static_cast<uint32_t>(queued));
    while (Clock::now() < deadline && ioctl(fd, TIOCOUTQ, &queued) == 0 && queued > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

int RemainingMs(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Transparent 8N1: every byte value passes unchanged, no echo, no line editing, no flow control
// (the bootloader's frames use all 256 values, XON/XOFF included). CLOCAL so that a device
// without modem lines does not block the port.
void MakeTransparent(termios& settings, speed_t speed) {
    cfmakeraw(&settings);
    settings.c_cflag |= CLOCAL | CREAD;
    settings.c_cflag &= ~(CRTSCTS | PARENB | CSTOPB | CSIZE);
    settings.c_cflag |= CS8;
    settings.c_iflag &= ~(IXON | IXOFF | IXANY);
    settings.c_cc[VMIN] = 0;
    settings.c_cc[VTIME] = 0;
    cfsetispeed(&settings, speed);
    cfsetospeed(&settings, speed);
}

// Drivers may silently ignore a setting; only what they report back counts.
bool SettingsTook(const termios& wanted, const termios& actual) {
    constexpr tcflag_t CFLAG_BITS = CSIZE | PARENB | CSTOPB | CRTSCTS;
    constexpr tcflag_t IFLAG_BITS = IXON | IXOFF | IXANY | ICRNL | INLCR | IGNCR | ISTRIP;
    constexpr tcflag_t LFLAG_BITS = ICANON | ECHO | ISIG | IEXTEN;
    return cfgetospeed(&actual) == cfgetospeed(&wanted) &&
           cfgetispeed(&actual) == cfgetispeed(&wanted) &&
           (actual.c_cflag & CFLAG_BITS) == (wanted.c_cflag & CFLAG_BITS) &&
           (actual.c_iflag & IFLAG_BITS) == 0 && (actual.c_lflag & LFLAG_BITS) == 0 &&
           (actual.c_oflag & OPOST) == 0;
}

}  // namespace

CSerialChannel::CSerialChannel() = default;

CSerialChannel::~CSerialChannel() {
    Close();
}

const std::string& CSerialChannel::Path() const {
    return m_path;
}

bool CSerialChannel::IsOpen() const {
    return m_fd >= 0;
}

bool CSerialChannel::MatchesDevicePath(const std::string& path) const {
    return IsOpen() && !path.empty() && (path == m_path || path == m_node);
}

bool CSerialChannel::OpenPath(const std::string& path, uint32_t baudIndex, HeldPort held) {
    Close();
    m_openFailure = OpenFailure();
    const speed_t speed = SpeedConstant(BaudRate(baudIndex));
    if (speed == B0) {
        m_openFailure = MakeOpenFailure(OpenFailureKind::Settings, 0, SETTINGS_FAILED_TEXT,
                                        "no bit rate for baud index " + std::to_string(baudIndex));
        return false;
    }

    int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        m_openFailure = OpenError(path, error);
        return false;
    }
    // Another program reading the line would take the device's replies: it is named before a
    // byte is written or a setting changed. (What is not a terminal fails on its settings.)
    if (held == HeldPort::Refuse && isatty(fd) != 0) {
        const std::string holders = DescribeProcesses(OtherHolders(path));
        if (!holders.empty()) {
            close(fd);
            m_openFailure =
                MakeOpenFailure(OpenFailureKind::Busy, EBUSY, OPEN_FAILED_TEXT,
                                "held by " + holders + "; close that program and try again");
            return false;
        }
    }
    // Exclusive use rests on the advisory lock alone: the kernel drops it when the holder dies,
    // however it dies. TIOCEXCL would outlive a killed process on any terminal that someone else
    // keeps open (a pseudo-terminal's device side always does) and lock out every later
    // unprivileged open until the port is recreated.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        close(fd);
        m_openFailure = OpenError(path, error);
        return false;
    }

    auto fail = [&](const std::string& what, int error) {
        flock(fd, LOCK_UN);
        close(fd);
        m_openFailure = MakeOpenFailure(OpenFailureKind::Settings, error, SETTINGS_FAILED_TEXT,
                                        what + ": " + std::strerror(error));
        return false;
    };

    termios before{};
    if (tcgetattr(fd, &before) != 0) {
        return fail("reading the line settings", errno);
    }
    termios settings = before;
    MakeTransparent(settings, speed);
    if (tcsetattr(fd, TCSANOW, &settings) != 0) {
        return fail("applying the line settings", errno);
    }
    termios actual{};
    if (tcgetattr(fd, &actual) != 0) {
        return fail("reading back the line settings", errno);
    }
    if (!SettingsTook(settings, actual)) {
        return fail("the port did not take " + std::to_string(BaudRate(baudIndex)) + " 8N1 raw",
                    EINVAL);
    }
    // Bytes that arrived before the open belong to no request of ours.
    tcflush(fd, TCIFLUSH);
    // The device expects RTS raised while the port is open. Ports without modem lines (a
    // pseudo-terminal, some adapters) refuse the call; that is not a fault of the link.
    int rts = TIOCM_RTS;
    ioctl(fd, TIOCMBIS, &rts);

    m_fd = fd;
    m_path = path;
    std::error_code unresolved;
    m_node = std::filesystem::canonical(path, unresolved).string();
    m_bGone = false;
    m_bytesRead = 0;
    m_settingsBefore = before;
    return true;
}

bool CSerialChannel::Close() {
    if (m_fd < 0) {
        return false;
    }
    // The last bytes must leave at the rate they were written for (the wake string at 9600
    // before the port is reopened faster) before the port gets its earlier settings back.
    WaitUntilSent(m_fd);
    // Other programs find the port as it was; a port that hung up refuses, which is harmless.
    tcsetattr(m_fd, TCSANOW, &m_settingsBefore);
    flock(m_fd, LOCK_UN);
    close(m_fd);
    m_fd = -1;
    m_path.clear();
    m_bGone = false;
    return true;
}

bool CSerialChannel::Write(const uint8_t* data, uint32_t length) {
    if (m_fd < 0 || (data == nullptr && length > 0)) {
        return false;
    }
    const auto deadline = Clock::now() + WriteTimeout(length);
    uint32_t sent = 0;
    while (sent < length) {
        const ssize_t written = write(m_fd, data + sent, length - sent);
        if (written > 0) {
            sent += static_cast<uint32_t>(written);
            continue;
        }
        const int error = written < 0 ? errno : EAGAIN;
        if (error == EINTR) {
            continue;
        }
        if (error != EAGAIN && error != EWOULDBLOCK) {
            return false;
        }
        // The driver's buffer is full: wait for room until the deadline.
        pollfd waitFor{m_fd, POLLOUT, 0};
        int ready;
        do {
            ready = poll(&waitFor, 1, RemainingMs(deadline));
        } while (ready < 0 && errno == EINTR);
        if (ready <= 0 || (waitFor.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
            return false;
        }
    }
    return true;
}

uint16_t CSerialChannel::Read(uint8_t* buffer, uint32_t capacity) {
    m_bytesRead = 0;
    if (m_fd < 0) {
        return 0;
    }
    const auto deadline = Clock::now() + std::chrono::milliseconds(READ_WAIT_MS);
    // A port that hung up stays readable-with-error forever; waiting out the read time keeps the
    // worker's loop from spinning until the window notices and closes it.
    auto goneWait = [&]() -> uint16_t {
        m_bGone = true;
        std::this_thread::sleep_until(deadline);
        return 0;
    };
    if (m_bGone) {
        return goneWait();
    }
    if (capacity == 0 || buffer == nullptr) {
        return 0;
    }
    const size_t wanted = capacity > UINT16_MAX ? UINT16_MAX : capacity;
    for (;;) {
        pollfd waitFor{m_fd, POLLIN, 0};
        const int ready = poll(&waitFor, 1, RemainingMs(deadline));
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            return goneWait();
        }
        if (ready == 0) {
            return 0;
        }
        if ((waitFor.revents & POLLIN) == 0) {
            // POLLHUP, POLLERR or POLLNVAL with nothing left to read.
            return goneWait();
        }
        const ssize_t count = read(m_fd, buffer, wanted);
        if (count > 0) {
            m_bytesRead = static_cast<uint32_t>(count);
            return static_cast<uint16_t>(count);
        }
        if (count == 0) {
            return goneWait();
        }
        const int error = errno;
        if (error != EINTR && error != EAGAIN && error != EWOULDBLOCK) {
            return goneWait();  // EIO: unplugged
        }
        if (RemainingMs(deadline) == 0) {
            return 0;
        }
    }
}
