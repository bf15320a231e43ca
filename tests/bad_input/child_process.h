#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

// A program started with its output captured, waited for with a deadline and killed when it
// overruns it, so that a test can never hang on a child.
class CChildProcess {
  public:
    CChildProcess() = default;
    ~CChildProcess() { Kill(); }
    CChildProcess(const CChildProcess&) = delete;
    CChildProcess& operator=(const CChildProcess&) = delete;

    // Starts `argv[0]` with the arguments; stdout into a pipe that FirstLine reads, or into
    // `stdoutPath`; stderr into `stderrPath`. False when it could not be started.
    bool Start(const std::vector<std::string>& argv, const std::string& stdoutPath,
               const std::string& stderrPath, bool pipeStdout = false) {
        std::vector<char*> args;
        for (const std::string& a : argv) {
            args.push_back(const_cast<char*>(a.c_str()));
        }
        args.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        int pipeEnds[2] = {-1, -1};
        if (pipeStdout) {
            if (pipe2(pipeEnds, O_CLOEXEC) != 0) {
                return false;
            }
            posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDOUT_FILENO);
        } else {
            posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, stdoutPath.c_str(),
                                             O_WRONLY | O_CREAT | O_TRUNC, 0644);
        }
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderrPath.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        const int result = posix_spawn(&m_pid, args[0], &actions, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (pipeStdout) {
            close(pipeEnds[1]);
            m_stdoutPipe = pipeEnds[0];
        }
        if (result != 0) {
            m_pid = -1;
            return false;
        }
        return true;
    }

    // The first line the child wrote to its piped stdout, waiting at most `timeoutMs`.
    bool FirstLine(std::string& line, int timeoutMs) {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        line.clear();
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{m_stdoutPipe, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) {
                continue;
            }
            char c = 0;
            if (read(m_stdoutPipe, &c, 1) != 1) {
                return false;
            }
            if (c == '\n') {
                return true;
            }
            line += c;
        }
        return false;
    }

    // Waits for the child to end, at most `timeoutMs`; kills it when it does not. Returns its
    // exit code, 128 + the signal that ended it, or -1 when it had to be killed (a hang).
    int Wait(int timeoutMs) {
        if (m_pid <= 0) {
            return m_status;
        }
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        int status = 0;
        for (;;) {
            const pid_t done = waitpid(m_pid, &status, WNOHANG);
            if (done == m_pid) {
                break;
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                Kill();
                m_status = -1;
                return m_status;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        m_pid = -1;
        CloseStdout();
        m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return m_status;
    }

    // Asks the child to end (SIGTERM) and waits at most `timeoutMs`.
    int Terminate(int timeoutMs) {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
        }
        return Wait(timeoutMs);
    }

  private:
    void Kill() {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            int status = 0;
            waitpid(m_pid, &status, 0);
            m_pid = -1;
        }
        CloseStdout();
    }
    void CloseStdout() {
        if (m_stdoutPipe >= 0) {
            close(m_stdoutPipe);
            m_stdoutPipe = -1;
        }
    }

    pid_t m_pid = -1;
    int m_stdoutPipe = -1;
    int m_status = -1;
};

inline std::string ReadWholeFile(const std::string& path) {
    std::string text;
    if (std::FILE* file = std::fopen(path.c_str(), "rb")) {
        char buffer[4096];
        size_t got = 0;
        while ((got = std::fread(buffer, 1, sizeof(buffer), file)) > 0) {
            text.append(buffer, got);
        }
        std::fclose(file);
    }
    return text;
}
