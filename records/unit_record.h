#pragma once

#include <cstdint>
#include <optional>
#include <string>

// One unit on a station, as the record keeps it: what is known when the unit starts, and what
// is added when it ends. Times are UTC in ISO 8601 with milliseconds ("2026-12-16T13:45:02.123Z"),
// so that text order is time order on every back end.
struct UnitStart {
    std::string startedUtc;
    std::string host;        // the station PC's name
    int64_t stationPid = 0;  // the station's process, to tell a dead station's rows apart
    int slot = 0;            // 1, 2, ... in the order the slots were given
    std::string port;        // the slot's device: a node path, "udp 10.0.0.7:6234", "hid 04D8:003C"
    std::string byIdPath;    // the node's /dev/serial/by-id link, "" when unknown
    std::string usbSerial;   // the USB serial number, "" when unknown
    std::string filePath;
    std::string fileSha256;              // lower-case hex
    std::optional<uint32_t> imageStart;  // the verification range and CRC of the file
    std::optional<uint32_t> imageLength;
    std::optional<uint16_t> imageCrc;
};

struct UnitEnd {
    std::string endedUtc;
    std::string bootloaderVersion;  // "1.0", "" when the bootloader never answered
    std::string outcome;            // the outcome names of the command line's --json
    int exitCode = 0;
    std::string message;  // why it did not succeed, "" on success
    double durationSeconds = 0;
};

// The outcome a unit's row holds while the unit runs (no outcome stored yet); used by filters.
inline constexpr const char* RUNNING_OUTCOME = "running";

struct UnitRecord {
    int64_t id = 0;
    UnitStart start;
    std::optional<UnitEnd> end;  // none while the unit runs (or its station died: see below)
};

// Which rows a listing takes; an empty field takes every row.
struct RecordFilter {
    std::optional<std::string> since;  // ISO 8601 UTC prefix: rows started at or after it
    std::optional<int> slot;
    std::optional<std::string> serial;   // USB serial number
    std::optional<std::string> outcome;  // an outcome name, or RUNNING_OUTCOME
};

// How many units of one file ended with one outcome ("running" for rows without one).
struct OutcomeCount {
    std::string filePath;
    std::string fileSha256;
    std::string outcome;
    int64_t units = 0;
};

// A row left without an end: its id and the process that started it.
struct UnfinishedUnit {
    int64_t id = 0;
    int64_t stationPid = 0;
};
