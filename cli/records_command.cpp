/*
 * Reads unit rows from a record store and renders them as a table, CSV or JSON, either row by row
 * or counted per file and outcome. RecordsCommand opens the store, runs one query and hands the
 * result to one formatter. The table and the CSV rows share a list of strings in which the
 * position of a field matters, while the JSON is built from the typed values so that numbers and
 * nulls survive. A summary groups the counts by file first, except in CSV, which prints the counts
 * as the store gave them.
 */
#include "cli/records_command.h"

#include <cstdio>
#include <nlohmann/json.hpp>

#include "cli/exit_codes.h"
#include "records/record_store.h"

namespace {

std::string Hex(uint32_t value, int digits) {
    char text[16];
    std::snprintf(text, sizeof(text), "0x%0*X", digits, value);
    return text;
}

// Inside a quoted field each quote is doubled, so that a reader can tell it from the closing one:
// a"b becomes "a""b".
std::string CsvField(const std::string& value) {
    if (value.find_first_of(",\"\r\n") == std::string::npos) {
        return value;
    }
    std::string quoted = "\"";
    for (const char c : value) {
        quoted += c;
        if (c == '"') {
            quoted += '"';
        }
    }
    return quoted + "\"";
}

std::string Seconds(double seconds) {
    char text[32];
    std::snprintf(text, sizeof(text), "%.3f", seconds);
    return text;
}

// The fields of a row, in the order of the CSV header.
std::vector<std::string> Fields(const UnitRecord& unit) {
    const UnitStart& s = unit.start;
    const bool ended = unit.end.has_value();
    // A row without an end gets a default UnitEnd, so that its text fields can be read without a
    // check. The outcome and the numbers are guarded by ended below, so that a unit still running
    // shows blanks and not a default's figures.
    const UnitEnd end = unit.end.value_or(UnitEnd());
    return {std::to_string(unit.id),
            s.startedUtc,
            end.endedUtc,
            s.host,
            std::to_string(s.stationPid),
            std::to_string(s.slot),
            s.port,
            s.byIdPath,
            s.usbSerial,
            end.bootloaderVersion,
            s.filePath,
            s.fileSha256,
            s.imageStart ? Hex(*s.imageStart, 8) : "",
            s.imageLength ? std::to_string(*s.imageLength) : "",
            s.imageCrc ? Hex(*s.imageCrc, 4) : "",
            ended ? end.outcome : RUNNING_OUTCOME,
            ended ? std::to_string(end.exitCode) : "",
            end.message,
            ended ? Seconds(end.durationSeconds) : ""};
}

// Matches Fields position by position, and nothing checks that the two agree. Table picks its
// columns from Fields by index, so a column that is added or moved has to be changed in all three
// places together.
const char* const CSV_HEADER[] = {
    "id",        "started_utc", "ended_utc",   "host",         "station_pid",
    "slot",      "port",        "by_id_path",  "usb_serial",   "bootloader_version",
    "file_path", "file_sha256", "image_start", "image_length", "image_crc",
    "outcome",   "exit_code",   "message",     "duration_s"};

std::string Table(const std::vector<UnitRecord>& units) {
    std::string text;
    char line[512];
    std::snprintf(line, sizeof(line), "%-6s %-24s %-4s %-22s %-16s %-15s %4s %8s  %s\n", "row",
                  "started (UTC)", "slot", "port", "serial", "outcome", "exit", "seconds",
                  "message");
    text += line;
    for (const UnitRecord& unit : units) {
        const std::vector<std::string> f = Fields(unit);
        // Indexes into Fields: 0 id, 1 start, 5 slot, 6 port, 8 serial number, 15 outcome, 16 exit
        // code, 18 seconds, 17 message. The message comes last, so that its varying length shifts
        // no other column.
        std::snprintf(line, sizeof(line), "%-6s %-24s %-4s %-22s %-16s %-15s %4s %8s  %s\n",
                      f[0].c_str(), f[1].c_str(), f[5].c_str(), f[6].c_str(),
                      f[8].empty() ? "-" : f[8].c_str(), f[15].c_str(), f[16].c_str(),
                      f[18].c_str(), f[17].c_str());
        text += line;
    }
    return text;
}

bool IsDigits(const std::string& text, size_t at, size_t count) {
    // Tested before text is indexed, so a text that is too short gives false instead of a read
    // past its end.
    if (at + count > text.size()) {
        return false;
    }
    for (size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return false;
        }
    }
    return true;
}

