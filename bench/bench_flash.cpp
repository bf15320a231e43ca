// bench_flash: one complete update (connect, erase, program, verify, run, disconnect) through
// the operation controller, against velkor-sim running as a child process: on a
// pseudo-terminal paced at a line rate, or on UDP 127.0.0.1 answering at once.
//
// Prints one line of key=value figures:
//   phase_*   from the erase's reply to the verification request (the programming batches
//             alone), both taken from the frames on the line
//   whole_*   from Connect to the link closed (wake, version, erase, program, verify and the
//             controller's 500 ms wait after the run request); run_wait_ms from the
//             verification's reply to the link closed
//   *_wire_ms the wire-time bound: bytes that crossed the line both ways, 10 bits a byte, at
//             the rate (serial only)
//   turnaround_dist_us  p50/p90/p99/max of the host's turn-around as its frame trace sees it
//             (a batch's acknowledgement read to the next batch written)
//   line_turnaround_dist_us  the same as the line sees it (--in-process only): the last byte
//             of an acknowledgement written on the terminal to the first byte of the next batch
//             read from it
//   *_cpu_ms  CPU time of the host: this process (face thread and worker), less the device's
//             serving thread when the device runs in-process; worker_cpu_ms the worker alone
//
// --in-process (with --pty) serves the device from this process with a loop that hands each
// reply over at its due time to the microsecond (CPrecisePtyDevice), instead of velkor-sim,
// whose serving loop waits in whole milliseconds.
//
// Usage: bench_flash (--sim PATH | --in-process) (--pty --baud RATE | --udp) --kib N
//                    [--record-bytes B]

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "channels/serial_channel.h"
#include "controller/notify_queue.h"
#include "controller/operation_controller.h"
#include "precise_pty_device.h"
#include "tests/support/hex_builder.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t BITS_PER_BYTE = 10;
constexpr uint32_t LOOPBACK = 0x7F000001;  // 127.0.0.1, host order
constexpr int SIM_START_WAIT_MS = 5000;
constexpr auto RUN_LIMIT = std::chrono::minutes(10);

struct Options {
    std::string simPath;
    bool inProcess = false;
    bool udp = false;
    uint32_t baud = 0;
    uint32_t kib = 0;
    int recordBytes = 16;
};

double CpuMsOfProcess() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000.0 +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000.0;
}

double CpuMsOfThread(pthread_t thread) {
    clockid_t clock = 0;
    timespec now{};
    if (pthread_getcpuclockid(thread, &clock) != 0 || clock_gettime(clock, &now) != 0) {
        return 0.0;
    }
    return now.tv_sec * 1000.0 + now.tv_nsec / 1e6;
}

// The host's side of the line as the session's frame trace sees it. Written on the worker
// (and once on the face thread for the raw wake string), read on the face thread.
struct LineCounters {
    std::atomic<uint64_t> bytesOut{0};
    std::atomic<uint64_t> bytesIn{0};
    std::atomic<uint64_t> programFrames{0};
    std::atomic<bool> haveWorker{false};
    pthread_t worker{};
    const CPrecisePtyDevice* device = nullptr;  // its thread's CPU is not the host's
    // Where the time of a programming batch goes, summed over the batches: from writing a batch
    // to reading the last bytes of its reply (line and device), and from that read to writing
    // the next batch (the host's turn-around). Worker thread only while they grow.
    std::atomic<int64_t> roundTripNs{0};
    std::atomic<int64_t> turnaroundNs{0};
    std::atomic<uint64_t> turnarounds{0};
    std::vector<double> turnaroundsUs;  // each of them; read after the worker has been joined
    Clock::time_point lastProgramWrite{};
    Clock::time_point lastRead{};
    bool awaitingProgramReply = false;
    bool replyTaken = false;
};

// The figures at one moment of the run.
struct Mark {
    Clock::time_point time;
    double cpuMs = 0;
    double workerCpuMs = 0;
    uint64_t bytesOut = 0;
    uint64_t bytesIn = 0;
    uint64_t programFrames = 0;
    int64_t roundTripNs = 0;
    int64_t turnaroundNs = 0;
    uint64_t turnarounds = 0;
};

