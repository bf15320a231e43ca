#include "cli/parallel_run.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>

#include "cli/child_process.h"
#include "cli/exit_codes.h"
#include "cli/interrupt.h"

namespace {

using Clock = std::chrono::steady_clock;

// How long the run waits for its children before it looks at the interrupt again.
constexpr int LOOK_MS = 100;

struct Child {
    std::string port;
    std::unique_ptr<CChildProcess> process;  // null when it could not start
    std::string report;
    int exitCode = ExitCodeOf(Outcome::Failed);
};

// A child that ended by an interrupt keeps it (128 + the signal); one that could not start
// (127), died by any other signal or crashed (a Windows exception code) counts as "other
// failure".
int ChildStatus(const CChildProcess::End& end) {
    const int otherFailure = ExitCodeOf(Outcome::Failed);
    if (end.signal != 0) {
        return StopsCleanlyOn(end.signal) ? 128 + end.signal : otherFailure;
    }
    return end.exitCode < 0 || end.exitCode > otherFailure ? otherFailure : end.exitCode;
}

// True once every child has ended and its report is read.
bool ReadAndReap(std::vector<Child>& children) {
    bool allDone = true;
    for (Child& child : children) {
        if (!child.process) {
            continue;
        }
        child.process->Read(child.report);
        const std::optional<CChildProcess::End> end = child.process->Ended();
        if (end) {
            child.exitCode = ChildStatus(*end);
        }
        allDone = allDone && end && !child.process->PipeOpen();
    }
    return allDone;
}

}  // namespace

int RunParallel(const std::string& command, const std::vector<std::string>& ports,
                const std::function<std::vector<std::string>(const std::string&)>& childArguments,
                bool json, CConsole& console) {
    const Clock::time_point start = Clock::now();
    std::vector<Child> children(ports.size());
    std::vector<CChildProcess*> started;
    for (size_t i = 0; i < ports.size(); ++i) {
        children[i].port = ports[i];
        auto process = std::make_unique<CChildProcess>();
        std::string error;
        if (!process->Start("", childArguments(ports[i]), CChildProcess::Kind::Report, error)) {
            console.Error(ports[i] + ": " + error);
            continue;
        }
        started.push_back(process.get());
        children[i].process = std::move(process);
    }

    // Each child keeps its own time limit; the run ends when the last of them has.
    int interruptPassedOn = 0;
    while (!ReadAndReap(children)) {
        if (InterruptRequested() && interruptPassedOn != InterruptSignal()) {
            interruptPassedOn = InterruptSignal();
            for (CChildProcess* process : started) {
                if (!process->Ended()) {
                    process->Interrupt(interruptPassedOn);
                }
            }
        }
        CChildProcess::WaitForAny(started, LOOK_MS);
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
