/*
 * Follows a child process through its JSON lines and its exit status. Bytes from the pipe are cut
 * into lines, a line sets either the latest percent or the stored result, and the ending is handed
 * out only when the process is gone and the pipe is closed. Where no result was stored, the ending
 * is made up from the signal or exit code.
 */
#include "cli/station_unit.h"

#include <signal.h>

#include <cstring>
#include <nlohmann/json.hpp>

#include "cli/exit_codes.h"

bool CUnitProcess::Start(const std::string& program, const std::vector<std::string>& arguments,
                         std::string& error) {
    return m_process.Start(program, arguments, CChildProcess::Kind::Unit, error);
}

std::optional<int> CUnitProcess::ReadEvents() {
    m_percent.reset();
    const size_t before = m_pending.size();
    m_process.Read(m_pending);
    // What was pending before the read holds no newline, so the first search starts at the new
    // bytes. A half line stays in m_pending until its rest arrives.
    for (size_t end = m_pending.find('\n', before); end != std::string::npos;
         end = m_pending.find('\n')) {
        Parse(m_pending.substr(0, end));
        m_pending.erase(0, end + 1);
    }
    return m_percent;
}

void CUnitProcess::Parse(const std::string& line) {
    // With exceptions off, malformed text gives a discarded value, which is no object, so the line
    // is ignored.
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
    m_process.Interrupt(SIGINT);
}

std::optional<CUnitProcess::Ending> CUnitProcess::TakeEnding() {
    const std::optional<CChildProcess::End> end = m_process.Ended();
    if (!end || m_process.PipeOpen()) {
        return std::nullopt;  // the pipe still has the last events
    }
    if (m_result) {
        return m_result;
    }
    // No result: the process died before it could say (killed, or could not start).
    Ending ending;
    if (end->signal != 0) {
        const bool stopped = end->signal == SIGINT || end->signal == SIGTERM;
        ending.outcome = InfoOf(stopped ? Outcome::Interrupted : Outcome::Failed).name;
        // The shell's convention: SIGINT (2) gives 130, SIGTERM (15) gives 143.
        ending.exitCode = stopped ? 128 + end->signal : ExitCodeOf(Outcome::Failed);
        ending.message = std::string("the update ended by signal ") + strsignal(end->signal);
    } else {
        const int code = end->exitCode;
        ending.outcome = InfoOf(Outcome::Failed).name;
        // An exit code of 0 without a result event still counts as a failure, so 0 is never passed
        // on here.
        ending.exitCode = code == 0 ? ExitCodeOf(Outcome::Failed) : code;
        ending.message = code == 127
                             ? "the update could not be started"
                             : "the update ended without a result (" + DescribeExitCode(code) + ")";
    }
    m_result = ending;
    return m_result;
}