std::string SummaryText(const std::vector<FileYield>& files) {
    std::string text;
    for (const FileYield& file : files) {
        text += file.filePath + " (SHA-256 " + file.fileSha256.substr(0, 16) + "...)\n  ";
        for (size_t i = 0; i < file.outcomes.size(); ++i) {
            text += (i == 0 ? "" : ", ") + file.outcomes[i].first + " " +
                    std::to_string(file.outcomes[i].second);
        }
        text += "\n  " + std::to_string(file.units) + (file.units == 1 ? " unit: " : " units: ") +
                std::to_string(file.passed) + " passed, " + std::to_string(file.failed) + " failed";
        // A negative yield means that no unit passed or failed, so the percentage is left out. 9
        // passed and 1 failed print "; yield 90.0%".
        if (file.Yield() >= 0) {
            char yield[32];
            std::snprintf(yield, sizeof(yield), "; yield %.1f%%", file.Yield() * 100);
            text += yield;
        }
        text += "\n";
    }
    return text.empty() ? "No units recorded\n" : text;
}

std::string SummaryJson(const std::vector<FileYield>& files) {
    nlohmann::json list = nlohmann::json::array();
    for (const FileYield& file : files) {
        // The json type keeps object keys sorted, so the outcomes come out by name here, not in
        // the order first seen as in the text summary.
        nlohmann::json outcomes = nlohmann::json::object();
        for (const auto& [name, count] : file.outcomes) {
            outcomes[name] = count;
        }
        // The yield becomes null when no unit was judged, so that a reader cannot take -1 for a
        // ratio.
        list.push_back({{"file", file.filePath},
                        {"sha256", file.fileSha256},
                        {"outcomes", outcomes},
                        {"units", file.units},
                        {"passed", file.passed},
                        {"failed", file.failed},
                        {"interrupted", file.interrupted},
                        {"skipped", file.skipped},
                        {"running", file.running},
                        {"yield", file.Yield() >= 0 ? nlohmann::json(file.Yield())
                                                    : nlohmann::json(nullptr)}});
    }
    // A path may hold bytes that are not UTF-8. The default handler would throw on them, while
    // this one puts a replacement character in their place.
    return nlohmann::json({{"files", list}})
        .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Works from the counts and not from FileYield: one line per file and outcome, without totals or
// yield. With no counts only the header line is left.
std::string SummaryCsv(const std::vector<OutcomeCount>& counts) {
    std::string text = "file_path,file_sha256,outcome,units\r\n";
    for (const OutcomeCount& count : counts) {
        text += CsvField(count.filePath) + "," + count.fileSha256 + "," + count.outcome + "," +
                std::to_string(count.units) + "\r\n";
    }
    return text;
}

// Writes text that ends with its own line break.
void Print(CConsole& console, std::string text) {
    // Takes off one line feed at most, and the JSON texts have none at their end. A CSV text keeps
    // the CR of its last CR LF, so a line feed written after it completes that line ending again.
    if (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    console.Result(text);
}

}  // namespace

double FileYield::Yield() const {
    // Skipped, interrupted and running units count neither way: 9 passed, 1 failed and 5
    // interrupted give 0.9. A real yield lies between 0 and 1, which leaves -1 free to mean none.
    const int64_t judged = passed + failed;
    return judged == 0 ? -1.0 : static_cast<double>(passed) / static_cast<double>(judged);
}

// Groups by path and hash together, so a file whose content changed under the same path gets an
// entry of its own. Files and their outcomes keep the order of the input.
std::vector<FileYield> SummarizeOutcomes(const std::vector<OutcomeCount>& counts) {
    std::vector<FileYield> files;
    for (const OutcomeCount& count : counts) {
        // Looked up anew for each count, because push_back may move the elements and leave an
        // older pointer dangling.
        FileYield* file = nullptr;
        for (FileYield& known : files) {
            if (known.fileSha256 == count.fileSha256 && known.filePath == count.filePath) {
                file = &known;
            }
        }
        if (file == nullptr) {
            FileYield added;
            added.filePath = count.filePath;
            added.fileSha256 = count.fileSha256;
            files.push_back(added);
            file = &files.back();
        }
        file->outcomes.emplace_back(count.outcome, count.units);
        file->units += count.units;
        if (count.outcome == InfoOf(Outcome::Success).name) {
            file->passed += count.units;
        } else if (count.outcome == InfoOf(Outcome::UpToDate).name) {
            file->skipped += count.units;
        } else if (count.outcome == InfoOf(Outcome::Interrupted).name) {
            file->interrupted += count.units;
        } else if (count.outcome == RUNNING_OUTCOME) {
            file->running += count.units;
        } else {
            // Any name not matched above counts as a failure, so a new outcome lowers the yield
            // unless it gets a branch of its own.
            file->failed += count.units;
        }
    }
    return files;
}

std::string RecordsCsv(const std::vector<UnitRecord>& units) {
    std::string text;
    for (const char* name : CSV_HEADER) {
        text += std::string(text.empty() ? "" : ",") + name;
    }
    text += "\r\n";
    for (const UnitRecord& unit : units) {
        const std::vector<std::string> fields = Fields(unit);
        for (size_t i = 0; i < fields.size(); ++i) {
            text += (i == 0 ? "" : ",") + CsvField(fields[i]);
        }
        text += "\r\n";
    }
    return text;
}

// Uses the names of the CSV columns as keys but keeps the types: image start and CRC are plain
// numbers here, not hexadecimal text. A running unit has the same keys as an ended one, with null
// for what is not known yet and an empty message.
std::string RecordsJson(const std::vector<UnitRecord>& units) {
    nlohmann::json list = nlohmann::json::array();
    // Tells a missing value from a zero: an absent image start becomes null, a start of 0 stays 0.
    auto optional = [](const auto& value) {
        return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
    };
    for (const UnitRecord& unit : units) {
        const UnitStart& s = unit.start;
        auto text = [](const std::string& value) {
            return value.empty() ? nlohmann::json(nullptr) : nlohmann::json(value);
        };
        nlohmann::json row = {{"id", unit.id},
                              {"started_utc", s.startedUtc},
                              {"host", s.host},
                              {"station_pid", s.stationPid},
                              {"slot", s.slot},
                              {"port", s.port},
                              {"by_id_path", text(s.byIdPath)},
                              {"usb_serial", text(s.usbSerial)},
                              {"file_path", s.filePath},
                              {"file_sha256", s.fileSha256},
                              {"image_start", optional(s.imageStart)},
                              {"image_length", optional(s.imageLength)},
                              {"image_crc", optional(s.imageCrc)}};
        if (unit.end) {
            row["ended_utc"] = unit.end->endedUtc;
            row["bootloader_version"] = text(unit.end->bootloaderVersion);
            row["outcome"] = unit.end->outcome;
            row["exit_code"] = unit.end->exitCode;
            row["message"] = unit.end->message;
            row["duration_s"] = unit.end->durationSeconds;
        } else {
            row["ended_utc"] = nullptr;
            row["bootloader_version"] = nullptr;
            row["outcome"] = RUNNING_OUTCOME;
            row["exit_code"] = nullptr;
            row["message"] = "";
            row["duration_s"] = nullptr;
        }
        list.push_back(row);
    }
    return list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Judges a text by its length and by the characters at fixed places, and writes since only when it
// accepts the text. The Z has to go first, because the lengths 10, 16 and 19 then tell a date,
// minutes and seconds apart: "2026-12-16 10:00Z" loses its Z, has 16 characters and becomes
// "2026-12-16T10:00".
bool NormalizeSince(const std::string& given, std::string& since) {
    std::string text = given;
    if (!text.empty() && (text.back() == 'Z' || text.back() == 'z')) {
        text.pop_back();
    }
    // YYYY-MM-DD, then optionally T or a space, HH:MM, then optionally :SS.
    const bool date = text.size() >= 10 && IsDigits(text, 0, 4) && text[4] == '-' &&
                      IsDigits(text, 5, 2) && text[7] == '-' && IsDigits(text, 8, 2);
    if (!date) {
        return false;
    }
    if (text.size() == 10) {
        since = text;
        return true;
    }
    const bool time = (text.size() == 16 || text.size() == 19) &&
                      (text[10] == 'T' || text[10] == ' ') && IsDigits(text, 11, 2) &&
                      text[13] == ':' && IsDigits(text, 14, 2) &&
                      (text.size() == 16 || (text[16] == ':' && IsDigits(text, 17, 2)));
    if (!time) {
        return false;
    }
    since = text;
    // Both spellings have to give the same prefix, since a space and a T differ when texts are
    // compared.
    since[10] = 'T';
    return true;
}

// A failed open or query returns before Print, so a program that reads the output gets either a
// whole result or none.
int RecordsCommand(const RecordsRequest& request, CConsole& console) {
    std::string error;
    const std::unique_ptr<IRecordStore> store = OpenRecordStore(request.record, error);
    if (!store) {
        console.Error("velkor records: " + error);
        return ExitCodeOf(Outcome::Failed);
    }
    if (request.summary) {
        std::vector<OutcomeCount> counts;
        if (!store->CountOutcomes(request.filter, counts, error)) {
            console.Error("velkor records: " + error);
            return ExitCodeOf(Outcome::Failed);
        }
        const std::vector<FileYield> files = SummarizeOutcomes(counts);
        // CSV is tested first, so it wins when both csv and json are set. The same holds for the
        // rows below.
        Print(console, request.csv    ? SummaryCsv(counts)
                       : request.json ? SummaryJson(files)
                                      : SummaryText(files));
        return 0;
    }
    std::vector<UnitRecord> units;
    if (!store->List(request.filter, units, error)) {
        console.Error("velkor records: " + error);
        return ExitCodeOf(Outcome::Failed);
    }
    Print(console, request.csv    ? RecordsCsv(units)
                   : request.json ? RecordsJson(units)
                                  : Table(units));
    return 0;
}
