#include "cli/report.h"

#include <nlohmann/json.hpp>

void CommandReport::Decide(Outcome decided, const std::string& why) {
    if (m_bDecided) {
        return;
    }
    m_bDecided = true;
    outcome = decided;
    message = why;
}

std::string ReportToJson(const CommandReport& report) {
    using nlohmann::json;
    json object;
    object["command"] = report.command;
    object["transport"] = report.transport;
    object["outcome"] = InfoOf(report.outcome).name;
    object["exit_code"] = ExitCodeOf(report.outcome);
    object["message"] = report.message;
    object["version"] =
        report.hasVersion
            ? json(std::to_string(report.versionMajor) + "." + std::to_string(report.versionMinor))
            : json(nullptr);
    object["start"] = report.hasImage ? json(report.start) : json(nullptr);
    object["length"] = report.hasImage ? json(report.length) : json(nullptr);
    object["crc"] = report.hasImage ? json(report.crc) : json(nullptr);
    object["device_crc"] = report.hasDeviceCrc ? json(report.deviceCrc) : json(nullptr);
    object["elapsed"] = report.elapsedSeconds;
    object["log"] = report.log;
    // Log lines are the device's and the file's words; never let a stray byte abort the dump.
    return object.dump(-1, ' ', false, json::error_handler_t::replace);
}
