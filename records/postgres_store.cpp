#include "records/postgres_store.h"

#include <iterator>

#include "records/libpq_library.h"
#include "records/postgres_sql.h"
#include "records/record_rows.h"

namespace {

constexpr int LATEST_VERSION = static_cast<int>(std::size(postgres_sql::MIGRATIONS));
// Seconds a connection attempt may take, unless the URI says otherwise.
constexpr const char* CONNECT_TIMEOUT_S = "10";

// A result, cleared when it goes.
class CResult {
  public:
    CResult(const LibPq& pq, PGresult* result) : m_pq(pq), m_pResult(result) {}
    ~CResult() { m_pq.clear(m_pResult); }
    CResult(const CResult&) = delete;
    CResult& operator=(const CResult&) = delete;

    bool Ok() const {
        const ExecStatusType status = m_pq.resultStatus(m_pResult);
        return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
    }
    PGresult* Get() const { return m_pResult; }

  private:
    const LibPq& m_pq;
    PGresult* m_pResult;
};

class CPostgresStore final : public IRecordStore {
  public:
    CPostgresStore(const LibPq& pq, const std::string& uri)
        : m_pq(pq), m_uri(uri), m_name(MaskPassword(uri)) {}
    ~CPostgresStore() override { m_pq.finish(m_pConnection); }

    bool Open(std::string& error) { return Connect(error) && Migrate(error) && Prepare(error); }

    const std::string& Describe() const override { return m_name; }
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
    bool Fail(const std::string& what, std::string& error) const {
        std::string reason = m_pConnection != nullptr ? m_pq.errorMessage(m_pConnection) : "";
        while (!reason.empty() && (reason.back() == '\n' || reason.back() == ' ')) {
            reason.pop_back();
        }
        error = m_name + ": " + what + (reason.empty() ? "" : ": " + reason);
        return false;
    }
    bool Connect(std::string& error);
    bool Migrate(std::string& error);
    bool Prepare(std::string& error);
    bool Execute(const char* text, std::string& error, const std::string& what);
    // Runs a prepared statement with `values`; its rows as text. A broken connection is made
    // again once and the statement repeated (each statement is its own transaction, so a
    // statement that did not reach the server did nothing).
    bool Run(const postgres_sql::Statement& statement, const RowText& values,
             std::vector<RowText>& rows, std::string& error, const std::string& what,
             int* changed = nullptr);

    const LibPq& m_pq;
    std::string m_uri;
    std::string m_name;
    PGconn* m_pConnection = nullptr;
};

bool CPostgresStore::Connect(std::string& error) {
    m_pq.finish(m_pConnection);
    // The URI's own settings come after the defaults and so win over them.
    const char* keywords[] = {"connect_timeout", "application_name", "dbname", nullptr};
    const char* values[] = {CONNECT_TIMEOUT_S, "velkor station", m_uri.c_str(), nullptr};
    m_pConnection = m_pq.connectdbParams(keywords, values, 1);
    if (m_pConnection == nullptr || m_pq.status(m_pConnection) != CONNECTION_OK) {
        return Fail("cannot connect", error);
    }
    // Notices (such as "relation already exists, skipping") are not for the operator.
    m_pq.setNoticeProcessor(
        m_pConnection, [](void*, const char*) {}, nullptr);
    return true;
}

bool CPostgresStore::Execute(const char* text, std::string& error, const std::string& what) {
    CResult result(m_pq, m_pq.exec(m_pConnection, text));
    return result.Ok() || Fail(what, error);
}

bool CPostgresStore::Migrate(std::string& error) {
    using namespace postgres_sql;
    if (!Execute(BEGIN, error, "cannot begin the schema check")) {
        return false;
    }
    auto rollback = [this] {
        CResult ignored(m_pq, m_pq.exec(m_pConnection, ROLLBACK));
        return false;
    };
    if (!Execute(LOCK_SCHEMA, error, "cannot lock the schema") ||
        !Execute(CREATE_VERSION_TABLE, error, "cannot create the schema version table")) {
        return rollback();
    }
    CResult read(m_pq, m_pq.exec(m_pConnection, READ_VERSION));
    if (!read.Ok()) {
        Fail("cannot read the schema version", error);
        return rollback();
    }
    const bool hasRow = m_pq.ntuples(read.Get()) > 0;
    const int version = hasRow ? std::stoi(m_pq.getvalue(read.Get(), 0, 0)) : 0;
    if (version > LATEST_VERSION) {
        error = m_name + ": the record has schema version " + std::to_string(version) +
                ", made by a newer velkor; this one knows versions up to " +
                std::to_string(LATEST_VERSION);
        return rollback();
    }
    for (int step = version; step < LATEST_VERSION; ++step) {
        if (!Execute(MIGRATIONS[step], error,
                     "cannot bring the schema to version " + std::to_string(step + 1))) {
            return rollback();
        }
    }
    if (version < LATEST_VERSION) {
        const std::string latest = std::to_string(LATEST_VERSION);
        const char* value[] = {latest.c_str()};
        CResult write(m_pq, m_pq.execParams(m_pConnection, hasRow ? WRITE_VERSION : INSERT_VERSION,
                                            1, nullptr, value, nullptr, nullptr, 0));
        if (!write.Ok()) {
            Fail("cannot write the schema version", error);
            return rollback();
        }
    }
    return Execute(COMMIT, error, "cannot commit the schema");
}

bool CPostgresStore::Prepare(std::string& error) {
    for (const postgres_sql::Statement* statement : postgres_sql::PREPARED) {
        CResult result(m_pq, m_pq.prepare(m_pConnection, statement->name, statement->text,
                                          statement->parameters, nullptr));
        if (!result.Ok()) {
            return Fail("cannot prepare a statement", error);
        }
    }
    return true;
}

bool CPostgresStore::Run(const postgres_sql::Statement& statement, const RowText& values,
                         std::vector<RowText>& rows, std::string& error, const std::string& what,
                         int* changed) {
    std::vector<const char*> pointers;
    for (const auto& value : values) {
        pointers.push_back(value ? value->c_str() : nullptr);
    }
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (m_pq.status(m_pConnection) != CONNECTION_OK) {
            m_pq.reset(m_pConnection);
            if (m_pq.status(m_pConnection) != CONNECTION_OK || !Prepare(error)) {
                return Fail(what, error);
            }
        }
        CResult result(m_pq, m_pq.execPrepared(m_pConnection, statement.name,
                                               static_cast<int>(pointers.size()), pointers.data(),
                                               nullptr, nullptr, 0));
        if (!result.Ok()) {
            if (m_pq.status(m_pConnection) != CONNECTION_OK && attempt == 0) {
                continue;
            }
            return Fail(what, error);
        }
        rows.clear();
        const int count = m_pq.ntuples(result.Get());
        const int columns = m_pq.nfields(result.Get());
        for (int r = 0; r < count; ++r) {
            RowText row;
            for (int c = 0; c < columns; ++c) {
                if (m_pq.getisnull(result.Get(), r, c)) {
                    row.push_back(std::nullopt);
                } else {
                    row.push_back(std::string(m_pq.getvalue(result.Get(), r, c)));
                }
            }
            rows.push_back(std::move(row));
        }
        if (changed != nullptr) {
            const char* tuples = m_pq.cmdTuples(result.Get());
            *changed = tuples[0] != '\0' ? std::stoi(tuples) : 0;
        }
        return true;
    }
    return Fail(what, error);
}

