#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cli/exit_codes.h"

// What one command did: the outcome and what was learned on the way. Printed as one JSON
// object with --json, and handed from a child to its parent in a parallel run.
struct CommandReport {
    std::string command;    // "flash", "verify", ...
    std::string transport;  // Transport::Describe(), "" for offline commands
    Outcome outcome = Outcome::Success;
    std::string message;  // why it did not succeed, for people; "" on success
    bool hasVersion = false;
    uint8_t versionMajor = 0;
    uint8_t versionMinor = 0;
    bool hasImage = false;  // start, length and crc of the file's image
    uint32_t start = 0;
    uint32_t length = 0;
    uint16_t crc = 0;
    bool hasDeviceCrc = false;
    uint16_t deviceCrc = 0;
    double elapsedSeconds = 0;
    std::vector<std::string> log;

    // Sets the outcome unless an earlier failure already decided it (the first cause is the one
    // that counts: a verification failure stays that even if the disconnect then fails).
    void Decide(Outcome decided, const std::string& why);
    bool Decided() const { return m_bDecided; }

  private:
    bool m_bDecided = false;
};

// The JSON object: command, transport, outcome, exit_code, message, version ("1.0" or null),
// start, length, crc, device_crc (numbers or null), elapsed (seconds), log (array of lines).
std::string ReportToJson(const CommandReport& report);
