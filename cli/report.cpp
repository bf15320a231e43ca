/*
 * Collects what one command did and turns it, like log lines and progress, into JSON objects of
 * one line each. TakeFile copies the facts about the file, and Decide settles the outcome, where
 * the first failure sticks. ExitCode and ReportToJson then read the report, with a usage error
 * ranking above the outcome. The event functions share one way to tag an object and one way to
 * dump it.
 */
#include "cli/report.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "cli/interrupt.h"

void CommandReport::TakeFile(const CFirmwareFile& file) {
    const UpdatePlan& plan = file.Plan();
    start = plan.start;
    length = plan.length;
    crc = plan.crc;
    warnings = file.Warnings();
}

void CommandReport::Decide(Outcome decided, const std::string& why) {
    if (m_bDecided) {
        return;
    }
    // Success does not lock the report, so a failure that follows it still counts. After Failed, a
    // later FileRefused changes neither outcome nor message.
    m_bDecided = decided != Outcome::Success;
    outcome = decided;
    message = why;
}

// Replaces an earlier message and locks the report against a later Decide. The outcome stays as it
// was, which is why ExitCode and ReportToJson test usageError first.
void CommandReport::DecideUsageError(const std::string& why) {
    usageError = true;
    m_bDecided = true;
    message = why;
}

namespace {

using nlohmann::json;

// Log lines are the device's and the file's words; never let a stray byte abort the dump.
std::string Dump(const json& object) {
    return object.dump(-1, ' ', false, json::error_handler_t::replace);
}

json EventObject(const char* event, const std::string& port) {
    json object;
    object["event"] = event;
    if (!port.empty()) {
        object["port"] = port;
    }
    return object;
}

}  // namespace

int CommandReport::ExitCode() const {
    if (usageError) {
        return EXIT_USAGE;
    }
    // An interruption without a signal seen by this process falls through to the table's code.
    // SIGINT is 2, so Ctrl-C gives 130.
    if (outcome == Outcome::Interrupted && InterruptSignal() != 0) {
        return 128 + InterruptSignal();
    }
    return ExitCodeOf(outcome);
}

std::string ReportToJson(const CommandReport& report, bool asEvent, const std::string& port) {
    auto optional = [](const auto& value) { return value ? json(*value) : json(nullptr); };
    json object = asEvent ? EventObject("result", port) : json::object();
    object["command"] = report.command;
    object["transport"] = report.transport;
    object["outcome"] = report.usageError ? "usage-error" : InfoOf(report.outcome).name;
    object["exit_code"] = report.ExitCode();
    object["message"] = report.message;
    object["version"] = optional(report.version);
    object["start"] = optional(report.start);
    object["length"] = optional(report.length);
    object["crc"] = optional(report.crc);
    object["device_crc"] = optional(report.deviceCrc);
    object["warnings"] = report.warnings;
    object["elapsed"] = report.elapsedSeconds;
    object["log"] = report.log;
    return Dump(object);
}

std::string LogEventJson(const std::string& line, LogLevel level, const std::string& port) {
    json object = EventObject("log", port);
    object["level"] = level == LogLevel::Normal    ? "normal"
                      : level == LogLevel::Warning ? "warning"
                                                   : "problem";
    object["line"] = line;
    return Dump(object);
}

std::string ProgressEventJson(const ProgressInfo& progress, uint64_t wireBytes,
                              const std::string& port) {
    // Without image figures a default object is used, so the event has the same keys in either
    // case.
    const ProgressFigures image = progress.image.value_or(ProgressFigures{});
    json object = EventObject("progress", port);
    // Clamped, so that a position past the range does not report more records than the total.
    object["records"] = std::min(progress.position, progress.range);
    object["total"] = progress.range;
    object["bytes"] = wireBytes;
    object["image_bytes"] = image.imageBytes;
    object["image_total"] = image.imageTotal;
    object["percent"] = image.Percent();
    object["seconds"] = image.seconds;
    object["text"] = progress.text;
    return Dump(object);
}
