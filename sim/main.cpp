// velkor-sim: a simulated QZ417 device on a pseudo-terminal or a UDP port, for trying the
// firmware manager without hardware and for the end-to-end tests.

#include <pthread.h>
#include <signal.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "sim/sim_device.h"
#include "sim/sim_pty_transport.h"
#include "sim/sim_udp_transport.h"

#ifndef VELKOR_VERSION
// Fallback for a build that does not define the version itself.
#define VELKOR_VERSION "0.0.0"
#endif

namespace {

// "MAJOR.MINOR", each 0 to 255.
bool ParseBootloaderVersion(const std::string& text, uint8_t& major, uint8_t& minor) {
    unsigned high = 0;
    unsigned low = 0;
    // `tail` catches trailing text: "1.0" fills two fields and passes, "1.0x" fills three and "1"
    // only one, so both are refused. The range check comes before the narrowing casts, which would
    // turn 256 into 0.
    char tail = 0;
    if (std::sscanf(text.c_str(), "%u.%u%c", &high, &low, &tail) != 2 || high > 255 || low > 255) {
        return false;
    }
    major = static_cast<uint8_t>(high);
    minor = static_cast<uint8_t>(low);
    return true;
}

// The device calls this through its trace sink with its lock held, so lines come one at a time and
// nothing here may call back into the device. The line is built whole and written with a single
// call, so that other output to stderr does not land in its middle.
void PrintTrace(std::chrono::steady_clock::time_point start, bool inbound, const uint8_t* bytes,
                size_t count) {
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::string line;
    // The header needs 17 characters plus the digits of `count` while the seconds fit their ten
    // columns, that is up to 999.999999. snprintf cuts a longer text instead of overrunning the
    // buffer.
    char piece[32];
    std::snprintf(piece, sizeof(piece), "[%10.6f] %s %zu:", seconds, inbound ? "rx" : "tx", count);
    line += piece;
    for (size_t i = 0; i < count; ++i) {
        std::snprintf(piece, sizeof(piece), " %02X", bytes[i]);
        line += piece;
    }
    line += '\n';
    std::fputs(line.c_str(), stderr);
}

bool DumpFlash(const CSimDevice& device, const std::string& path) {
    const std::vector<uint8_t> flash = device.FlashSnapshot();
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        // Saved at once, because the calls that follow may change errno.
        const int error = errno;
        std::fprintf(stderr, "velkor-sim: cannot write %s: %s\n", path.c_str(),
                     std::strerror(error));
        return false;
    }
    // Output is buffered, so a full disk may show only when fclose flushes; both results must be
    // good. The error of the write is kept apart because fclose can overwrite errno.
    const size_t written = std::fwrite(flash.data(), 1, flash.size(), file);
    const int writeError = errno;
    const bool closed = std::fclose(file) == 0;
    if (written != flash.size() || !closed) {
        std::fprintf(stderr, "velkor-sim: cannot write %s: %s\n", path.c_str(),
                     std::strerror(written != flash.size() ? writeError : errno));
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"velkor-sim: a simulated QZ417 device for the firmware manager"};
    app.set_version_flag("--version", std::string("velkor-sim ") + VELKOR_VERSION);

    bool usePty = false;
    std::string udpPortText;
    std::string bootloaderVersion = "1.0";
    SimConfig config;
    // The fault options below write straight into `config` through this reference, so the device
    // is constructed only after parsing and checking are finished.
    SimFaults& faults = config.faults;
    bool trace = false;
    bool stats = false;
    std::string dumpPath;

