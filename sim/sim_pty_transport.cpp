/*
 * Runs a thread that carries bytes between the master end of a pseudo-terminal and the CSimDevice.
 * Start prepares both ends and launches Serve; each pass of Serve waits for input or a device
 * event, feeds what it read to the device and writes out the replies that are due. The descriptors
 * belong to Serve while it runs, so Stop raises m_bStop and joins before closing them. When the
 * device disappears, Serve closes them itself.
 */
#include "sim/sim_pty_transport.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int IDLE_WAIT_MS = 50;
constexpr int WRITE_GIVE_UP_MS = 1000;

std::string SystemError(const char* what, int error) {
    return std::string(what) + ": " + std::strerror(error);
}

}  // namespace

CSimPtyTransport::CSimPtyTransport(CSimDevice& device) : m_device(device) {}

CSimPtyTransport::~CSimPtyTransport() {
    // Needed even if the caller forgot Stop: destroying a std::thread that is still joinable ends
    // the program.
    Stop();
}

// Each failure after the first open goes through CloseAll, so a false return leaves no descriptor
// open. Call Stop before starting again, even when the device has disappeared: the finished thread
// is still joinable, and assigning over it would end the program.
bool CSimPtyTransport::Start(std::string& error) {
    m_master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (m_master < 0) {
        error = SystemError("posix_openpt", errno);
        return false;
    }
    if (grantpt(m_master) != 0 || unlockpt(m_master) != 0) {
        error = SystemError("grantpt/unlockpt", errno);
        CloseAll();
        return false;
    }
    char name[128] = {};
    if (ptsname_r(m_master, name, sizeof(name)) != 0) {
        error = SystemError("ptsname_r", errno);
        CloseAll();
        return false;
    }
    m_slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (m_slave < 0) {
        error = SystemError((std::string("open ") + name).c_str(), errno);
        CloseAll();
        return false;
    }
    termios line{};
    if (tcgetattr(m_slave, &line) != 0) {
        error = SystemError("tcgetattr", errno);
        CloseAll();
        return false;
    }
    // Without raw mode the terminal would echo replies back to the master as if the host had sent
    // them, and would change or act on bytes such as 0x0D and 0x03.
    cfmakeraw(&line);
    line.c_cflag |= CLOCAL | CREAD;
    if (tcsetattr(m_slave, TCSANOW, &line) != 0) {
        error = SystemError("tcsetattr", errno);
        CloseAll();
        return false;
    }
    // A full terminal must give EAGAIN instead of blocking, or WriteAll could neither time out nor
    // notice Stop.
    const int flags = fcntl(m_master, F_GETFL);
    if (flags < 0 || fcntl(m_master, F_SETFL, flags | O_NONBLOCK) != 0) {
        error = SystemError("fcntl O_NONBLOCK", errno);
        CloseAll();
        return false;
    }
    m_slavePath = name;
    m_bStop = false;
    // Set before the thread starts, so that it cannot overwrite the false Serve stores on its way
    // out.
    m_bRunning = true;
    m_thread = std::thread(&CSimPtyTransport::Serve, this);
    return true;
}

void CSimPtyTransport::Stop() {
    m_bStop = true;
    if (m_thread.joinable()) {
        m_thread.join();
    }
    CloseAll();
    m_bRunning = false;
}

void CSimPtyTransport::CloseAll() {
    if (m_master >= 0) {
        close(m_master);
        m_master = -1;
    }
    if (m_slave >= 0) {
        close(m_slave);
        m_slave = -1;
    }
}

void CSimPtyTransport::Serve() {
    uint8_t buffer[4096];
    while (!m_bStop) {
        const timespec wait = m_device.WaitForNextEvent(IDLE_WAIT_MS * 1000);
        pollfd entry{m_master, POLLIN, 0};
        const int ready = ppoll(&entry, 1, &wait, nullptr);
        if (ready > 0 && (entry.revents & POLLIN) != 0) {
            const ssize_t got = read(m_master, buffer, sizeof(buffer));
            if (got > 0) {
                m_device.Receive(buffer, static_cast<size_t>(got));
            }
        } else if (ready > 0) {
            // Hang-up without data cannot last while our own slave descriptor is open; still,
            // never spin on it.
            poll(nullptr, 0, IDLE_WAIT_MS);
        }
        SimReply reply;
        while (m_device.TakeReply(reply, 0)) {
            WriteAll(reply.bytes.data(), reply.bytes.size());
        }
        if (m_device.IsGone()) {
            break;  // the device disappeared: the line goes dead for the host
        }
    }
    // After a stop request the closing is left to Stop, which does it once this thread has been
    // joined.
    if (!m_bStop) {
        CloseAll();
    }
    m_bRunning = false;
}

bool CSimPtyTransport::WriteAll(const uint8_t* bytes, size_t count) {
    // One deadline for the whole reply: partial writes advance `done` but do not extend the time.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(WRITE_GIVE_UP_MS);
    size_t done = 0;
    while (done < count && !m_bStop) {
        const ssize_t put = write(m_master, bytes + done, count - done);
        if (put > 0) {
            done += static_cast<size_t>(put);
            continue;
        }
        if (put < 0 && errno != EAGAIN && errno != EINTR) {
            return false;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return false;  // nobody reads the terminal: the reply is lost, as on a dead line
        }
        pollfd entry{m_master, POLLOUT, 0};
        // With 800 ms left this waits at most 50 ms, with 30 ms left at most 30, so a stop request
        // is noticed soon.
        poll(&entry, 1, static_cast<int>(std::min<int64_t>(left.count(), IDLE_WAIT_MS)));
    }
    return done == count;
}
