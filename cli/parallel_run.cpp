#include "cli/parallel_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <nlohmann/json.hpp>

#include "cli/exit_codes.h"
#include "cli/interrupt.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Child {
    std::string port;
    pid_t pid = -1;
    int reportFd = -1;
    std::string report;
    bool exited = false;
    int exitCode = 5;
};

// Starts this program again with `arguments`; its report pipe on REPORT_FD.
bool StartChild(Child& child, const std::vector<std::string>& arguments, std::string& error) {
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

    const pid_t pid = fork();
    if (pid < 0) {
        error = std::string("cannot start a process: ") + std::strerror(errno);
        close(ends[0]);
        close(ends[1]);
        return false;
    }
    if (pid == 0) {
        // Only async-signal-safe calls between fork and exec.
        if (ends[1] == REPORT_FD) {
            fcntl(REPORT_FD, F_SETFD, 0);
        } else {
            dup2(ends[1], REPORT_FD);
        }
        execv("/proc/self/exe", pointers.data());
        _exit(127);
    }
    close(ends[1]);
    child.pid = pid;
    child.reportFd = ends[0];
    return true;
}

void ReadReports(std::vector<Child>& children, int waitMs) {
    std::vector<pollfd> polls;
    std::vector<Child*> owners;
    for (Child& child : children) {
        if (child.reportFd >= 0) {
            polls.push_back({child.reportFd, POLLIN, 0});
            owners.push_back(&child);
        }
    }
    if (polls.empty()) {
        usleep(static_cast<useconds_t>(waitMs) * 1000);
        return;
    }
    if (poll(polls.data(), polls.size(), waitMs) <= 0) {
        return;
    }
    for (size_t i = 0; i < polls.size(); ++i) {
        if (polls[i].revents == 0) {
            continue;
        }
        char buffer[4096];
        const ssize_t got = read(polls[i].fd, buffer, sizeof(buffer));
        if (got > 0) {
            owners[i]->report.append(buffer, static_cast<size_t>(got));
        } else if (got == 0 || errno != EINTR) {
            close(owners[i]->reportFd);
            owners[i]->reportFd = -1;
        }
    }
}

// A child that ended by an interrupt keeps it (128 + the signal); one that could not start
// (127) or died by any other signal counts as "other failure".
int ChildStatus(int status) {
    constexpr int OTHER_FAILURE = 5;
    if (WIFSIGNALED(status)) {
        const int signal = WTERMSIG(status);
        return signal == SIGINT || signal == SIGTERM || signal == SIGHUP || signal == SIGQUIT
                   ? 128 + signal
                   : OTHER_FAILURE;
    }
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : OTHER_FAILURE;
    return code > OTHER_FAILURE ? OTHER_FAILURE : code;
}

void Reap(std::vector<Child>& children) {
    for (Child& child : children) {
        if (child.exited || child.pid <= 0) {
            continue;
        }
        int status = 0;
        if (waitpid(child.pid, &status, WNOHANG) == child.pid) {
            child.exited = true;
            child.exitCode = ChildStatus(status);
        }
    }
}

void SignalRunning(std::vector<Child>& children, int signal) {
    for (const Child& child : children) {
        if (!child.exited && child.pid > 0) {
            kill(child.pid, signal);
        }
    }
}

}  // namespace

int RunParallel(const std::string& command, const std::vector<std::string>& ports,
                const std::function<std::vector<std::string>(const std::string&)>& childArguments,
                bool json, CConsole& console) {
    const Clock::time_point start = Clock::now();
    std::vector<Child> children(ports.size());
    for (size_t i = 0; i < ports.size(); ++i) {
        children[i].port = ports[i];
        std::string error;
        if (!StartChild(children[i], childArguments(ports[i]), error)) {
            console.Error(ports[i] + ": " + error);
            children[i].exited = true;
        }
    }

    // Each child keeps its own time limit; the run ends when the last of them has.
    int interruptPassedOn = 0;
    for (;;) {
        ReadReports(children, 100);
        Reap(children);
        const bool allDone = std::all_of(children.begin(), children.end(),
                                         [](const Child& c) { return c.exited && c.reportFd < 0; });
        if (allDone) {
            break;
        }
        if (InterruptRequested() && interruptPassedOn != InterruptSignal()) {
            interruptPassedOn = InterruptSignal();
            SignalRunning(children, interruptPassedOn);
        }
    }

    int worst = 0;
    nlohmann::json devices = nlohmann::json::array();
    std::vector<std::string> summary;
    for (const Child& child : children) {
        worst = std::max(worst, child.exitCode);
        nlohmann::json report = nlohmann::json::parse(child.report, nullptr, false);
        if (report.is_discarded() || !report.is_object()) {
            report = {{"command", command},
                      {"exit_code", child.exitCode},
                      {"message", DescribeExitCode(child.exitCode)}};
        }
        report["port"] = child.port;
        report.erase("event");
        report["exit_code"] = child.exitCode;
        std::string line = "  " + child.port + ": ";
        const std::string message = report.value("message", std::string());
        if (child.exitCode == 0) {
            line += "success";
        } else {
            line += (message.empty() ? DescribeExitCode(child.exitCode) : message) + " (exit " +
                    std::to_string(child.exitCode) + ")";
        }
        summary.push_back(line);
        devices.push_back(report);
    }
    if (json || console.JsonLines()) {
        nlohmann::json summaryObject;
        summaryObject["command"] = command;
        summaryObject["outcome"] = worst == 0 ? "success" : "failed";
        summaryObject["exit_code"] = worst;
        summaryObject["elapsed"] = std::chrono::duration<double>(Clock::now() - start).count();
        nlohmann::json object;
        if (json) {
            // One document: each device's report, then what they add up to.
            object["results"] = devices;
            object["summary"] = summaryObject;
        } else {
            object = summaryObject;
            object["event"] = "summary";
            object["devices"] = devices;
        }
        const std::string text =
            object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        if (json) {
            console.Result(text);
        } else {
            console.Event(text);
        }
    } else {
        console.Result("Summary:");
        for (const std::string& line : summary) {
            console.Result(line);
        }
    }
    return worst;
}