// The code byte of a frame on the wire (its first content byte, escaped when it is 1, 4 or 16).
uint8_t FrameCode(const uint8_t* bytes, size_t count) {
    if (count < 3 || bytes[0] != FRAME_SOH) {
        return 0;
    }
    return bytes[1] == FRAME_DLE ? bytes[2] : bytes[1];
}

// A face that notes when each step of the update came, from the controller's events and the
// frames on the line (a reply read, a request written), never from the log's words.
class CBenchView final : public IOperationView {
  public:
    explicit CBenchView(LineCounters& line) : m_line(line) {}

    void AppendLogLine(const std::string& text, LogLevel) override { log.push_back(text); }
    void ClearLog() override {}
    void ShowControls(const ControlStates&) override {}
    void SetFilePath(const std::string&) override {}
    void ShowMessageBox(const std::string& text, const std::string& caption, MessageIcon) override {
        std::fprintf(stderr, "bench_flash: %s: %s\n", caption.c_str(), text.c_str());
    }
    void ShowProgress(const ProgressInfo&) override {}
    void StartProgressTimer(uint32_t) override {}
    void OnConnected(uint8_t, uint8_t) override { connected = TakeMark(); }
    void OnResult(const OperationResult& result) override { results.push_back(result); }
    void OnLinkClosed() override { linkClosed = true; }

    // A failure ended the operation.
    bool Failed() const {
        return std::any_of(results.begin(), results.end(),
                           [](const OperationResult& r) { return !r.Succeeded(); });
    }

    Mark TakeMark() const {
        Mark mark;
        mark.time = Clock::now();
        mark.cpuMs = CpuMsOfProcess() - (m_line.device ? m_line.device->CpuMs() : 0.0);
        if (m_line.haveWorker.load()) {
            mark.workerCpuMs = CpuMsOfThread(m_line.worker);
        }
        mark.bytesOut = m_line.bytesOut.load();
        mark.bytesIn = m_line.bytesIn.load();
        mark.programFrames = m_line.programFrames.load();
        mark.roundTripNs = m_line.roundTripNs.load();
        mark.turnaroundNs = m_line.turnaroundNs.load();
        mark.turnarounds = m_line.turnarounds.load();
        return mark;
    }

    std::vector<std::string> log;
    std::vector<OperationResult> results;
    bool linkClosed = false;
    Mark connected;
    // Taken on the worker as the frames cross the line: the erase's reply read (programming
    // starts), the verification request first written (every batch acknowledged) and its reply
    // read. Read after the worker has been joined.
    std::optional<Mark> erased, programmed, verified;

  private:
    LineCounters& m_line;
};

// velkor-sim in a child process, its first stdout line read, its --stats line kept at the end.
class CSimProcess {
  public:
    ~CSimProcess() { Stop(); }

    bool Start(const std::vector<std::string>& args, std::string& firstLine) {
        int out[2];
        int err[2];
        if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
            std::perror("bench_flash: pipe");
            return false;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
        std::vector<char*> argv;
        for (const std::string& a : args) {
            argv.push_back(const_cast<char*>(a.c_str()));
        }
        argv.push_back(nullptr);
        const int spawned =
            posix_spawn(&m_pid, args[0].c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        close(err[1]);
        m_out = out[0];
        m_err = err[0];
        if (spawned != 0) {
            std::fprintf(stderr, "bench_flash: cannot start %s: %s\n", args[0].c_str(),
                         std::strerror(spawned));
            m_pid = -1;
            return false;
        }
        const auto deadline = Clock::now() + std::chrono::milliseconds(SIM_START_WAIT_MS);
        char c = 0;
        while (Clock::now() < deadline) {
            pollfd entry{m_out, POLLIN, 0};
            if (poll(&entry, 1, 100) <= 0) {
                continue;
            }
            if (read(m_out, &c, 1) != 1) {
                break;
            }
            if (c == '\n') {
                return !firstLine.empty();
            }
            firstLine += c;
        }
        std::fprintf(stderr, "bench_flash: velkor-sim gave no first line\n");
        return false;
    }

    // Ends the simulator (SIGTERM) and returns what it wrote on stderr.
    std::string Stop() {
        std::string text;
        if (m_pid <= 0) {
            return text;
        }
        kill(m_pid, SIGTERM);
        char buffer[512];
        ssize_t got = 0;
        while ((got = read(m_err, buffer, sizeof(buffer))) > 0) {
            text.append(buffer, static_cast<size_t>(got));
        }
        int status = 0;
        waitpid(m_pid, &status, 0);
        m_pid = -1;
        close(m_out);
        close(m_err);
        return text;
    }

  private:
    pid_t m_pid = -1;
    int m_out = -1;
    int m_err = -1;
};

bool ParseOptions(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--sim" && hasValue) {
            options.simPath = argv[++i];
        } else if (arg == "--in-process") {
            options.inProcess = true;
        } else if (arg == "--pty") {
            options.udp = false;
        } else if (arg == "--udp") {
            options.udp = true;
        } else if (arg == "--baud" && hasValue) {
            options.baud = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
        } else if (arg == "--kib" && hasValue) {
            options.kib = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
        } else if (arg == "--record-bytes" && hasValue) {
            options.recordBytes = std::atoi(argv[++i]);
        } else {
            return false;
        }
    }
    return (options.simPath.empty() == (options.inProcess && !options.udp)) && options.kib > 0 &&
           options.recordBytes > 0 && options.recordBytes <= 40 &&
           (options.udp || options.baud > 0);
}

