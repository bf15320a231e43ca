// The record store's behaviour, one table of cases run against both back ends: a SQLite file
// and a PostgreSQL server of the test's own on 127.0.0.1.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "records/postgres_store.h"
#include "records/record_store.h"
#include "tests/support/postgres_server.h"

namespace {

UnitStart Unit(int slot, const std::string& serial, const std::string& started,
               const std::string& sha = "aa11") {
    UnitStart unit;
    unit.startedUtc = started;
    unit.host = "bench-pc";
    unit.stationPid = 4242;
    unit.slot = slot;
    unit.port = "/dev/ttyACM" + std::to_string(slot);
    unit.usbSerial = serial;
    unit.filePath = "/srv/firmware/app.hex";
    unit.fileSha256 = sha;
    unit.imageStart = 0x9D000000;
    unit.imageLength = 6144;
    unit.imageCrc = 0x3835;
    return unit;
}

UnitEnd End(const std::string& outcome, int code, const std::string& message = "") {
    UnitEnd end;
    end.endedUtc = "2026-12-16T10:00:09.000Z";
    end.bootloaderVersion = "1.0";
    end.outcome = outcome;
    end.exitCode = code;
    end.message = message;
    end.durationSeconds = 9.25;
    return end;
}

enum class Backend { Sqlite, Postgres };

class RecordStoreTest : public ::testing::TestWithParam<Backend> {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/velkor-records-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_folder = pattern;
        if (GetParam() == Backend::Postgres) {
            std::string why;
            if (!m_server.Start(why)) {
                GTEST_SKIP() << why;
            }
            m_location = m_server.Uri();
        } else {
            m_location = m_folder + "/deep/folder/station.sqlite";
        }
    }
    void TearDown() override {
        m_server.Stop();
        std::error_code ignored;
        std::filesystem::remove_all(m_folder, ignored);
    }
    std::unique_ptr<IRecordStore> Open() {
        std::string error;
        auto store = OpenRecordStore(m_location, error);
        EXPECT_NE(store, nullptr) << error;
        return store;
    }

    std::string m_folder;
    std::string m_location;
    CPostgresServer m_server;
};