    auto* ptyOption =
        app.add_flag("--pty", usePty, "Serve on a new pseudo-terminal; its path is the first line");
    // The port is optional, so a bare --udp leaves udpPortText empty, and the option's count tells
    // whether it was given at all. The text is parsed by hand further down.
    auto* udpOption = app.add_option("--udp", udpPortText,
                                     "Serve on UDP 127.0.0.1:PORT (0 or none: a free port), the "
                                     "port being the first line")
                          ->expected(0, 1)
                          ->type_name("PORT");
    // Giving both options is a parse error, so past the parsing a run without --pty is a UDP run.
    ptyOption->excludes(udpOption);
    app.add_option("--bootloader-version", bootloaderVersion,
                   "Version the bootloader reports, MAJOR.MINOR")
        ->capture_default_str()
        ->type_name("MAJOR.MINOR");
    app.add_flag("--start-in-bootloader", config.startInBootloader,
                 "Start in the bootloader instead of waiting for the wake string");
    // A callback, because this flag clears a setting where a plain flag would set it.
    app.add_flag(
        "--no-checksum-check", [&config](int64_t) { config.checkRecordChecksums = false; },
        "Write hex records even when their checksum is wrong");
    // A fault that strikes each frame with probability P.
    auto addProbability = [&app](const char* name, double& value, const char* description) {
        app.add_option(name, value, description)->check(CLI::Range(0.0, 1.0))->type_name("P");
    };
    app.add_flag("--silent", faults.silent, "Never answer");
    app.add_option("--delay", faults.replyDelayMs, "Hold every reply back MS milliseconds")
        ->type_name("MS");
    app.add_option("--drop-every", faults.dropEvery, "Drop every Nth reply")->type_name("N");
    addProbability("--drop-rate", faults.dropRate, "Drop a reply with probability P");
    addProbability("--corrupt-rate", faults.corruptRate,
                   "Corrupt a reply (its CRC fails) with probability P");
    addProbability("--duplicate-rate", faults.duplicateRate,
                   "Send a reply twice with probability P");
    addProbability("--drop-request-rate", faults.requestDropRate,
                   "Lose a request on its way in with probability P");
    app.add_option("--drop-request-every", faults.requestDropEvery,
                   "Lose every Nth request on its way in")
        ->type_name("N");
    addProbability("--corrupt-request-rate", faults.requestCorruptRate,
                   "Receive a request damaged (its CRC fails, it is ignored) with probability P");
    app.add_option("--noise", faults.noiseBytes, "Send N noise bytes before every reply")
        ->type_name("N");
    app.add_flag("--wrong-crc", faults.wrongVerifyCrc, "Answer verification with a wrong CRC");
    app.add_flag("--bare-verify", faults.bareVerifyReply,
                 "Answer verification with its code alone, without the CRC bytes");
    app.add_option("--disappear-after", faults.disappearAfterFrames,
                   "Stop answering and close the port after N frames")
        ->type_name("N");
    app.add_option("--seed", faults.seed, "Seed of the random faults")
        ->capture_default_str()
        ->type_name("S");
    // Kept as text because one argument carries two numbers; it is split after parsing.
    std::string holdReply;
    app.add_option("--hold-reply", holdReply,
                   "Hold the Nth reply (1 for the first) back MS milliseconds; the replies made "
                   "after it overtake it")
        ->type_name("N:MS");
    app.add_option("--lose-request", faults.loseRequest,
                   "Lose the Nth request frame (1 for the first) on its way in")
        ->type_name("N");
    app.add_option("--erase-ms", faults.eraseMs, "An erase takes MS milliseconds")->type_name("MS");
    app.add_option("--baud", faults.baud,
                   "Pace replies as a serial line at RATE baud (10 bits per byte)")
        ->type_name("RATE");
    app.add_flag("--trace", trace, "Print every chunk received and reply sent to stderr, in hex");
    app.add_option("--dump-flash", dumpPath,
                   "At the end, write the 5 MiB program flash (from 0x1D000000) to FILE")
        ->type_name("FILE");
    app.add_flag("--stats", stats,
                 "At the end, print bytes in and out, the added delay, what was received, the "
                 "faults done and the run requests (those on a partly programmed flash apart)");

    // This macro returns from main by itself after --help, --version or a bad option, so the code
    // below sees only a good parse.
    CLI11_PARSE(app, argc, argv);

    // Exit code 2 stands for a wrong command line, 1 for a failure while starting or while writing
    // the dump.
    if (!usePty && udpOption->count() == 0) {
        std::fprintf(stderr, "velkor-sim: choose --pty or --udp (see --help)\n");
        return 2;
    }
    if (!ParseBootloaderVersion(bootloaderVersion, config.versionMajor, config.versionMinor)) {
        std::fprintf(stderr, "velkor-sim: --bootloader-version wants MAJOR.MINOR (0-255), not %s\n",
                     bootloaderVersion.c_str());
        return 2;
    }
    if (!holdReply.empty()) {
        unsigned number = 0;
        unsigned ms = 0;
        char tail = 0;
        // "3:500" holds the third reply back 500 ms, while "3:500ms" fails on the trailing text.
        // Number 0 is refused because the device reads a holdReply of 0 as no held reply.
        if (std::sscanf(holdReply.c_str(), "%u:%u%c", &number, &ms, &tail) != 2 || number == 0) {
            std::fprintf(stderr, "velkor-sim: --hold-reply wants N:MS (N from 1), not %s\n",
                         holdReply.c_str());
            return 2;
        }
        faults.holdReply = number;
        faults.holdReplyMs = ms;
    }
    // Stays 0 when no port was given, which asks for a free one; the port actually used is printed
    // after the start.
    unsigned long udpPort = 0;
    if (!udpPortText.empty()) {
        char* end = nullptr;
        udpPort = std::strtoul(udpPortText.c_str(), &end, 10);
        // `end` must have reached the end of the text, which refuses "80x" and "abc". The upper
        // limit guards the later cast to 16 bits, where 65536 would become 0.
        if (*end != '\0' || udpPort > 65535) {
            std::fprintf(stderr, "velkor-sim: --udp wants a port 0-65535, not %s\n",
                         udpPortText.c_str());
            return 2;
        }
    }
    // The log keeps a copy of each handled frame, so it would grow for as long as the simulator
    // runs, and nothing here reads it.
    config.keepRequestLog = false;

