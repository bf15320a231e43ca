// Throughput of the engine's hot paths: CRC, frame encoding and decoding, record reading, the
// flash image pass and the whole file verdict. The hex files are generated into a private
// temporary folder at start.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "hex/hex_source.h"
#include "hex_file_generator.h"
#include "link/crc16.h"
#include "link/firmware_file.h"
#include "link/frame_codec.h"

namespace {

std::string g_recordsFile;  // 1 MiB of data in 16-byte records
std::string g_imageFile;    // 2 MiB of data in 16-byte records

std::vector<uint8_t> PseudoRandomBytes(size_t count) {
    std::vector<uint8_t> bytes(count);
    uint32_t state = 417;
    for (uint8_t& b : bytes) {
        state = state * 1664525u + 1013904223u;
        b = static_cast<uint8_t>(state >> 24);
    }
    return bytes;
}

void BM_ComputeCrc16(benchmark::State& state) {
    const std::vector<uint8_t> bytes = PseudoRandomBytes(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(ComputeCrc16(bytes.data(), static_cast<uint32_t>(bytes.size())));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_ComputeCrc16)->Arg(64)->Arg(4096)->Arg(HEX_IMAGE_SIZE);

void BM_EncodeFrame(benchmark::State& state) {
    const size_t n = static_cast<size_t>(state.range(0));
    const std::vector<uint8_t> payload = PseudoRandomBytes(n);
    uint8_t request[REQUEST_PAYLOAD_SIZE];
    CFrameCodec codec;
    for (auto _ : state) {
        std::memcpy(request, payload.data(), n);
        benchmark::DoNotOptimize(codec.EncodeFrame(request, n));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_EncodeFrame)->Arg(1)->Arg(178)->Arg(MAX_SAFE_PAYLOAD);

void BM_DecodeBytes(benchmark::State& state) {
    const size_t n = static_cast<size_t>(state.range(0));
    std::vector<uint8_t> payload = PseudoRandomBytes(n);
    payload.resize(n + 2);  // room for the CRC
    CFrameCodec sender;
    sender.EncodeFrame(payload.data(), n);
    CFrameCodec receiver;
    for (auto _ : state) {
        receiver.TakeFrame();
        benchmark::DoNotOptimize(receiver.DecodeBytes(sender.SendBuffer(), sender.SendLength()));
    }
    if (!receiver.FrameReady()) {
        state.SkipWithError("frame not decoded");
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * sender.SendLength());
}
BENCHMARK(BM_DecodeBytes)->Arg(3)->Arg(64)->Arg(250);

// The file read once into a snapshot, as loading it does.
bool Attach(CHexSource& source, const std::string& path, benchmark::State& state) {
    const SnapshotRead read = ReadHexSnapshot(path);
    if (!read.snapshot) {
        state.SkipWithError(read.error.c_str());
        return false;
    }
    source.Attach(read.snapshot);
    return true;
}

// One programming-style pass over the whole file: Rewind, then ReadRecord until it gives 0.
void BM_ReadRecords(benchmark::State& state) {
    CHexSource source;
    if (!Attach(source, g_recordsFile, state)) {
        return;
    }
    uint8_t record[HEX_LINE_BUFFER_SIZE];
    for (auto _ : state) {
        source.Rewind();
        while (source.ReadRecord(record, PROGRAM_LINE_LIMIT) > 0) {
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(std::filesystem::file_size(g_recordsFile)));
}
BENCHMARK(BM_ReadRecords)->Unit(benchmark::kMillisecond);

// The image pass into an image kept from the pass before, as a long-lived owner keeps it.
void BM_BuildFlashImage(benchmark::State& state) {
    CHexSource source;
    if (!Attach(source, g_imageFile, state)) {
        return;
    }
    CFlashImage image;
    for (auto _ : state) {
        benchmark::DoNotOptimize(source.BuildFlashImage(image));
    }
    if (source.BuildFlashImage(image).length != 2u << 20) {
        state.SkipWithError("image range is not 2 MiB");
    }
}
BENCHMARK(BM_BuildFlashImage)->Unit(benchmark::kMillisecond);

// Loading a file: one read from disk, every line checked, the batches cut, the image built and
// its CRC taken (what `velkor image` and both faces' Load do).
void BM_JudgeHexFile(benchmark::State& state) {
    for (auto _ : state) {
        const FileVerdict verdict = JudgeHexFile(g_imageFile);
        if (!verdict.Usable() || verdict.file->Plan().length != 2u << 20) {
            state.SkipWithError("the generated file was not judged usable with a 2 MiB range");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(std::filesystem::file_size(g_imageFile)));
}
BENCHMARK(BM_JudgeHexFile)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    std::string folder = (std::filesystem::temp_directory_path() / "velkor_bench_XXXXXX");
    if (mkdtemp(folder.data()) == nullptr) {
        std::perror("velkor_bench: cannot create a temporary folder");
        return 1;
    }
    g_recordsFile = folder + "/records.hex";
    g_imageFile = folder + "/image.hex";
    if (!WriteHexFile(g_recordsFile, 1u << 20, 16) || !WriteHexFile(g_imageFile, 2u << 20, 16)) {
        std::perror("velkor_bench: cannot write the hex files");
        std::filesystem::remove_all(folder);
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    int status = 0;
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        status = 1;
    } else {
        benchmark::RunSpecifiedBenchmarks();
    }
    benchmark::Shutdown();
    std::filesystem::remove_all(folder);
    return status;
}