TEST_P(RecordStoreTest, RowsAreWrittenCompletedListedAndCounted) {
    auto store = Open();
    ASSERT_NE(store, nullptr);
    std::string error;
    // Text that would change a statement built from it is kept as it is.
    const std::string hostile = "x'); DROP TABLE velkor_units; --, \"quoted\"\nline";
    int64_t a = 0, b = 0, c = 0, d = 0;
    ASSERT_TRUE(store->BeginUnit(Unit(1, "SN-1", "2026-12-16T10:00:00.000Z"), a, error)) << error;
    ASSERT_TRUE(store->BeginUnit(Unit(2, "SN-2", "2026-12-16T11:00:00.000Z"), b, error)) << error;
    ASSERT_TRUE(store->BeginUnit(Unit(1, hostile, "2026-12-17T09:00:00.000Z"), c, error)) << error;
    ASSERT_TRUE(store->BeginUnit(Unit(2, "SN-1", "2026-12-17T10:00:00.000Z", "bb22"), d, error));
    EXPECT_TRUE(a > 0 && b > a && c > b && d > c);

    ASSERT_TRUE(store->CompleteUnit(a, End("success", 0), error)) << error;
    ASSERT_TRUE(store->CompleteUnit(b, End("verify-failed", 3, hostile), error)) << error;
    ASSERT_TRUE(store->CompleteUnit(d, End("no-response", 4, "silent"), error)) << error;
    // A row is completed once.
    EXPECT_FALSE(store->CompleteUnit(a, End("failed", 5), error));
    EXPECT_NE(error.find("already completed"), std::string::npos) << error;
    EXPECT_FALSE(store->CompleteUnit(9999, End("failed", 5), error));

    std::vector<UnitRecord> rows;
    ASSERT_TRUE(store->List({}, rows, error)) << error;
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0].start.usbSerial, "SN-1");
    EXPECT_EQ(rows[0].start.imageStart, 0x9D000000u);
    EXPECT_EQ(rows[0].start.imageCrc, 0x3835);
    ASSERT_TRUE(rows[0].end.has_value());
    EXPECT_EQ(rows[0].end->outcome, "success");
    EXPECT_DOUBLE_EQ(rows[0].end->durationSeconds, 9.25);
    EXPECT_EQ(rows[1].end->message, hostile);
    EXPECT_EQ(rows[2].start.usbSerial, hostile);
    EXPECT_FALSE(rows[2].end.has_value());

    struct Case {
        const char* name;
        RecordFilter filter;
        std::vector<int64_t> ids;
    };
    const Case cases[] = {
        {"since a day", {"2026-12-17", {}, {}, {}}, {c, d}},
        {"since a time", {"2026-12-16T10:30", {}, {}, {}}, {b, c, d}},
        {"slot", {{}, 2, {}, {}}, {b, d}},
        {"serial", {{}, {}, "SN-1", {}}, {a, d}},
        {"outcome", {{}, {}, {}, "verify-failed"}, {b}},
        {"running", {{}, {}, {}, RUNNING_OUTCOME}, {c}},
        {"all of them", {"2026-12-16", 1, "SN-1", "success"}, {a}},
        {"none", {{}, 3, {}, {}}, {}},
    };
    for (const Case& test : cases) {
        ASSERT_TRUE(store->List(test.filter, rows, error)) << error;
        std::vector<int64_t> ids;
        for (const UnitRecord& row : rows) {
            ids.push_back(row.id);
        }
        EXPECT_EQ(ids, test.ids) << test.name;
    }

    std::vector<OutcomeCount> counts;
    ASSERT_TRUE(store->CountOutcomes({}, counts, error)) << error;
    ASSERT_EQ(counts.size(), 4u);
    int64_t total = 0;
    for (const OutcomeCount& count : counts) {
        total += count.units;
        EXPECT_EQ(count.fileSha256 == "bb22", count.outcome == "no-response") << count.outcome;
    }
    EXPECT_EQ(total, 4);

    // What --skip-passed and the station's start look up.
    int64_t passed = 0;
    ASSERT_TRUE(store->FindPassed("SN-1", "aa11", passed, error)) << error;
    EXPECT_EQ(passed, a);
    ASSERT_TRUE(store->FindPassed("SN-1", "bb22", passed, error)) << error;
    EXPECT_EQ(passed, 0);
    ASSERT_TRUE(store->FindPassed("SN-2", "aa11", passed, error)) << error;
    EXPECT_EQ(passed, 0);
    std::vector<UnfinishedUnit> open;
    ASSERT_TRUE(store->UnfinishedUnits("bench-pc", open, error)) << error;
    ASSERT_EQ(open.size(), 1u);
    EXPECT_EQ(open[0].id, c);
    EXPECT_EQ(open[0].stationPid, 4242);
    ASSERT_TRUE(store->UnfinishedUnits("other-pc", open, error)) << error;
    EXPECT_TRUE(open.empty());

    // A second opening (another station) finds the schema in place and the rows there.
    auto again = Open();
    ASSERT_NE(again, nullptr);
    ASSERT_TRUE(again->List({}, rows, error)) << error;
    EXPECT_EQ(rows.size(), 4u);
}

