#pragma once

#include <string>
#include <vector>

#include "cli/console.h"
#include "records/unit_record.h"

// `velkor records`: the station's rows, for people (a table), spreadsheets (--csv, RFC 4180)
// and programs (--json); --summary counts them per file and outcome, with the yield.

struct RecordsRequest {
    std::string record;  // a SQLite path or a postgresql:// URI
    RecordFilter filter;
    bool csv = false;
    bool json = false;
    bool summary = false;
};

// Lists or sums up the rows. 0, or 5 when the record cannot be read (the error said why).
int RecordsCommand(const RecordsRequest& request, CConsole& console);

// The rows as CSV: a header line, then one line per row, lines ended by CR LF, fields quoted
// where they hold a comma, a quote or a line break.
std::string RecordsCsv(const std::vector<UnitRecord>& units);
// The rows as one JSON array.
std::string RecordsJson(const std::vector<UnitRecord>& units);

// The units of one file, counted.
struct FileYield {
    std::string filePath;
    std::string fileSha256;
    std::vector<std::pair<std::string, int64_t>> outcomes;  // in the order first seen
    int64_t units = 0;
    int64_t passed = 0;       // success
    int64_t failed = 0;       // any failure but an interruption
    int64_t interrupted = 0;  // stopped by the operator or a station that died
    int64_t skipped = 0;      // up-to-date: passed before, left alone
    int64_t running = 0;
    // passed / (passed + failed); negative when no unit was judged.
    double Yield() const;
};
std::vector<FileYield> SummarizeOutcomes(const std::vector<OutcomeCount>& counts);

// A --since text as the record compares it: "2026-12-16", "2026-12-16T10:00", "2026-12-16
// 10:00:30", a "Z" allowed at the end; the UTC prefix "2026-12-16T10:00". False when it is
// none of these.
bool NormalizeSince(const std::string& text, std::string& since);