int BaudIndexOf(uint32_t baud) {
    for (uint32_t i = 0; i < CSerialChannel::BAUD_COUNT; ++i) {
        if (CSerialChannel::BaudRate(i) == baud) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

double Ms(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// The q-quantile (0..1) of `samples` by the nearest rank, 0 when there are none.
double Quantile(std::vector<double> samples, double q) {
    if (samples.empty()) {
        return 0.0;
    }
    const auto rank = static_cast<size_t>(q * static_cast<double>(samples.size() - 1) + 0.5);
    std::nth_element(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(rank),
                     samples.end());
    return samples[rank];
}

// "p50/p90/p99/max" of `samples`, in microseconds.
std::string Distribution(const std::vector<double>& samples) {
    char text[96];
    std::snprintf(text, sizeof(text), "%.0f/%.0f/%.0f/%.0f", Quantile(samples, 0.5),
                  Quantile(samples, 0.9), Quantile(samples, 0.99), Quantile(samples, 1.0));
    return text;
}

double WireMs(uint64_t bytes, uint32_t baud) {
    return baud == 0 ? 0.0 : static_cast<double>(bytes) * BITS_PER_BYTE * 1000.0 / baud;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!ParseOptions(argc, argv, options)) {
        std::fprintf(stderr,
                     "usage: %s (--sim PATH | --in-process) (--pty --baud RATE | --udp) --kib N "
                     "[--record-bytes 1..40]\n",
                     argv[0]);
        return 2;
    }
    const int baudIndex = options.udp ? 4 : BaudIndexOf(options.baud);
    if (baudIndex < 0) {
        std::fprintf(stderr, "bench_flash: the serial channel has no rate %u\n", options.baud);
        return 2;
    }

    std::string folder = (std::filesystem::temp_directory_path() / "velkor_flash_XXXXXX");
    if (mkdtemp(folder.data()) == nullptr) {
        std::perror("bench_flash: cannot create a temporary folder");
        return 1;
    }
    const std::string hexPath = folder + "/image.hex";
    const int records = static_cast<int>(options.kib * 1024 / options.recordBytes);
    {
        std::ofstream file(hexPath, std::ios::binary);
        file << MakeHexFile(records, options.recordBytes);
        if (!file) {
            std::fprintf(stderr, "bench_flash: cannot write %s\n", hexPath.c_str());
            std::filesystem::remove_all(folder);
            return 1;
        }
    }

    std::vector<std::string> simArgs = {options.simPath, "--stats"};
    if (options.udp) {
        simArgs.insert(simArgs.end(), {"--udp", "0"});
    } else {
        simArgs.insert(simArgs.end(), {"--pty", "--baud", std::to_string(options.baud)});
    }
    CSimProcess sim;
    SimConfig deviceConfig;
    deviceConfig.keepRequestLog = false;
    deviceConfig.faults.baud = options.baud;
    CSimDevice device(deviceConfig);
    CPrecisePtyDevice precisePty(device);
    std::string simLine;
    if (options.inProcess) {
        std::string error;
        if (!precisePty.Start(error)) {
            std::fprintf(stderr, "bench_flash: %s\n", error.c_str());
            std::filesystem::remove_all(folder);
            return 1;
        }
        simLine = precisePty.SlavePath();
    } else if (!sim.Start(simArgs, simLine)) {
        std::filesystem::remove_all(folder);
        return 1;
    }

    LineCounters line;
    if (options.inProcess) {
        line.device = &precisePty;
    }
    CBenchView view(line);
    CNotifyQueue queue;
    COperationController controller(view, queue);
    controller.InitControls();
    ChannelTarget target;
    if (options.udp) {
        target.kind = CHANNEL_UDP;
        target.udpAddress = LOOPBACK;
        target.udpPort = static_cast<uint16_t>(std::strtoul(simLine.c_str(), nullptr, 10));
    } else {
        target.kind = CHANNEL_SERIAL;
        target.serialPath = simLine;
        target.baudIndex = static_cast<uint32_t>(baudIndex);
    }
    controller.SetFrameTrace([&](bool outgoing, const uint8_t* bytes, size_t n) {
        const Clock::time_point now = Clock::now();
        const uint8_t code = FrameCode(bytes, n);
        if (outgoing) {
            line.bytesOut += n;
            const bool program = code == CMD_PROGRAM;
            if (program && line.awaitingProgramReply && line.replyTaken) {
                line.roundTripNs += (line.lastRead - line.lastProgramWrite).count();
                line.turnaroundNs += (now - line.lastRead).count();
                ++line.turnarounds;
                line.turnaroundsUs.push_back(
                    std::chrono::duration<double, std::micro>(now - line.lastRead).count());
            }
            if (program) {
                ++line.programFrames;
                line.lastProgramWrite = now;
            } else if (code == CMD_VERIFY && !view.programmed) {
                view.programmed = view.TakeMark();
            }
            line.awaitingProgramReply = program;
            line.replyTaken = false;
        } else {
            line.lastRead = now;
            line.replyTaken = true;
            // Only the worker reads the channel.
            if (!line.haveWorker.load()) {
                line.worker = pthread_self();
                line.haveWorker = true;
            }
            line.bytesIn += n;
            if (code == CMD_ERASE && !view.erased) {
                view.erased = view.TakeMark();
            } else if (code == CMD_VERIFY && !view.verified) {
                view.verified = view.TakeMark();
            }
        }
    });

    bool ok = controller.LoadHexFile(hexPath).Usable();
    const Mark start = view.TakeMark();
    const auto deadline = Clock::now() + RUN_LIMIT;
    auto pumpUntil = [&](auto done) {
        auto nextTick = Clock::now();
        while (Clock::now() < deadline && !done() && !view.Failed()) {
            queue.DispatchOne(controller, 20);
            // The progress timer a face runs while an operation goes on.
            if (Clock::now() >= nextTick) {
                controller.OnTimer();
                nextTick += std::chrono::milliseconds(COperationController::PROGRESS_PERIOD_MS);
            }
        }
        return done() && !view.Failed();
    };
    ok = ok && controller.Connect(target) && pumpUntil([&] { return !view.results.empty(); }) &&
         controller.DeviceConnected();
    if (ok) {
        controller.Program();
        ok = pumpUntil([&] { return view.linkClosed; }) && view.results.size() == 2 &&
             view.results.back().outcome == Outcome::Success && view.erased && view.programmed &&
             view.verified;
    }
    if (!ok && controller.LinkOpen()) {
        controller.Disconnect(false);
    }
    const Mark end = view.TakeMark();
    std::string simStats = sim.Stop();
    std::vector<double> lineTurnaroundsUs;
    if (options.inProcess) {
        line.device = nullptr;
        precisePty.Stop();
        lineTurnaroundsUs = precisePty.TurnaroundsUs();
        const SimCounters counters = device.Counters();
        char text[160];
        std::snprintf(text, sizeof(text), "bytes in %llu, bytes out %llu, added delay %.3f ms\n",
                      static_cast<unsigned long long>(counters.bytesIn),
                      static_cast<unsigned long long>(counters.bytesOut),
                      static_cast<double>(counters.addedDelayUs) / 1000.0);
        simStats = text;
    }
    std::filesystem::remove_all(folder);
    if (!ok) {
        std::fprintf(stderr, "bench_flash: the update did not succeed; log:\n");
        for (const std::string& text : view.log) {
            std::fprintf(stderr, "  %s\n", text.c_str());
        }
        std::fprintf(stderr, "%s", simStats.c_str());
        return 1;
    }

    unsigned long long simIn = 0;
    unsigned long long simOut = 0;
    double simDelayMs = 0;
    const size_t at = simStats.find("bytes in ");
    if (at == std::string::npos ||
        std::sscanf(simStats.c_str() + at, "bytes in %llu, bytes out %llu, added delay %lf ms",
                    &simIn, &simOut, &simDelayMs) != 3) {
        std::fprintf(stderr, "bench_flash: no statistics from velkor-sim: %s\n", simStats.c_str());
        return 1;
    }

    const uint32_t baud = options.udp ? 0 : options.baud;
    const Mark& a = *view.erased;
    const Mark& b = *view.programmed;
    const uint64_t batches = b.programFrames - a.programFrames;
    const double phaseMs = Ms(a.time, b.time);
    const double phaseWireMs = WireMs((b.bytesOut - a.bytesOut) + (b.bytesIn - a.bytesIn), baud);
    const double wholeMs = Ms(start.time, end.time);
    const double turns = static_cast<double>(b.turnarounds - a.turnarounds);
    const double wholeWireMs = WireMs(simIn + simOut, baud);
    std::printf(
        "transport=%s device=%s baud=%u kib=%u record_bytes=%d batches=%llu "
        "phase_ms=%.1f phase_wire_ms=%.1f phase_ratio=%.4f per_batch_ms=%.4f "
        "phase_cpu_ms=%.1f phase_worker_cpu_ms=%.1f cpu_per_batch_us=%.2f "
        "round_trip_us=%.1f turnaround_us=%.1f wire_per_batch_us=%.1f "
        "whole_ms=%.1f whole_wire_ms=%.1f whole_ratio=%.4f whole_cpu_ms=%.1f "
        "connect_ms=%.1f erase_ms=%.1f verify_ms=%.1f run_wait_ms=%.1f "
        "host_out=%llu host_in=%llu sim_in=%llu sim_out=%llu sim_delay_ms=%.1f "
        "turnaround_dist_us=%s line_turnaround_dist_us=%s line_turnarounds=%zu\n",
        options.udp ? "udp" : "pty", options.inProcess ? "in-process" : "velkor-sim", baud,
        options.kib, options.recordBytes, static_cast<unsigned long long>(batches), phaseMs,
        phaseWireMs, phaseWireMs > 0 ? phaseMs / phaseWireMs : 0.0,
        batches > 0 ? phaseMs / static_cast<double>(batches) : 0.0, b.cpuMs - a.cpuMs,
        b.workerCpuMs - a.workerCpuMs,
        batches > 0 ? (b.cpuMs - a.cpuMs) * 1000.0 / static_cast<double>(batches) : 0.0,
        turns > 0 ? static_cast<double>(b.roundTripNs - a.roundTripNs) / 1000.0 / turns : 0.0,
        turns > 0 ? static_cast<double>(b.turnaroundNs - a.turnaroundNs) / 1000.0 / turns : 0.0,
        batches > 0 ? phaseWireMs * 1000.0 / static_cast<double>(batches) : 0.0, wholeMs,
        wholeWireMs, wholeWireMs > 0 ? wholeMs / wholeWireMs : 0.0, end.cpuMs - start.cpuMs,
        Ms(start.time, view.connected.time), Ms(view.connected.time, a.time),
        Ms(b.time, view.verified->time), Ms(view.verified->time, end.time),
        static_cast<unsigned long long>(end.bytesOut), static_cast<unsigned long long>(end.bytesIn),
        simIn, simOut, simDelayMs, Distribution(line.turnaroundsUs).c_str(),
        Distribution(lineTurnaroundsUs).c_str(), lineTurnaroundsUs.size());
    return 0;
}