// Several stations writing at once, each in its own process: no row is lost, none is doubled.
TEST_P(RecordStoreTest, ConcurrentWritersLoseNoRow) {
    { ASSERT_NE(Open(), nullptr); }  // the schema first, as the first station would
    constexpr int WRITERS = 4;
    constexpr int UNITS = 60;
    std::vector<pid_t> children;
    for (int w = 0; w < WRITERS; ++w) {
        const pid_t pid = fork();
        if (pid == 0) {
            std::string error;
            auto store = OpenRecordStore(m_location, error);
            bool ok = store != nullptr;
            for (int i = 0; ok && i < UNITS; ++i) {
                int64_t id = 0;
                ok = store->BeginUnit(
                         Unit(w + 1, "W" + std::to_string(w) + "-" + std::to_string(i), UtcNow()),
                         id, error) &&
                     store->CompleteUnit(id, End("success", 0), error);
            }
            if (!ok) {
                std::fprintf(stderr, "writer %d: %s\n", w, error.c_str());
            }
            _exit(ok ? 0 : 1);
        }
        children.push_back(pid);
    }
    for (const pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    auto store = Open();
    ASSERT_NE(store, nullptr);
    std::vector<UnitRecord> rows;
    std::string error;
    ASSERT_TRUE(store->List({{}, {}, {}, "success"}, rows, error)) << error;
    EXPECT_EQ(rows.size(), static_cast<size_t>(WRITERS * UNITS));
    std::set<std::string> serials;
    for (const UnitRecord& row : rows) {
        serials.insert(row.start.usbSerial);
    }
    EXPECT_EQ(serials.size(), static_cast<size_t>(WRITERS * UNITS));
}

// A record made by a newer program is refused, not written into.
TEST_P(RecordStoreTest, NewerSchemaIsRefused) {
    { ASSERT_NE(Open(), nullptr); }
    if (GetParam() == Backend::Sqlite) {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(m_location.c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db, "PRAGMA user_version = 99", nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(db);
    } else {
        PGconn* connection = PQconnectdb(m_location.c_str());
        ASSERT_EQ(PQstatus(connection), CONNECTION_OK);
        PQclear(PQexec(connection, "UPDATE velkor_schema SET version = 99"));
        PQfinish(connection);
    }
    std::string error;
    EXPECT_EQ(OpenRecordStore(m_location, error), nullptr);
    EXPECT_NE(error.find("newer velkor"), std::string::npos) << error;
}

INSTANTIATE_TEST_SUITE_P(Backends, RecordStoreTest,
                         ::testing::Values(Backend::Sqlite, Backend::Postgres),
                         [](const auto& param) {
                             return param.param == Backend::Sqlite ? "Sqlite" : "Postgres";
                         });

// A file of the first schema, written by hand as the first release wrote it, is brought
// forward: its rows stay, the lookups work.
TEST(RecordMigration, FirstSchemaIsBroughtForward) {
    char pattern[] = "/tmp/velkor-records-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string path = std::string(pattern) + "/old.sqlite";
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    const char* firstSchema =
        "CREATE TABLE velkor_units (id INTEGER PRIMARY KEY AUTOINCREMENT, started_utc TEXT NOT "
        "NULL, ended_utc TEXT, host TEXT NOT NULL, station_pid INTEGER NOT NULL, slot INTEGER "
        "NOT NULL, port TEXT NOT NULL, by_id_path TEXT, usb_serial TEXT, bootloader_version "
        "TEXT, file_path TEXT NOT NULL, file_sha256 TEXT NOT NULL, image_start INTEGER, "
        "image_length INTEGER, image_crc INTEGER, outcome TEXT, exit_code INTEGER, message "
        "TEXT, duration_s REAL);"
        "INSERT INTO velkor_units (started_utc, host, station_pid, slot, port, usb_serial, "
        "file_path, file_sha256, outcome, exit_code) VALUES ('2026-01-01T00:00:00.000Z', 'pc', "
        "1, 1, '/dev/ttyACM0', 'OLD-1', '/a.hex', 'cc33', 'success', 0);"
        "PRAGMA user_version = 1;";
    ASSERT_EQ(sqlite3_exec(db, firstSchema, nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);

    std::string error;
    auto store = OpenRecordStore(path, error);
    ASSERT_NE(store, nullptr) << error;
    int64_t passed = 0;
    ASSERT_TRUE(store->FindPassed("OLD-1", "cc33", passed, error)) << error;
    EXPECT_EQ(passed, 1);

    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* statement = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db,
                                 "SELECT (SELECT user_version FROM pragma_user_version), "
                                 "(SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND "
                                 "name LIKE 'velkor_units_%'), "
                                 "(SELECT journal_mode FROM pragma_journal_mode)",
                                 -1, &statement, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(statement, 0), 2);
    EXPECT_EQ(sqlite3_column_int(statement, 1), 3);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(statement, 2)), "wal");
    sqlite3_finalize(statement);
    sqlite3_close(db);
    std::filesystem::remove_all(pattern);
}

TEST(RecordLocation, PasswordsAreMaskedAndTheDefaultFollowsXdg) {
    EXPECT_EQ(MaskPassword("postgresql://line:s3cret@db.example:5432/velkor"),
              "postgresql://line:***@db.example:5432/velkor");
    EXPECT_EQ(MaskPassword("postgresql://db.example/velkor?user=line&password=s3cret&x=1"),
              "postgresql://db.example/velkor?user=line&password=***&x=1");
    EXPECT_EQ(MaskPassword("postgresql://line@db.example/velkor"),
              "postgresql://line@db.example/velkor");
    EXPECT_TRUE(IsPostgresLocation("postgres://h/d"));
    EXPECT_FALSE(IsPostgresLocation("/var/lib/velkor/postgresql://x"));
    setenv("XDG_STATE_HOME", "/state", 1);
    EXPECT_EQ(DefaultRecordLocation(), "/state/velkor/station.sqlite");
    unsetenv("XDG_STATE_HOME");
    setenv("HOME", "/home/line", 1);
    EXPECT_EQ(DefaultRecordLocation(), "/home/line/.local/state/velkor/station.sqlite");
}

// The digest against sha256sum (coreutils), an implementation apart from ours.
TEST(RecordDigest, Sha256MatchesSha256sum) {
    const std::string bytes = ":020000040000FA\n:00000001FF\n";
    FILE* pipe = popen("printf ':020000040000FA\\n:00000001FF\\n' | sha256sum", "r");
    ASSERT_NE(pipe, nullptr);
    char line[128] = {};
    ASSERT_NE(std::fgets(line, sizeof(line), pipe), nullptr);
    pclose(pipe);
    EXPECT_EQ(Sha256Hex(bytes), std::string(line).substr(0, 64));
    EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