    // The serving thread inherits this mask, so only the main thread takes the signals.
    sigset_t endSignals;
    sigemptyset(&endSignals);
    sigaddset(&endSignals, SIGINT);
    sigaddset(&endSignals, SIGTERM);
    // Has to come before a transport starts its thread. A blocked signal stays pending, so one
    // that arrives before the sigwait below is not lost.
    pthread_sigmask(SIG_BLOCK, &endSignals, nullptr);

    // Declared before the transports, which are built on it, so that it is destroyed after them.
    CSimDevice device(config);
    const auto start = std::chrono::steady_clock::now();
    if (trace) {
        // Set before a transport starts, so that the first chunk is traced too. `start` is
        // captured by value and gives the trace its zero time.
        device.SetTraceSink([start](bool inbound, const uint8_t* bytes, size_t count) {
            PrintTrace(start, inbound, bytes, count);
        });
    }

    std::unique_ptr<CSimPtyTransport> pty;
    std::unique_ptr<CSimUdpTransport> udp;
    std::string error;
    if (usePty) {
        pty = std::make_unique<CSimPtyTransport>(device);
        if (!pty->Start(error)) {
            std::fprintf(stderr, "velkor-sim: %s\n", error.c_str());
            return 1;
        }
        std::printf("%s\n", pty->SlavePath().c_str());
    } else {
        udp = std::make_unique<CSimUdpTransport>(device);
        if (!udp->Start(static_cast<uint16_t>(udpPort), error)) {
            std::fprintf(stderr, "velkor-sim: %s\n", error.c_str());
            return 1;
        }
        std::printf("%u\n", static_cast<unsigned>(udp->Port()));
    }
    // Into a pipe stdout is fully buffered, so without this flush a program waiting for the first
    // line would wait until the simulator ends.
    std::fflush(stdout);

    int received = 0;
    // The main thread stays here while the transport serves. sigwait returns nonzero only on an
    // error, and then the wait is repeated.
    while (sigwait(&endSignals, &received) != 0) {
    }

    // The transport stops first, so that no more traffic comes in; Shutdown then releases a thread
    // still waiting in TakeReply. Flash and counters are read after that, so that they show the
    // final state.
    if (pty) {
        pty->Stop();
    }
    if (udp) {
        udp->Stop();
    }
    device.Shutdown();
    device.SetTraceSink(nullptr);

    int exitCode = 0;
    // A failed dump sets the exit code but does not keep the statistics from being printed.
    if (!dumpPath.empty() && !DumpFlash(device, dumpPath)) {
        exitCode = 1;
    }
    if (stats) {
        // A copy taken under the device's lock, so the printed numbers belong together. The casts
        // below match %llu on platforms where the 64-bit type is a different one, and the delay is
        // turned from microseconds into milliseconds: 1500 prints as 1.500.
        const SimCounters counters = device.Counters();
        std::fprintf(stderr,
                     "velkor-sim: bytes in %llu, bytes out %llu, added delay %.3f ms, frames %llu, "
                     "erases %llu, framed wakes %llu, records %llu, replies dropped %llu, "
                     "replies corrupted %llu, requests dropped %llu, requests corrupted %llu, "
                     "runs %llu, runs on a partly programmed flash %llu, "
                     "bytes outside program flash %llu\n",
                     static_cast<unsigned long long>(counters.bytesIn),
                     static_cast<unsigned long long>(counters.bytesOut),
                     static_cast<double>(counters.addedDelayUs) / 1000.0,
                     static_cast<unsigned long long>(counters.frames),
                     static_cast<unsigned long long>(counters.erases),
                     static_cast<unsigned long long>(counters.framedWakes),
                     static_cast<unsigned long long>(counters.program.records),
                     static_cast<unsigned long long>(counters.repliesDropped),
                     static_cast<unsigned long long>(counters.repliesCorrupted),
                     static_cast<unsigned long long>(counters.requestsDropped),
                     static_cast<unsigned long long>(counters.requestsCorrupted),
                     static_cast<unsigned long long>(counters.runs),
                     static_cast<unsigned long long>(counters.runsOnPartialFlash),
                     static_cast<unsigned long long>(counters.program.bytesOutsideFlash));
    }
    return exitCode;
}
