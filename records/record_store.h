#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "records/unit_record.h"

// Where a station keeps one row per unit. Two back ends with one schema and one behaviour: a
// SQLite file (several stations on one PC may share it) and a PostgreSQL server (a line of
// station PCs). Each write is one transaction; a writer that finds the database busy waits
// instead of failing. Every method returns false with `error` (a sentence for the user, naming
// the store) when the store cannot do it.
//
// Threads: one thread uses a store at a time.
class IRecordStore {
  public:
    virtual ~IRecordStore() = default;

    // The store as messages name it: the file's path, or the server's URI without a password.
    virtual const std::string& Describe() const = 0;

    // Writes the row of a unit that starts; its id in `id`.
    virtual bool BeginUnit(const UnitStart& unit, int64_t& id, std::string& error) = 0;
    // Completes the row `id`. Fails when the row is not there or was already completed.
    virtual bool CompleteUnit(int64_t id, const UnitEnd& end, std::string& error) = 0;
    // The rows of `host` that have no end.
    virtual bool UnfinishedUnits(const std::string& host, std::vector<UnfinishedUnit>& units,
                                 std::string& error) = 0;
    // The id of a row in which `usbSerial` passed with the file of `fileSha256`; 0 when none.
    virtual bool FindPassed(const std::string& usbSerial, const std::string& fileSha256,
                            int64_t& id, std::string& error) = 0;
    // The rows that `filter` takes, oldest first.
    virtual bool List(const RecordFilter& filter, std::vector<UnitRecord>& units,
                      std::string& error) = 0;
    // The counts per file and outcome of the rows that `filter` takes.
    virtual bool CountOutcomes(const RecordFilter& filter, std::vector<OutcomeCount>& counts,
                               std::string& error) = 0;
};

// Opens (creating it when needed) the store at `location`: a "postgresql://" or "postgres://"
// URI, or the path of a SQLite file (its folder is made, owner-only, when missing). The schema
// is brought up to this program's version; a store made by a newer program is refused. Null
// with `error` when it cannot be used.
std::unique_ptr<IRecordStore> OpenRecordStore(const std::string& location, std::string& error);

// True for the locations that name a PostgreSQL server.
bool IsPostgresLocation(const std::string& location);

// $XDG_STATE_HOME/velkor/station.sqlite, or ~/.local/state/velkor/station.sqlite without it.
// "" when neither XDG_STATE_HOME nor HOME is set.
std::string DefaultRecordLocation();

// The current time as the record writes it: "2026-12-16T13:45:02.123Z".
std::string UtcNow();

// The SHA-256 of `bytes` in lower-case hex.
std::string Sha256Hex(std::string_view bytes);
