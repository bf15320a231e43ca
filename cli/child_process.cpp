/*
 * Runs a program as a child process through fork and exec, keeping the read end of a pipe in the
 * parent. Start sets the pid and the descriptor; from then on Read drains the pipe and closes it
 * at end of file, while Ended reaps the process. The two finish independently, so the last output
 * and the exit status are collected separately. A pid or descriptor of -1 means nothing is left to
 * signal or read.
 */
#include "cli/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// Where a child of Kind::Report finds its report pipe.
constexpr int REPORT_FD = 3;

}  // namespace

CChildProcess::~CChildProcess() {
    if (m_pid > 0) {
        kill(m_pid, SIGTERM);
        int status = 0;
        waitpid(m_pid, &status, 0);
    }
    if (m_fd >= 0) {
        close(m_fd);
    }
}

bool CChildProcess::Start(const std::string& program, std::vector<std::string> arguments, Kind kind,
                          std::string& error) {
    int ends[2] = {-1, -1};
    // Close-on-exec keeps both ends out of children started later; a stray copy of the write end
    // would hold off this pipe's end of file.
    if (pipe2(ends, O_CLOEXEC) != 0) {
        error = std::string("cannot create a pipe: ") + std::strerror(errno);
        return false;
    }
    if (kind == Kind::Report) {
        arguments.insert(arguments.end(), {REPORT_PIPE_OPTION, std::to_string(REPORT_FD)});
    }
    arguments.insert(arguments.begin(), "velkor");
    std::vector<char*> pointers;
    // The pointers are taken after the last insertion, because inserting may move the strings they
    // point into.
    for (std::string& argument : arguments) {
        pointers.push_back(argument.data());
    }
    pointers.push_back(nullptr);
    const std::string path = program.empty() ? "/proc/self/exe" : program;
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) {
        error = std::string("cannot start a process: ") + std::strerror(errno);
        close(ends[0]);
        close(ends[1]);
        return false;
    }
    if (pid == 0) {
        // Only async-signal-safe calls between fork and exec.
        if (kind == Kind::Report) {
            // When the numbers are equal, dup2 does nothing and leaves close-on-exec set, so the
            // flag is cleared by hand; a real dup2 copy starts with it clear.
            if (ends[1] == REPORT_FD) {
                fcntl(REPORT_FD, F_SETFD, 0);
            } else {
                dup2(ends[1], REPORT_FD);
            }
        } else {
            setpgid(0, 0);
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            // If the parent died before prctl took effect, no signal will come; a changed parent
            // pid reveals that.
            if (getppid() != parent) {
                _exit(127);
            }
            const int null = open("/dev/null", O_RDWR);
            dup2(null, STDIN_FILENO);
            dup2(null, STDERR_FILENO);
            dup2(ends[1], STDOUT_FILENO);
        }
        execv(path.c_str(), pointers.data());
        _exit(127);
    }
    // While the parent held its own copy of the write end, Read would never see end of file.
    close(ends[1]);
    m_pid = pid;
    m_fd = ends[0];
    return true;
}

int CChildProcess::Fd() const {
    return m_fd;
}

bool CChildProcess::PipeOpen() const {
    return m_fd >= 0;
}

bool CChildProcess::Read(std::string& text) {
    if (m_fd < 0) {
        return false;
    }
    pollfd ready = {m_fd, POLLIN, 0};
    // A hang-up counts as ready too, so the read below then returns 0 and the pipe is closed.
    if (poll(&ready, 1, 0) <= 0) {
        return true;
    }
    char buffer[8192];
    const ssize_t got = read(m_fd, buffer, sizeof(buffer));
    if (got > 0) {
        text.append(buffer, static_cast<size_t>(got));
    } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        close(m_fd);
        m_fd = -1;
    }
    return m_fd >= 0;
}

void CChildProcess::Interrupt(int signal) {
    if (m_pid > 0) {
        kill(m_pid, signal);
    }
}

std::optional<CChildProcess::End> CChildProcess::Ended() {
    if (m_pid > 0) {
        int status = 0;
        if (waitpid(m_pid, &status, WNOHANG) != m_pid) {
            return std::nullopt;
        }
        // The system may reuse a reaped pid; forgetting it keeps Interrupt and the destructor from
        // signalling an unrelated process.
        m_pid = -1;
        End end;
        if (WIFSIGNALED(status)) {
            end.signal = WTERMSIG(status);
        } else {
            end.exitCode = WEXITSTATUS(status);
        }
        m_end = end;
    }
    return m_end;
}

void CChildProcess::WaitForAny(const std::vector<CChildProcess*>& children, int waitMs) {
    std::vector<pollfd> polls;
    for (const CChildProcess* child : children) {
        if (child->Fd() >= 0) {
            polls.push_back({child->Fd(), POLLIN, 0});
        }
    }
    // A child's end is seen by its pipe's closing; one whose pipe is closed already is looked at
    // again after the wait.
    if (polls.empty()) {
        usleep(static_cast<useconds_t>(waitMs) * 1000);
    } else {
        poll(polls.data(), polls.size(), waitMs);
    }
}

int ConnectToParent(const std::string& name) {
    char* end = nullptr;
    const long fd = std::strtol(name.c_str(), &end, 10);
    // "3" gives 3 if that descriptor is open, while "3x" and "" give -1; F_GETFD fails for a
    // number that is not open.
    if (name.empty() || *end != '\0' || fd < 0 || fd > 1024 ||
        fcntl(static_cast<int>(fd), F_GETFD) < 0) {
        return -1;
    }
    return static_cast<int>(fd);
}