bool CPostgresStore::BeginUnit(const UnitStart& unit, int64_t& id, std::string& error) {
    std::vector<RowText> rows;
    if (!Run(postgres_sql::INSERT_UNIT, InsertValues(unit), rows, error,
             "cannot write the unit's row")) {
        return false;
    }
    id = IdFromRows(rows);
    return true;
}

bool CPostgresStore::CompleteUnit(int64_t id, const UnitEnd& end, std::string& error) {
    std::vector<RowText> rows;
    int changed = 0;
    if (!Run(postgres_sql::COMPLETE_UNIT, CompleteValues(id, end), rows, error,
             "cannot complete row " + std::to_string(id), &changed)) {
        return false;
    }
    if (changed != 1) {
        error = m_name + ": row " + std::to_string(id) + " is not there or was already completed";
        return false;
    }
    return true;
}

bool CPostgresStore::UnfinishedUnits(const std::string& host, std::vector<UnfinishedUnit>& units,
                                     std::string& error) {
    std::vector<RowText> rows;
    if (!Run(postgres_sql::UNFINISHED_UNITS, {host}, rows, error,
             "cannot read the unfinished rows")) {
        return false;
    }
    units = FromRows(rows, UnfinishedFromRow);
    return true;
}

bool CPostgresStore::FindPassed(const std::string& usbSerial, const std::string& fileSha256,
                                int64_t& id, std::string& error) {
    std::vector<RowText> rows;
    if (!Run(postgres_sql::FIND_PASSED, {usbSerial, fileSha256}, rows, error,
             "cannot look up the unit's earlier rows")) {
        return false;
    }
    id = IdFromRows(rows);
    return true;
}

bool CPostgresStore::List(const RecordFilter& filter, std::vector<UnitRecord>& units,
                          std::string& error) {
    std::vector<RowText> rows;
    if (!Run(postgres_sql::LIST_UNITS, FilterValues(filter), rows, error, "cannot list the rows")) {
        return false;
    }
    units = FromRows(rows, RecordFromRow);
    return true;
}

bool CPostgresStore::CountOutcomes(const RecordFilter& filter, std::vector<OutcomeCount>& counts,
                                   std::string& error) {
    std::vector<RowText> rows;
    if (!Run(postgres_sql::COUNT_OUTCOMES, FilterValues(filter), rows, error,
             "cannot count the rows")) {
        return false;
    }
    counts = FromRows(rows, OutcomeCountFromRow);
    return true;
}

}  // namespace

std::string MaskPassword(const std::string& given) {
    std::string uri = given;
    // A password among the parameters: ?password=... or &password=...
    for (size_t at = uri.find("password="); at != std::string::npos;
         at = uri.find("password=", at + 1)) {
        if (at > 0 && (uri[at - 1] == '?' || uri[at - 1] == '&')) {
            const size_t value = at + 9;
            const size_t end = uri.find('&', value);
            uri.replace(value, (end == std::string::npos ? uri.size() : end) - value, "***");
        }
    }
    // scheme://user:password@host... : the password lies between the first ':' after "//" and
    // the '@' that ends the user part.
    const size_t authority = uri.find("//");
    if (authority == std::string::npos) {
        return uri;
    }
    const size_t at = uri.find('@', authority + 2);
    const size_t slash = uri.find('/', authority + 2);
    if (at == std::string::npos || (slash != std::string::npos && slash < at)) {
        return uri;
    }
    const size_t colon = uri.find(':', authority + 2);
    if (colon == std::string::npos || colon > at) {
        return uri;
    }
    return uri.substr(0, colon + 1) + "***" + uri.substr(at);
}

std::unique_ptr<IRecordStore> OpenPostgresStore(const std::string& uri, std::string& error) {
    std::string reason;
    const LibPq* pq = LoadLibPq(reason);
    if (pq == nullptr) {
        error = MaskPassword(uri) + ": " + reason;
        return nullptr;
    }
    auto store = std::make_unique<CPostgresStore>(*pq, uri);
    if (!store->Open(error)) {
        return nullptr;
    }
    return store;
}
