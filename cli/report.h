#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cli/exit_codes.h"
#include "controller/operation_view.h"
#include "link/firmware_file.h"

// What one command did: the outcome and what was learned on the way. Printed as one JSON
// object with --json, and handed from a child to its parent in a parallel run.
struct CommandReport {
    std::string command;    // "flash", "verify", ...
    std::string transport;  // the device as messages name it, "" for offline commands
    bool usageError = false;
    Outcome outcome = Outcome::Success;
    std::string message;                 // why it did not succeed, for people; "" on success
    std::optional<std::string> version;  // "1.0"
    std::optional<uint32_t> start;       // the file's verification range and CRC
    std::optional<uint32_t> length;
    std::optional<uint16_t> crc;
    std::optional<uint16_t> deviceCrc;
    std::vector<std::string> warnings;  // about the file
    double elapsedSeconds = 0;
    std::vector<std::string> log;

    // Sets the outcome unless an earlier failure already decided it (the first cause is the one
    // that counts: a verification failure stays that even if the disconnect then fails).
    // Takes the verification range, CRC and warnings of the file the command works on.
    void TakeFile(const CFirmwareFile& file);
    void Decide(Outcome decided, const std::string& why);
    void DecideUsageError(const std::string& why);
    // The process's status: the table's code, or for an interrupted command 128 + the signal
    // that stopped it (the process then ends by that signal).
    int ExitCode() const;

  private:
    bool m_bDecided = false;
};

// The JSON object: command, transport, outcome, exit_code, message, version ("1.0" or null),
// start, length, crc, device_crc (numbers or null), warnings, elapsed (seconds), log (array of
// lines). As an event of --json-lines it also carries "event": "result" and "port" (when given).
std::string ReportToJson(const CommandReport& report, bool asEvent = false,
                         const std::string& port = "");

// Events of --json-lines, one JSON object each: a log line with its level, and the progress of a
// programming run (records and total, wire bytes since the first batch, the image's bytes done
// and in all, the percent of those, seconds, the text). "port" names the device in a parallel
// run ("" leaves it out).
std::string LogEventJson(const std::string& line, LogLevel level, const std::string& port);
std::string ProgressEventJson(const ProgressInfo& progress, uint64_t wireBytes,
                              const std::string& port);
