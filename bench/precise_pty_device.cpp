/*
 * Runs a simulated device behind a pseudo-terminal and times how soon the host answers it. Start
 * prepares both ends and launches the thread running Serve, which passes incoming bytes to the
 * device and writes its replies when due. Stop ends that thread before closing the descriptors it
 * uses. The timing samples belong to the thread while it runs, so they are read after Stop.
 */
#include "precise_pty_device.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "link/commands.h"

namespace {

// Also bounds how long an idle loop takes to notice m_bStop.
constexpr int64_t IDLE_WAIT_MS = 50;
// A reply due within this many milliseconds is waited for on the device's clock, not by poll.
constexpr int64_t PRECISE_WINDOW_MS = 1;

}  // namespace

CPrecisePtyDevice::~CPrecisePtyDevice() {
    Stop();
}

bool CPrecisePtyDevice::Start(std::string& error) {
    m_master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char name[128] = {};
    if (m_master < 0 || grantpt(m_master) != 0 || unlockpt(m_master) != 0 ||
        ptsname_r(m_master, name, sizeof(name)) != 0) {
        // The message is built before Stop, whose close calls may change errno.
        error = std::string("pseudo-terminal: ") + std::strerror(errno);
        Stop();
        return false;
    }
    // Holding the slave open keeps the master from seeing a hang-up between the host's opens.
    m_slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios line{};
    if (m_slave < 0 || tcgetattr(m_slave, &line) != 0) {
        error = std::string(name) + ": " + std::strerror(errno);
        Stop();
        return false;
    }
    // Raw mode turns off echo and newline translation, which would corrupt the binary frames.
    cfmakeraw(&line);
    line.c_cflag |= CLOCAL | CREAD;
    // A non-blocking master lets WriteAll keep checking m_bStop when the host does not read.
    const int flags = fcntl(m_master, F_GETFL);
    if (tcsetattr(m_slave, TCSANOW, &line) != 0 || flags < 0 ||
        fcntl(m_master, F_SETFL, flags | O_NONBLOCK) != 0) {
        error = std::string(name) + ": " + std::strerror(errno);
        Stop();
        return false;
    }
    m_slavePath = name;
    // Cleared before the thread starts, or a restart after Stop would leave Serve at once.
    m_bStop = false;
    m_thread = std::thread(&CPrecisePtyDevice::Serve, this);
    return true;
}

// Can be called repeatedly and after a Start that failed halfway, since it checks the thread and
// each descriptor first.
void CPrecisePtyDevice::Stop() {
    m_bStop = true;
    if (m_thread.joinable()) {
        m_thread.join();
    }
    if (m_master >= 0) {
        close(m_master);
        m_master = -1;
    }
    if (m_slave >= 0) {
        close(m_slave);
        m_slave = -1;
    }
}

double CPrecisePtyDevice::CpuMs() const {
    // A joined thread has no clock to ask, so this gives 0 after Stop too; take the figure while
    // the thread runs.
    if (!m_thread.joinable()) {
        return 0.0;
    }
    clockid_t clock = 0;
    timespec now{};
    if (pthread_getcpuclockid(const_cast<std::thread&>(m_thread).native_handle(), &clock) != 0 ||
        clock_gettime(clock, &now) != 0) {
        return 0.0;
    }
    return now.tv_sec * 1000.0 + now.tv_nsec / 1e6;
}

void CPrecisePtyDevice::Serve() {
    using Clock = std::chrono::steady_clock;
    uint8_t buffer[4096];
    // Set when the acknowledgement of a programming batch has been written, until the next
    // request's first bytes are read.
    std::optional<Clock::time_point> ackWritten;
    // Room for 65536 samples up front, so growing the vector does not disturb the timing before
    // then.
    m_turnaroundsUs.reserve(1 << 16);
    while (!m_bStop) {
        // Rounded up by the device; poll one millisecond less, then wait out the rest exactly.
        const int64_t untilReply = m_device.MillisecondsToNextReply();
        // A reply 5 ms away gives a 4 ms poll, one 80 ms away is capped at 50, and one due within
        // 1 ms makes poll return at once.
        const int64_t waitMs =
            untilReply < 0 ? IDLE_WAIT_MS
                           : std::clamp<int64_t>(untilReply - PRECISE_WINDOW_MS, 0, IDLE_WAIT_MS);
        pollfd entry{m_master, POLLIN, 0};
        if (poll(&entry, 1, static_cast<int>(waitMs)) > 0 && (entry.revents & POLLIN) != 0) {
            const ssize_t got = read(m_master, buffer, sizeof(buffer));
            if (got > 0) {
                // The sample is taken before Receive, so the device's own processing is not
                // counted as the host's time.
                if (ackWritten) {
                    m_turnaroundsUs.push_back(
                        std::chrono::duration<double, std::micro>(Clock::now() - *ackWritten)
                            .count());
                    ackWritten.reset();
                }
                m_device.Receive(buffer, static_cast<size_t>(got));
            }
        }
        // Asked again because time has passed and the bytes just received may have changed what is
        // due.
        const int64_t left = m_device.MillisecondsToNextReply();
        if (left < 0 || left > PRECISE_WINDOW_MS) {
            continue;
        }
        SimReply reply;
        if (m_device.TakeReply(reply, PRECISE_WINDOW_MS + 1)) {
            do {
                WriteAll(reply.bytes.data(), reply.bytes.size());
                // A programming acknowledgement is SOH, the code 3 (never escaped), CRC, EOT.
                const bool ack = reply.bytes.size() >= 2 && reply.bytes[1] == CMD_PROGRAM;
                // Stamped after WriteAll returns; any other reply clears it, so a sample starts
                // only from an acknowledgement that was the last thing written.
                ackWritten = ack ? std::optional<Clock::time_point>(Clock::now()) : std::nullopt;
            } while (m_device.TakeReply(reply, 0));
        }
    }
}

// Continues after partial writes. A full terminal or an interrupted call waits for room and
// retries; a stop request or another error drops the rest.
void CPrecisePtyDevice::WriteAll(const uint8_t* bytes, size_t count) {
    size_t done = 0;
    while (done < count && !m_bStop) {
        const ssize_t put = write(m_master, bytes + done, count - done);
        if (put > 0) {
            done += static_cast<size_t>(put);
        } else if (put < 0 && errno != EAGAIN && errno != EINTR) {
            return;
        } else {
            pollfd entry{m_master, POLLOUT, 0};
            poll(&entry, 1, static_cast<int>(IDLE_WAIT_MS));
        }
    }
}
