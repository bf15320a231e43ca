// velkor station end to end: the station and velkor-sim as separate processes, each slot a
// link that the test makes and removes to let a unit arrive and leave, the record read back
// through the store and through `velkor records`.
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>

#include "cli/station.h"
#include "records/record_store.h"
#include "tests/cli/cli_fixture.h"
#include "tests/support/postgres_server.h"

namespace {

enum class Backend { Sqlite, Postgres };

std::string Sha256sum(const std::string& path) {
    FILE* pipe = popen(("sha256sum '" + path + "'").c_str(), "r");
    char line[160] = {};
    const bool read = pipe != nullptr && std::fgets(line, sizeof(line), pipe) != nullptr;
    if (pipe != nullptr) {
        pclose(pipe);
    }
    return read ? std::string(line).substr(0, 64) : "";
}

size_t Count(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

class StationTest : public CliTest {
  protected:
    void SetUp() override {
        CliTest::SetUp();
        m_record = In("station.sqlite");
    }
    void UsePostgres() {
        std::string why;
        if (!m_server.Start(why)) {
            GTEST_SKIP() << why;
        }
        m_record = m_server.Uri();
    }
    void UseBackend(Backend backend) {
        if (backend == Backend::Postgres) {
            UsePostgres();
        }
    }

    // Starts `velkor station SAMPLE ARGS --record R --json-lines`; its output in TAG.out.
    bool StartStation(CChild& station, const std::string& tag, std::vector<std::string> args,
                      const std::string& stdinPath = "/dev/null") {
        std::vector<std::string> argv = {VELKOR,     "station", SAMPLE,
                                         "--record", m_record,  "--json-lines"};
        argv.insert(argv.end(), args.begin(), args.end());
        return station.Start(argv, In(tag + ".out"), In(tag + ".err"), stdinPath);
    }
    // Waits until the station's output holds `count` lines with `part`.
    bool WaitFor(const std::string& tag, const std::string& part, size_t count,
                 int limitMs = RUN_LIMIT_MS) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
        while (std::chrono::steady_clock::now() < deadline) {
            if (Count(ReadFile(In(tag + ".out")), part) >= count) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    static bool Arrive(const std::string& slot, const std::vector<std::string>& sim) {
        return sim.size() == 2 && symlink(sim[1].c_str(), slot.c_str()) == 0;
    }
    static void Leave(const std::string& slot) { unlink(slot.c_str()); }

    std::vector<UnitRecord> Rows() {
        std::string error;
        auto store = OpenRecordStore(m_record, error);
        EXPECT_NE(store, nullptr) << error;
        std::vector<UnitRecord> rows;
        if (store) {
            EXPECT_TRUE(store->List({}, rows, error)) << error;
        }
        return rows;
    }
    // The last JSON event of the station's output.
    nlohmann::json LastEvent(const std::string& tag) {
        const std::vector<std::string> lines = Lines(ReadFile(In(tag + ".out")));
        return lines.empty() ? nlohmann::json()
                             : nlohmann::json::parse(lines.back(), nullptr, false);
    }

    std::string m_record;
    CPostgresServer m_server;
};

class StationBackendTest : public StationTest, public ::testing::WithParamInterface<Backend> {};

// Three units pass through one slot: one good, one whose flash does not verify, one that never
// answers. Three rows with their outcomes, the tally, and `velkor records` read back by Python's
// CSV reader and as a summary.
TEST_P(StationBackendTest, ThreeUnitsOnOneSlot) {
    UseBackend(GetParam());
    if (IsSkipped()) {
        return;
    }
    const std::string slot = In("slot1");
    CChild station;
    ASSERT_TRUE(StartStation(station, "station", {"--port", slot, "--units", "3"}));
    const std::pair<const char*, std::vector<std::string>> units[] = {
        {"good", {}}, {"mismatch", {"--wrong-crc"}}, {"silent", {"--silent"}}};
    size_t done = 0;
    for (const auto& [name, faults] : units) {
        CChild sim;
        const std::vector<std::string> device = StartSim(sim, Via::Pty, name, faults);
        ASSERT_TRUE(Arrive(slot, device)) << name;
        ASSERT_TRUE(WaitFor("station", "\"event\":\"unit\"", ++done))
            << name << ": " << ReadFile(In("station.out")) << ReadFile(In("station.err"));
        Leave(slot);
        // The station sees the unit leave before the next one comes (a person's hands take
        // longer than its look every 200 ms; the test's do not).
        if (done < 3) {
            ASSERT_TRUE(WaitFor("station", "\"state\":\"waiting\"", done + 1))
                << ReadFile(In("station.out"));
        }
        StopSim(sim);
    }
    EXPECT_EQ(station.Wait(RUN_LIMIT_MS), 4) << ReadFile(In("station.err"));  // the worst: 4
    ExpectFlashHoldsSample("good");
    const nlohmann::json tally = LastEvent("station");
    EXPECT_EQ(tally.value("event", ""), "tally");
    EXPECT_EQ(tally.value("text", ""), "3 units: 1 passed, 2 failed");

    const std::vector<UnitRecord> rows = Rows();
    ASSERT_EQ(rows.size(), 3u);
    const std::string sha = Sha256sum(SAMPLE);
    const std::pair<const char*, int> expected[] = {
        {"success", 0}, {"verify-failed", 3}, {"no-response", 4}};
    for (size_t i = 0; i < rows.size(); ++i) {
        ASSERT_TRUE(rows[i].end.has_value()) << i;
        EXPECT_EQ(rows[i].end->outcome, expected[i].first);
        EXPECT_EQ(rows[i].end->exitCode, expected[i].second);
        EXPECT_EQ(rows[i].start.slot, 1);
        EXPECT_EQ(rows[i].start.fileSha256, sha);
        EXPECT_EQ(rows[i].start.imageStart, SAMPLE_START);
        EXPECT_EQ(rows[i].start.imageLength, SAMPLE_LENGTH);
        EXPECT_EQ(rows[i].start.imageCrc, SAMPLE_CRC);
        EXPECT_EQ(rows[i].start.port.rfind("/dev/pts/", 0), 0u) << rows[i].start.port;
        EXPECT_LE(rows[i].start.startedUtc, rows[i].end->endedUtc);
        EXPECT_GT(rows[i].end->durationSeconds, 0);
    }
    EXPECT_EQ(rows[0].end->bootloaderVersion, "1.0");
    EXPECT_EQ(rows[2].end->bootloaderVersion, "");
    EXPECT_TRUE(rows[0].end->message.empty());
    EXPECT_FALSE(rows[1].end->message.empty());

    // The CSV, read back by a reader apart from ours.
    const RunResult csv = Velkor({"records", "--record", m_record, "--csv"});
    ASSERT_EQ(csv.code, 0) << csv.err;
    { std::ofstream(In("records.csv"), std::ios::binary) << csv.out; }
    CChild python;
    ASSERT_TRUE(python.Start({"/usr/bin/python3", "-c",
                              "import csv, json, sys\n"
                              "with open(sys.argv[1], newline='') as f:\n"
                              "    print(json.dumps(list(csv.DictReader(f, strict=True))))\n",
                              In("records.csv")},
                             In("csv.json"), In("csv.err")));
    ASSERT_EQ(python.Wait(RUN_LIMIT_MS), 0) << ReadFile(In("csv.err"));
    const nlohmann::json parsed = nlohmann::json::parse(ReadFile(In("csv.json")), nullptr, false);
    ASSERT_TRUE(parsed.is_array()) << ReadFile(In("csv.json"));
    ASSERT_EQ(parsed.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(parsed[i]["outcome"], expected[i].first);
        EXPECT_EQ(parsed[i]["exit_code"], std::to_string(expected[i].second));
        EXPECT_EQ(parsed[i]["message"], rows[i].end->message);
        EXPECT_EQ(parsed[i]["file_sha256"], sha);
        EXPECT_EQ(parsed[i]["image_crc"], "0x3835");
    }

    const RunResult summary = Velkor({"records", "--record", m_record, "--summary", "--json"});
    ASSERT_EQ(summary.code, 0) << summary.err;
    const nlohmann::json files = nlohmann::json::parse(summary.out, nullptr, false)["files"];
    ASSERT_EQ(files.size(), 1u) << summary.out;
    EXPECT_EQ(files[0]["units"], 3);
    EXPECT_EQ(files[0]["passed"], 1);
    EXPECT_EQ(files[0]["failed"], 2);
    EXPECT_NEAR(files[0]["yield"].get<double>(), 1.0 / 3, 1e-9);

    const RunResult failed =
        Velkor({"records", "--record", m_record, "--outcome", "no-response", "--json"});
    ASSERT_EQ(failed.code, 0) << failed.err;
    EXPECT_EQ(nlohmann::json::parse(failed.out, nullptr, false).size(), 1u) << failed.out;
}

// A station killed mid-unit leaves a row without an end; the next start marks it interrupted.
TEST_P(StationBackendTest, RowOfAKilledStationIsMarkedInterrupted) {
    UseBackend(GetParam());
    if (IsSkipped()) {
        return;
    }
    const std::string slot = In("slot1");
    CChild sim;
    // A slow line, so that the unit is still running when the station dies.
    const std::vector<std::string> device = StartSim(sim, Via::Pty, "slow", {"--baud", "9600"});
    ASSERT_TRUE(Arrive(slot, device));
    {
        CChild station;
        ASSERT_TRUE(StartStation(station, "first", {"--port", slot}));
        ASSERT_TRUE(WaitFor("first", "\"event\":\"unit-start\"", 1)) << ReadFile(In("first.err"));
        station.Signal(SIGKILL);
        station.Wait(START_LIMIT_MS);
    }
    std::vector<UnitRecord> rows = Rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_FALSE(rows[0].end.has_value());

    Leave(slot);
    CChild again;
    ASSERT_TRUE(StartStation(again, "second", {"--port", slot}));
    ASSERT_TRUE(WaitFor("second", "marked interrupted", 1)) << ReadFile(In("second.out"));
    again.Signal(SIGINT);
    EXPECT_EQ(again.Wait(RUN_LIMIT_MS), 0) << ReadFile(In("second.err"));
    EXPECT_EQ(LastEvent("second").value("text", ""), "0 units: 0 passed, 0 failed");
    rows = Rows();
    ASSERT_EQ(rows.size(), 1u);
    ASSERT_TRUE(rows[0].end.has_value());
    EXPECT_EQ(rows[0].end->outcome, "interrupted");
    EXPECT_NE(rows[0].end->message.find("stopped before the unit ended"), std::string::npos);
    StopSim(sim);
}

// Two stations (two PCs' worth) write one record at once, two slots each: every unit has its row.
TEST_P(StationBackendTest, TwoStationsShareOneRecord) {
    UseBackend(GetParam());
    if (IsSkipped()) {
        return;
    }
    CChild sims[4];
    CChild stations[2];
    for (int s = 0; s < 2; ++s) {
        std::vector<std::string> args = {"--units", "2"};
        for (int k = 0; k < 2; ++k) {
            const int n = s * 2 + k;
            const std::string slot = In("slot" + std::to_string(n));
            ASSERT_TRUE(Arrive(slot, StartSim(sims[n], Via::Pty, "unit" + std::to_string(n))));
            args.insert(args.end(), {"--port", slot});
        }
        ASSERT_TRUE(StartStation(stations[s], "station" + std::to_string(s), args));
    }
    for (int s = 0; s < 2; ++s) {
        EXPECT_EQ(stations[s].Wait(RUN_LIMIT_MS), 0)
            << ReadFile(In("station" + std::to_string(s) + ".out"));
    }
    const std::vector<UnitRecord> rows = Rows();
    ASSERT_EQ(rows.size(), 4u);
    std::set<std::string> ports;
    for (const UnitRecord& row : rows) {
        ASSERT_TRUE(row.end.has_value());
        EXPECT_EQ(row.end->outcome, "success");
        ports.insert(row.start.port);
    }
    EXPECT_EQ(ports.size(), 4u);
    for (int n = 0; n < 4; ++n) {
        StopSim(sims[n]);
        ExpectFlashHoldsSample("unit" + std::to_string(n));
    }
}

INSTANTIATE_TEST_SUITE_P(Backends, StationBackendTest,
                         ::testing::Values(Backend::Sqlite, Backend::Postgres),
                         [](const auto& param) {
                             return param.param == Backend::Sqlite ? "Sqlite" : "Postgres";
                         });

// Two slots work at the same time: their units' updates overlap.
TEST_F(StationTest, TwoSlotsAtOnce) {
    CChild simA, simB;
    ASSERT_TRUE(Arrive(In("a"), StartSim(simA, Via::Pty, "a", {"--baud", "57600"})));
    ASSERT_TRUE(Arrive(In("b"), StartSim(simB, Via::Pty, "b", {"--baud", "57600"})));
    CChild station;
    ASSERT_TRUE(
        StartStation(station, "station", {"--port", In("a"), "--port", In("b"), "--units", "2"}));
    EXPECT_EQ(station.Wait(RUN_LIMIT_MS), 0) << ReadFile(In("station.out"));
    const std::vector<UnitRecord> rows = Rows();
    ASSERT_EQ(rows.size(), 2u);
    std::set<int> slots;
    for (const UnitRecord& row : rows) {
        ASSERT_TRUE(row.end.has_value());
        EXPECT_EQ(row.end->outcome, "success");
        slots.insert(row.start.slot);
    }
    EXPECT_EQ(slots, (std::set<int>{1, 2}));
    // Each started before the other ended.
    EXPECT_LT(rows[0].start.startedUtc, rows[1].end->endedUtc);
    EXPECT_LT(rows[1].start.startedUtc, rows[0].end->endedUtc);
    StopSim(simA);
    StopSim(simB);
    ExpectFlashHoldsSample("a");
    ExpectFlashHoldsSample("b");
}

// --skip-passed: a unit whose serial number passed with this file is left alone and recorded as
// such; another unit is updated. The station runs in this process, its units' serial numbers
// given by the test (a pseudo-terminal has none); each update is the real velkor.
TEST_F(StationTest, SkipPassedLeavesAPassedUnitAlone) {
    CChild sim;
    const std::vector<std::string> device = StartSim(sim, Via::Pty, "unit", {"--stats"});
    const std::string slot = In("slot");
    ASSERT_TRUE(Arrive(slot, device));
    std::string serial = "QZ-0001";
    StationOptions options;
    options.file = SAMPLE;
    StationSlot spec;
    spec.target.kind = CHANNEL_SERIAL;
    spec.selector = slot;
    spec.given = "--port " + slot;
    options.slots = {spec};
    options.record = m_record;
    options.units = 1;
    options.jsonLines = true;
    options.skipPassed = true;
    options.program = VELKOR;
    options.identify = [&serial](const StationSlot&, const std::string& node) {
        return UnitIdentity{node, "/dev/serial/by-id/usb-Velkor_QZ417_" + serial, serial};
    };
    CConsole console(CConsole::Settings{});
    EXPECT_EQ(RunStation(options, console), 0);  // updated
    EXPECT_EQ(RunStation(options, console), 0);  // skipped
    serial = "QZ-0002";
    EXPECT_EQ(RunStation(options, console), 0);  // another unit: updated
    StopSim(sim);

    const std::vector<UnitRecord> rows = Rows();
    ASSERT_EQ(rows.size(), 3u);
    const char* outcomes[] = {"success", "up-to-date", "success"};
    for (size_t i = 0; i < 3; ++i) {
        ASSERT_TRUE(rows[i].end.has_value());
        EXPECT_EQ(rows[i].end->outcome, outcomes[i]) << i;
    }
    EXPECT_EQ(rows[1].start.usbSerial, "QZ-0001");
    EXPECT_EQ(rows[1].start.byIdPath, "/dev/serial/by-id/usb-Velkor_QZ417_QZ-0001");
    EXPECT_NE(rows[1].end->message.find("row " + std::to_string(rows[0].id)), std::string::npos)
        << rows[1].end->message;
    // Two updates reached the device, not three.
    EXPECT_TRUE(Contains(ReadFile(In("unit.sim-err")), "erases 2,"))
        << ReadFile(In("unit.sim-err"));
}

// --next enter on UDP: the operator's Enter starts the unit.
TEST_F(StationTest, EnterStartsAUnitOnUdp) {
    CChild sim;
    const std::vector<std::string> device = StartSim(sim, Via::Udp, "udp");
    ASSERT_EQ(device.size(), 2u);
    // UDP without --next enter is refused: nothing could tell that a unit arrived.
    const RunResult refused = Velkor({"station", SAMPLE, "--udp", device[1], "--record", m_record});
    EXPECT_EQ(refused.code, 1);
    EXPECT_TRUE(Contains(refused.err, "--next enter")) << refused.err;

    const std::string fifo = In("stdin");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const int keyboard = open(fifo.c_str(), O_RDWR);
    ASSERT_GE(keyboard, 0);
    CChild station;
    ASSERT_TRUE(StartStation(station, "station",
                             {"--udp", device[1], "--next", "enter", "--units", "1"}, fifo));
    ASSERT_TRUE(WaitFor("station", "waiting for Enter", 1)) << ReadFile(In("station.err"));
    ASSERT_EQ(write(keyboard, "\n", 1), 1);
    EXPECT_EQ(station.Wait(RUN_LIMIT_MS), 0) << ReadFile(In("station.out"));
    close(keyboard);
    StopSim(sim);
    ExpectFlashHoldsSample("udp");
    const std::vector<UnitRecord> rows = Rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].start.port, "udp 127.0.0.1:" + device[1].substr(device[1].find(':') + 1));
}

// What the command line refuses before any unit: a file that cannot be programmed, a record that
// cannot be opened, no slots, a slot given twice.
TEST_F(StationTest, RefusalsBeforeAnyUnit) {
    const std::string bad = In("bad.hex");
    std::ofstream(bad) << "this is not an Intel HEX file\n";
    struct Case {
        std::vector<std::string> args;
        int code;
        const char* says;
    };
    const Case cases[] = {
        {{"station", bad, "--port", In("s"), "--record", m_record}, 2, "bad.hex"},
        {{"station", SAMPLE, "--port", In("s"), "--record", "/proc/no/such/record.sqlite"},
         5,
         "record"},
        {{"station", SAMPLE, "--record", m_record}, 1, "give the slots"},
        {{"station", SAMPLE, "--port", In("s"), "--port", In("s"), "--record", m_record},
         1,
         "given twice"},
        {{"records", "--record", m_record, "--since", "yesterday"}, 1, "YYYY-MM-DD"},
    };
    for (const Case& test : cases) {
        const RunResult result = Velkor(test.args);
        EXPECT_EQ(result.code, test.code) << test.args[1] << result.err;
        EXPECT_TRUE(Contains(result.err, test.says)) << result.err;
    }
}

}  // namespace
