#include "cli/report.h"

#include <nlohmann/json.hpp>

void CommandReport::Decide(Outcome decided, const std::string& why) {
    if (m_bDecided) {
        return;
    }
    m_bDecided = decided != Outcome::Success;
    outcome = decided;
    message = why;
}

void CommandReport::DecideUsageError(const std::string& why) {
    usageError = true;
    m_bDecided = true;
    message = why;
}

std::string ReportToJson(const CommandReport& report) {
    using nlohmann::json;
    auto optional = [](const auto& value) { return value ? json(*value) : json(nullptr); };
    json object;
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
    // Log lines are the device's and the file's words; never let a stray byte abort the dump.
    return object.dump(-1, ' ', false, json::error_handler_t::replace);
}
