/*
 * Keeps unit records in one SQLite database file behind the IRecordStore interface. Opening runs
 * in a fixed order: connection, journal mode, schema migration, then the prepared statements,
 * because SQLite compiles a statement against the schema as it stands. After that, each operation
 * turns its arguments into a row of optional texts, runs it through Query on one prepared
 * statement and builds its result from the collected text rows. Failures come back as false with
 * an error text that starts with the file's path.
 */
#include "records/sqlite_store.h"

#include <sqlite3.h>

#include <iterator>

#include "records/record_rows.h"
#include "records/sqlite_sql.h"

namespace {

// How long a write waits for another station's transaction before it gives up.
constexpr int BUSY_TIMEOUT_MS = 30000;
// A migration's index is the version it starts from, so MIGRATIONS[0] leads from 0 to 1 and the
// array's length is the newest version. New steps go at the end: moving or removing one would
// change the meaning of versions already stored in files.
constexpr int LATEST_VERSION = static_cast<int>(std::size(sqlite_sql::MIGRATIONS));

// A prepared statement, finalized when it goes.
class CStatement {
  public:
    CStatement() = default;
    // Finalizing a null pointer does nothing in SQLite, so a statement that was never prepared can
    // be destroyed too.
    ~CStatement() { sqlite3_finalize(m_pStatement); }
    CStatement(const CStatement&) = delete;
    CStatement& operator=(const CStatement&) = delete;

    // The -1 lets SQLite read the text up to its terminating zero. Call this once per object,
    // because the pointer is overwritten without finalizing what it held.
    bool Prepare(sqlite3* db, const char* text) {
        return sqlite3_prepare_v2(db, text, -1, &m_pStatement, nullptr) == SQLITE_OK;
    }
    // Binds `values` to ?1, ?2, ... (NULL for nullopt); false when SQLite refuses one.
    bool Bind(const RowText& values) {
        // SQLite refuses to bind to a statement that has been stepped and not reset. A reset keeps
        // the old bindings, so they are cleared separately and a parameter without an entry in
        // `values` is NULL.
        sqlite3_reset(m_pStatement);
        sqlite3_clear_bindings(m_pStatement);
        for (size_t i = 0; i < values.size(); ++i) {
            // SQLite numbers parameters from 1, so values[0] goes to ?1.
            const int index = static_cast<int>(i + 1);
            // SQLITE_TRANSIENT makes SQLite copy the text during the call, so the statement never
            // points into the caller's strings.
            const int result =
                values[i] ? sqlite3_bind_text(m_pStatement, index, values[i]->c_str(),
                                              static_cast<int>(values[i]->size()), SQLITE_TRANSIENT)
                          : sqlite3_bind_null(m_pStatement, index);
            if (result != SQLITE_OK) {
                return false;
            }
        }
        return true;
    }
    // The next row's columns as text; SQLITE_ROW, SQLITE_DONE or an error code.
    int Step(RowText* row = nullptr) {
        const int result = sqlite3_step(m_pStatement);
        if (result == SQLITE_ROW && row != nullptr) {
            row->clear();
            const int columns = sqlite3_column_count(m_pStatement);
            for (int i = 0; i < columns; ++i) {
                // SQLite converts numbers to text here and gives a null pointer for NULL. The text
                // is copied because the pointer is only good until the next step or reset.
                const unsigned char* text = sqlite3_column_text(m_pStatement, i);
                if (text == nullptr) {
                    row->push_back(std::nullopt);
                } else {
                    row->push_back(std::string(reinterpret_cast<const char*>(text)));
                }
            }
        }
        return result;
    }
    void Reset() { sqlite3_reset(m_pStatement); }

  private:
    sqlite3_stmt* m_pStatement = nullptr;
};

class CSqliteStore final : public IRecordStore {
  public:
    explicit CSqliteStore(std::string path) : m_path(std::move(path)) {}
    // sqlite3_close refuses a connection that still has unfinalized statements, and members are
    // destroyed only after this body, so the statements are released by hand first. After a failed
    // Open some or all of these pointers are empty, which reset accepts.
    ~CSqliteStore() override {
        m_insert.reset();
        m_complete.reset();
        m_unfinished.reset();
        m_findPassed.reset();
        m_list.reset();
        m_count.reset();
        sqlite3_close(m_pDb);
    }

    // Must succeed before the operations below are called, since they dereference the prepared
    // statements without a check.
    bool Open(std::string& error);

