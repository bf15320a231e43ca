// The record's cost per unit: a row written when the unit starts and completed when it ends,
// each its own transaction, in a SQLite file in write-ahead-log mode (synchronous writes, as the
// station runs).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "records/record_store.h"

namespace {

void BM_SqliteUnitRow(benchmark::State& state) {
    char pattern[] = "/tmp/velkor-bench-records-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        state.SkipWithError("mkdtemp failed");
        return;
    }
    std::string error;
    auto store = OpenRecordStore(std::string(pattern) + "/station.sqlite", error);
    if (!store) {
        state.SkipWithError(error.c_str());
        return;
    }
    UnitStart unit;
    unit.startedUtc = UtcNow();
    unit.host = "bench";
    unit.stationPid = getpid();
    unit.slot = 1;
    unit.port = "/dev/ttyACM0";
    unit.usbSerial = "QZ-000001";
    unit.filePath = "/srv/firmware/app.hex";
    unit.fileSha256 = std::string(64, 'a');
    unit.imageStart = 0x9D000000;
    unit.imageLength = 6144;
    unit.imageCrc = 0x3835;
    UnitEnd end;
    end.endedUtc = unit.startedUtc;
    end.bootloaderVersion = "1.0";
    end.outcome = "success";
    end.durationSeconds = 1.5;
    for (auto _ : state) {
        int64_t id = 0;
        if (!store->BeginUnit(unit, id, error) || !store->CompleteUnit(id, end, error)) {
            state.SkipWithError(error.c_str());
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    store.reset();
    std::filesystem::remove_all(pattern);
}
BENCHMARK(BM_SqliteUnitRow)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
