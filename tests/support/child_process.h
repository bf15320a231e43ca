#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

// A program run by a test: output captured, every wait bounded, killed if still running when the
// object goes, so that no test can hang on it or leave it behind.
class CChild {
  public:
    CChild() = default;
    ~CChild() { Kill(); }
    CChild(const CChild&) = delete;
    CChild& operator=(const CChild&) = delete;

    // Starts `argv`; stdout into a pipe (for FirstLine) when `stdoutPath` is empty, else into that
    // file; stderr into `stderrPath`; stdin from `stdinPath` (a FIFO the caller holds open for
    // writing, say), /dev/null by default.
    bool Start(const std::vector<std::string>& argv, const std::string& stdoutPath,
               const std::string& stderrPath, const std::string& stdinPath = "/dev/null") {
        std::vector<char*> args;
        for (const std::string& a : argv) {
            args.push_back(const_cast<char*>(a.c_str()));
        }
        args.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        int ends[2] = {-1, -1};
        if (stdoutPath.empty()) {
            if (pipe2(ends, O_CLOEXEC) != 0) {
                return false;
            }
            posix_spawn_file_actions_adddup2(&actions, ends[1], STDOUT_FILENO);
        } else {
            posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, stdoutPath.c_str(),
                                             O_WRONLY | O_CREAT | O_TRUNC, 0644);
        }
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderrPath.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, stdinPath.c_str(), O_RDONLY, 0);
        const int result = posix_spawn(&m_pid, args[0], &actions, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (ends[1] >= 0) {
            close(ends[1]);
            m_pipe = ends[0];
        }
        if (result != 0) {
            m_pid = -1;
        }
        return result == 0;
    }

    // The first line written to the piped stdout, waiting at most `timeoutMs`.
    bool FirstLine(std::string& line, int timeoutMs) {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        line.clear();
        while (m_pipe >= 0 && std::chrono::steady_clock::now() < deadline) {
            pollfd p{m_pipe, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) {
                continue;
            }
            char c = 0;
            if (read(m_pipe, &c, 1) != 1) {
                return false;
            }
            if (c == '\n') {
                return true;
            }
            line += c;
        }
        return false;
    }

    // Waits at most `timeoutMs` for the end: the exit code, 128 + a signal, or -1 when it had to
    // be killed.
    int Wait(int timeoutMs) {
        if (m_pid <= 0) {
            return m_status;
        }
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        int status = 0;
        while (waitpid(m_pid, &status, WNOHANG) != m_pid) {
            if (std::chrono::steady_clock::now() >= deadline) {
                Kill();
                return m_status = -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        m_pid = -1;
        ClosePipe();
        m_signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
        return m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    void Signal(int signal) {
        if (m_pid > 0) {
            kill(m_pid, signal);
        }
    }

    // Asks it to end (SIGTERM) and waits at most `timeoutMs`, as Wait.
    int Terminate(int timeoutMs) {
        Signal(SIGTERM);
        return Wait(timeoutMs);
    }

    bool Running() const { return m_pid > 0; }
    // The signal the child died by, 0 when it exited (or has not ended).
    int TermSignal() const { return m_signal; }
    pid_t Pid() const { return m_pid; }

  private:
    void Kill() {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            int status = 0;
            waitpid(m_pid, &status, 0);
            m_pid = -1;
        }
        ClosePipe();
    }
    void ClosePipe() {
        if (m_pipe >= 0) {
            close(m_pipe);
            m_pipe = -1;
        }
    }

    pid_t m_pid = -1;
    int m_pipe = -1;
    int m_status = -1;
    int m_signal = 0;
};

inline std::string ReadFile(const std::string& path) {
    std::string text;
    if (std::FILE* file = std::fopen(path.c_str(), "rb")) {
        char buffer[65536];
        size_t got = 0;
        while ((got = std::fread(buffer, 1, sizeof(buffer), file)) > 0) {
            text.append(buffer, got);
        }
        std::fclose(file);
    }
    return text;
}