    const std::string& Describe() const override { return m_path; }
    bool BeginUnit(const UnitStart& unit, int64_t& id, std::string& error) override;
    bool CompleteUnit(int64_t id, const UnitEnd& end, std::string& error) override;
    bool UnfinishedUnits(const std::string& host, std::vector<UnfinishedUnit>& units,
                         std::string& error) override;
    bool FindPassed(const std::string& usbSerial, const std::string& fileSha256, int64_t& id,
                    std::string& error) override;
    bool List(const RecordFilter& filter, std::vector<UnitRecord>& units,
              std::string& error) override;
    bool CountOutcomes(const RecordFilter& filter, std::vector<OutcomeCount>& counts,
                       std::string& error) override;

  private:
    // Returns false so that callers can return its result directly. It reads the connection's
    // latest error, so call it before another SQLite call replaces that error.
    bool Fail(const std::string& what, std::string& error) const {
        error = m_path + ": " + what + ": " + sqlite3_errmsg(m_pDb);
        return false;
    }
    bool Execute(const char* text, std::string& error, const std::string& what);
    bool Migrate(std::string& error);
    bool PrepareAll(std::string& error);
    // Runs `statement` with `values` and collects every row.
    bool Query(CStatement& statement, const RowText& values, std::vector<RowText>& rows,
               std::string& error, const std::string& what);

