#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cli/exit_codes.h"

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
    void Decide(Outcome decided, const std::string& why);
    void DecideUsageError(const std::string& why);
    int ExitCode() const { return usageError ? EXIT_USAGE : ExitCodeOf(outcome); }

  private:
    bool m_bDecided = false;
};

// The JSON object: command, transport, outcome, exit_code, message, version ("1.0" or null),
// start, length, crc, device_crc (numbers or null), warnings, elapsed (seconds), log.
std::string ReportToJson(const CommandReport& report);
