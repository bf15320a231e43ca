#include "cli/station_unit.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "cli/exit_codes.h"

CUnitProcess::~CUnitProcess() {
    if (m_pid > 0) {
        kill(m_pid, SIGTERM);
        int status = 0;
        waitpid(m_pid, &status, 0);
    }
    if (m_fd >= 0) {
        close(m_fd);
    }
}

bool CUnitProcess::Start(const std::string& program, const std::vector<std::string>& arguments,
                         std::string& error) {
    int ends[2] = {-1, -1};
    if (pipe2(ends, O_CLOEXEC) != 0) {
        error = std::string("cannot create a pipe: ") + std::strerror(errno);
        return false;
    }
    std::vector<std::string> argv = {"velkor"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<char*> pointers;
    for (std::string& argument : argv) {
        pointers.push_back(argument.data());
    }
    pointers.push_back(nullptr);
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
        setpgid(0, 0);
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent) {
            _exit(127);
        }
        const int null = open("/dev/null", O_RDWR);
        dup2(null, STDIN_FILENO);
        dup2(null, STDERR_FILENO);
        dup2(ends[1], STDOUT_FILENO);
        execv(program.c_str(), pointers.data());
        _exit(127);
    }
    close(ends[1]);
    m_pid = pid;
    m_fd = ends[0];
    return true;
}

std::optional<int> CUnitProcess::ReadEvents() {
    m_percent.reset();
    if (m_fd < 0) {
        return std::nullopt;
    }
    char buffer[8192];
    const ssize_t got = read(m_fd, buffer, sizeof(buffer));
    if (got > 0) {
        m_pending.append(buffer, static_cast<size_t>(got));
        for (size_t end = m_pending.find('\n'); end != std::string::npos;
             end = m_pending.find('\n')) {
            Parse(m_pending.substr(0, end));
            m_pending.erase(0, end + 1);
        }
    } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        close(m_fd);
        m_fd = -1;
    }
    return m_percent;
}

void CUnitProcess::Parse(const std::string& line) {
    const nlohmann::json event = nlohmann::json::parse(line, nullptr, false);
    if (!event.is_object()) {
        return;
    }
    const std::string kind = event.value("event", "");
    if (kind == "progress") {
        m_percent = event.value("percent", 0);
    } else if (kind == "result") {
        Ending ending;
        ending.outcome = event.value("outcome", "");
        ending.exitCode = event.value("exit_code", ending.exitCode);
        ending.message = event.value("message", "");
        if (event.contains("version") && event["version"].is_string()) {
            ending.version = event["version"].get<std::string>();
        }
        ending.seconds = event.value("elapsed", 0.0);
        m_result = ending;
    }
}

void CUnitProcess::Interrupt() {
    if (m_pid > 0) {
        kill(m_pid, SIGINT);
    }
}

std::optional<CUnitProcess::Ending> CUnitProcess::TakeEnding() {
    if (m_pid > 0) {
        int status = 0;
        if (waitpid(m_pid, &status, WNOHANG) != m_pid) {
            return std::nullopt;
        }
        m_pid = -1;
        m_status = status;
    }
    if (m_fd >= 0 || !m_status) {
        return std::nullopt;  // the pipe still has the last events
    }
    if (m_result) {
        return m_result;
    }
    // No result: the process died before it could say (killed, or could not start).
    Ending ending;
    const int status = *m_status;
    if (WIFSIGNALED(status)) {
        const int signal = WTERMSIG(status);
        const bool stopped = signal == SIGINT || signal == SIGTERM;
        ending.outcome = InfoOf(stopped ? Outcome::Interrupted : Outcome::Failed).name;
        ending.exitCode = stopped ? 128 + signal : ExitCodeOf(Outcome::Failed);
        ending.message = std::string("the update ended by signal ") + strsignal(signal);
    } else {
        const int code = WIFEXITED(status) ? WEXITSTATUS(status) : ExitCodeOf(Outcome::Failed);
        ending.outcome = InfoOf(Outcome::Failed).name;
        ending.exitCode = code == 0 ? ExitCodeOf(Outcome::Failed) : code;
        ending.message = code == 127
                             ? "the update could not be started"
                             : "the update ended without a result (" + DescribeExitCode(code) + ")";
    }
    m_result = ending;
    return m_result;
}