    std::string m_path;
    sqlite3* m_pDb = nullptr;
    std::unique_ptr<CStatement> m_insert, m_complete, m_unfinished, m_findPassed, m_list, m_count;
};

bool CSqliteStore::Execute(const char* text, std::string& error, const std::string& what) {
    char* message = nullptr;
    // On failure SQLite may allocate a message, which has to be released with sqlite3_free; that
    // call accepts null.
    if (sqlite3_exec(m_pDb, text, nullptr, nullptr, &message) != SQLITE_OK) {
        error = m_path + ": " + what + ": " + (message != nullptr ? message : "unknown error");
        sqlite3_free(message);
        return false;
    }
    return true;
}

bool CSqliteStore::Open(std::string& error) {
    // SQLite normally hands back a connection even when opening fails, so that the reason can be
    // read from it; null means it could not allocate one. The destructor closes the connection in
    // either case.
    if (sqlite3_open_v2(m_path.c_str(), &m_pDb, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                        nullptr) != SQLITE_OK) {
        if (m_pDb == nullptr) {
            error = m_path + ": cannot open it: out of memory";
            return false;
        }
        return Fail("cannot open it", error);
    }
    sqlite3_extended_result_codes(m_pDb, 1);
    // Set before the first SQL runs, because the journal switch and the schema lock can already
    // meet another station's lock.
    sqlite3_busy_timeout(m_pDb, BUSY_TIMEOUT_MS);
    // The journal mode is kept in the file: the first station sets it for all.
    return Execute(sqlite_sql::WAL, error, "cannot switch to write-ahead logging") &&
           Migrate(error) && PrepareAll(error);
}

// All steps and the version number go into one transaction, and a failure after its start leaves
// through `rollback`. With three migrations, a file at version 1 runs MIGRATIONS[1] and
// MIGRATIONS[2] and then stores 3.
bool CSqliteStore::Migrate(std::string& error) {
    // One writer at a time: a second station starting now waits here, then finds the work done.
    if (!Execute(sqlite_sql::BEGIN_MIGRATION, error, "cannot lock the schema")) {
        return false;
    }
    // The rollback's own error goes into a throwaway string, so that `error` keeps the reason for
    // the failure.
    auto rollback = [this] {
        std::string ignored;
        Execute(sqlite_sql::ROLLBACK, ignored, "");
        return false;
    };
    CStatement read;
    RowText row;
    if (!read.Prepare(m_pDb, sqlite_sql::READ_VERSION) || read.Step(&row) != SQLITE_ROW ||
        row.empty() || !row[0]) {
        // The message is taken before the rollback, whose SQL would replace the connection's
        // latest error.
        Fail("cannot read the schema version", error);
        return rollback();
    }
    // A statement resting on a row is still active, and SQLite refuses some schema changes, such
    // as dropping a table, while one is.
    read.Reset();
    const int version = std::stoi(*row[0]);
    if (version > LATEST_VERSION) {
        error = m_path + ": the record has schema version " + std::to_string(version) +
                ", made by a newer velkor; this one knows versions up to " +
                std::to_string(LATEST_VERSION);
        return rollback();
    }
    // For a file that is already current this loop runs zero times, no version is written and the
    // transaction just ends.
    for (int step = version; step < LATEST_VERSION; ++step) {
        if (!Execute(sqlite_sql::MIGRATIONS[step], error,
                     "cannot bring the schema to version " + std::to_string(step + 1))) {
            return rollback();
        }
    }
    if (version < LATEST_VERSION) {
        const std::string write = sqlite_sql::WRITE_VERSION_PREFIX + std::to_string(LATEST_VERSION);
        if (!Execute(write.c_str(), error, "cannot write the schema version")) {
            return rollback();
        }
    }
    // If the commit fails, the caller drops the store, and closing the connection undoes the open
    // transaction.
    return Execute(sqlite_sql::COMMIT, error, "cannot commit the schema");
}

bool CSqliteStore::PrepareAll(std::string& error) {
    const std::pair<std::unique_ptr<CStatement>*, const char*> statements[] = {
        {&m_insert, sqlite_sql::INSERT_UNIT},
        {&m_complete, sqlite_sql::COMPLETE_UNIT},
        {&m_unfinished, sqlite_sql::UNFINISHED_UNITS},
        {&m_findPassed, sqlite_sql::FIND_PASSED},
        {&m_list, sqlite_sql::LIST_UNITS},
        {&m_count, sqlite_sql::COUNT_OUTCOMES},
    };
    for (const auto& [slot, text] : statements) {
        *slot = std::make_unique<CStatement>();
        if (!(*slot)->Prepare(m_pDb, text)) {
            return Fail("cannot prepare a statement", error);
        }
    }
    return true;
}

// Serves writes as well: a statement that returns no rows reaches SQLITE_DONE on its first step.
// After a failure `rows` may hold part of the result, so callers use it only on true.
bool CSqliteStore::Query(CStatement& statement, const RowText& values, std::vector<RowText>& rows,
                         std::string& error, const std::string& what) {
    rows.clear();
    if (!statement.Bind(values)) {
        return Fail(what, error);
    }
    RowText row;
    int result = SQLITE_ROW;
    while ((result = statement.Step(&row)) == SQLITE_ROW) {
        rows.push_back(row);
    }
    const bool done = result == SQLITE_DONE;
    if (!done) {
        Fail(what, error);
    }
    // Runs after errors too, so that the statement keeps no read lock until its next use. It
    // follows Fail, which needs the error of the step itself.
    statement.Reset();
    return done;
}

bool CSqliteStore::BeginUnit(const UnitStart& unit, int64_t& id, std::string& error) {
    std::vector<RowText> rows;
    if (!Query(*m_insert, InsertValues(unit), rows, error, "cannot write the unit's row")) {
        return false;
    }
    // The last rowid belongs to this connection, so an insert by another station cannot change it.
    id = sqlite3_last_insert_rowid(m_pDb);
    return true;
}

bool CSqliteStore::CompleteUnit(int64_t id, const UnitEnd& end, std::string& error) {
    std::vector<RowText> rows;
    if (!Query(*m_complete, CompleteValues(id, end), rows, error,
               "cannot complete row " + std::to_string(id))) {
        return false;
    }
    // An update that matches no row still succeeds in SQLite, so only the change count shows
    // whether the row was found. Read it before any other write on this connection.
    if (sqlite3_changes(m_pDb) != 1) {
        error = m_path + ": row " + std::to_string(id) + " is not there or was already completed";
        return false;
    }
    return true;
}

bool CSqliteStore::UnfinishedUnits(const std::string& host, std::vector<UnfinishedUnit>& units,
                                   std::string& error) {
    std::vector<RowText> rows;
    if (!Query(*m_unfinished, {host}, rows, error, "cannot read the unfinished rows")) {
        return false;
    }
    units = FromRows(rows, UnfinishedFromRow);
    return true;
}

bool CSqliteStore::FindPassed(const std::string& usbSerial, const std::string& fileSha256,
                              int64_t& id, std::string& error) {
    std::vector<RowText> rows;
    if (!Query(*m_findPassed, {usbSerial, fileSha256}, rows, error,
               "cannot look up the unit's earlier rows")) {
        return false;
    }
    // Finding no row is still a success; IdFromRows decides what `id` holds then.
    id = IdFromRows(rows);
    return true;
}

bool CSqliteStore::List(const RecordFilter& filter, std::vector<UnitRecord>& units,
                        std::string& error) {
    std::vector<RowText> rows;
    if (!Query(*m_list, FilterValues(filter), rows, error, "cannot list the rows")) {
        return false;
    }
    units = FromRows(rows, RecordFromRow);
    return true;
}

bool CSqliteStore::CountOutcomes(const RecordFilter& filter, std::vector<OutcomeCount>& counts,
                                 std::string& error) {
    std::vector<RowText> rows;
    // List binds the same FilterValues, so both SQL texts must number their filter parameters
    // alike.
    if (!Query(*m_count, FilterValues(filter), rows, error, "cannot count the rows")) {
        return false;
    }
    counts = FromRows(rows, OutcomeCountFromRow);
    return true;
}

}  // namespace

std::unique_ptr<IRecordStore> OpenSqliteStore(const std::string& path, std::string& error) {
    auto store = std::make_unique<CSqliteStore>(path);
    // On failure the half-opened store is destroyed on return, which closes its connection.
    if (!store->Open(error)) {
        return nullptr;
    }
    return store;
}
