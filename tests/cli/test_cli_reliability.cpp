// What once got through: late acknowledgements, skips without evidence, contradictory files,
// blocked output, cut-off slow devices, signals that ended the process at once, one device named
// twice, and the smaller faults. Each is run end to end against velkor-sim.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <termios.h>

#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>

#include "tests/cli/cli_fixture.h"
#include "tests/support/as_nobody.h"
#include "tests/support/hex_builder.h"

namespace {

void WriteText(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// A number in the simulated device's --stats line, after `label` ("records 12").
long long StatsFigure(const std::string& stats, const std::string& label) {
    const size_t at = stats.find(label + " ");
    return at == std::string::npos ? -1 : std::stoll(stats.substr(at + label.size() + 1));
}

// Sixteen data records for the program flash, then boot-flash records in a batch of their own,
// then more program data: the boot records go out in the third programming request.
std::string FileWithBootBatch(int bootRecords) {
    std::string text = LinearAddressLine(0x1D00);
    for (int r = 0; r < 21; ++r) {
        text += HexRecordLine(0, static_cast<uint16_t>(r * 16),
                              std::vector<uint8_t>(16, static_cast<uint8_t>(r + 1)));
    }
    text += LinearAddressLine(0x1FC0);
    for (int r = 0; r < bootRecords; ++r) {
        text += HexRecordLine(0, static_cast<uint16_t>(r * 16),
                              std::vector<uint8_t>(16, static_cast<uint8_t>(0xB0 + r)));
    }
    text += LinearAddressLine(0x1D00);
    for (int r = 21; r < 30; ++r) {
        text += HexRecordLine(0, static_cast<uint16_t>(r * 16),
                              std::vector<uint8_t>(16, static_cast<uint8_t>(r + 1)));
    }
    return text + EofLine();
}

// The reply to the second batch's first copy is held back past its time-out, so the batch is
// sent again and answered; the third batch (the boot-flash records) is lost on its way. The
// held reply then arrives while the third batch waits for its answer: it must not count as
// one. Frames as the device counts them: 1 version, 2 erase, 3 batch 1, 4 batch 2, 5 batch 2
// again, 6 batch 3 (lost).
TEST_F(CliTest, LateReplyNeverAcknowledgesALostBatch) {
    const int bootRecords = 6;
    const std::string file = In("boot.hex");
    WriteText(file, FileWithBootBatch(bootRecords));
    for (Via via : {Via::Pty, Via::Udp}) {
        SCOPED_TRACE(via == Via::Pty ? "pty" : "udp");
        CChild sim;
        const std::vector<std::string> device =
            StartSim(sim, via, "late", {"--hold-reply", "4:800", "--lose-request", "6", "--stats"});
        ASSERT_FALSE(device.empty());
        const RunResult run = Velkor(Join({"flash", file}, device));
        EXPECT_EQ(StopSim(sim), 0);
        const std::string stats = ReadFile(In("late.sim-err"));
        EXPECT_EQ(run.code, 0) << run.err;
        EXPECT_TRUE(Contains(stats, "requests dropped 1")) << stats;
        // Every boot-flash byte reached the device (the program flash is compared below).
        EXPECT_EQ(StatsFigure(stats, "bytes outside program flash"), bootRecords * 16) << stats;
        const auto expected = reference::ExpectedFlash(ReadFile(file));
        ASSERT_TRUE(expected.has_value());
        const std::string flash = ReadFile(In("late.flash"));
        ASSERT_EQ(flash.size(), expected->size());
        EXPECT_TRUE(std::equal(flash.begin(), flash.end(),
                               reinterpret_cast<const char*>(expected->data())));
    }
}

}  // namespace

// --if-different skips only when a full update would leave the device exactly as it is. Each
// case flashes `held` first, then asks for `wanted` with --if-different: it must be programmed.
TEST_F(CliTest, IfDifferentProgramsWhatItCannotProveIsThere) {
    const std::string program = [] {
        std::string text = LinearAddressLine(0x1D00);
        for (int r = 0; r < 8; ++r) {
            text += HexRecordLine(0, static_cast<uint16_t>(r * 16),
                                  std::vector<uint8_t>(16, static_cast<uint8_t>(0x40 + r)));
        }
        return text;
    }();
    auto withBoot = [&](uint8_t value) {
        return program + LinearAddressLine(0x1FC0) +
               HexRecordLine(0, 0x0000, std::vector<uint8_t>(16, value)) + EofLine();
    };
    auto withOutside = [&](uint8_t value) {
        return program + LinearAddressLine(0x1D50) +
               HexRecordLine(0, 0x0000, std::vector<uint8_t>(16, value)) + EofLine();
    };
    // The device holds the file and older code after it, which a full update would erase.
    const std::string staleTail = program + LinearAddressLine(0x1D04) +
                                  HexRecordLine(0, 0x0000, std::vector<uint8_t>(16, 0x77)) +
                                  EofLine();
    struct Case {
        const char* name;
        std::string held;
        std::string wanted;
        std::string says;
    };
    const Case cases[] = {
        {"boot flash differs", withBoot(0x11), withBoot(0x22),
         "Not compared: the file has boot-flash data the device cannot compare; programming "
         "the file"},
        {"outside the program flash", withOutside(0x11), withOutside(0x22),
         "Not compared: the file has data outside the program flash"},
        {"stale tail", staleTail, program + EofLine(),
         "The device holds other firmware: programming the file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteText(In("held.hex"), c.held);
        WriteText(In("wanted.hex"), c.wanted);
        CChild sim;
        const std::vector<std::string> device = StartSim(sim, Via::Udp, "dev", {"--stats"});
        ASSERT_FALSE(device.empty());
        const RunResult first = Velkor(Join({"flash", In("held.hex")}, device));
        ASSERT_EQ(first.code, 0) << first.err;
        const RunResult second =
            Velkor(Join({"flash", In("wanted.hex"), "--if-different", "--json"}, device));
        StopSim(sim);
        EXPECT_EQ(second.code, 0) << second.err;
        EXPECT_EQ(nlohmann::json::parse(second.out, nullptr, false)["outcome"], "success");
        EXPECT_TRUE(Contains(second.err, c.says)) << second.err;
        EXPECT_TRUE(Contains(ReadFile(In("dev.sim-err")), "erases 2,"));
        const auto expected = reference::ExpectedFlash(c.wanted);
        ASSERT_TRUE(expected.has_value());
        const std::string flash = ReadFile(In("dev.flash"));
        ASSERT_EQ(flash.size(), expected->size());
        EXPECT_TRUE(std::equal(flash.begin(), flash.end(),
                               reinterpret_cast<const char*>(expected->data())));
    }
}

// A reader that stops reading (velkor ... 2>&1 | sleep 300) never holds the update past its time
// limit, and SIGTERM still ends it: the trace and the log wait in a bounded queue, not in the
// worker or the main loop.
TEST_F(CliTest, StalledOutputReaderNeverHoldsTheUpdate) {
    WriteText(In("big.hex"), MakeHexFile(4000, 32));
    struct Case {
        const char* name;
        std::vector<std::string> options;
        int signalAfterMs;  // 0: none
    };
    const Case cases[] = {
        {"time limit", {"--timeout", "4"}, 0},
        {"SIGTERM", {}, 3000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CChild sim;
        const std::vector<std::string> device = StartSim(sim, Via::Udp, "dev", {"--delay", "30"});
        ASSERT_FALSE(device.empty());
        CChild velkor;
        // stdout into a pipe this test never reads, stderr into the same pipe.
        ASSERT_TRUE(
            velkor.Start(Join(Join({VELKOR, "flash", In("big.hex"), "-v"}, device), c.options), "",
                         "/proc/self/fd/1"));
        const auto start = std::chrono::steady_clock::now();
        if (c.signalAfterMs > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(c.signalAfterMs));
            ASSERT_TRUE(velkor.Running());
            velkor.Signal(SIGTERM);
        }
        const int code = velkor.Wait(20000);
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        StopSim(sim);
        ASSERT_NE(code, -1) << "velkor did not end within 20 s";
        if (c.signalAfterMs > 0) {
            EXPECT_EQ(velkor.TermSignal(), SIGTERM);
        } else {
            EXPECT_EQ(code, 5);  // the time limit
        }
        EXPECT_LT(seconds, 12.0);
    }
}

// SIGHUP (a closed terminal, a dropped ssh session) and SIGQUIT stop as SIGTERM does: the link
// stopped, the port's line settings given back, the state said, the process ending by the signal.
TEST_F(CliTest, HangupAndQuitStopCleanlyAndEndByTheSignal) {
    const rlimit noCore{0, 0};
    setrlimit(RLIMIT_CORE, &noCore);  // SIGQUIT's default action would leave a core file
    for (int signal : {SIGHUP, SIGQUIT}) {
        SCOPED_TRACE(strsignal(signal));
        CChild sim;
        const std::vector<std::string> device =
            StartSim(sim, Via::Pty, "dev", {"--delay", "100", "--trace"});
        ASSERT_FALSE(device.empty());
        termios before{};
        const int slave = open(device[1].c_str(), O_RDWR | O_NOCTTY);
        ASSERT_GE(slave, 0);
        ASSERT_EQ(tcgetattr(slave, &before), 0);

        CChild velkor;
        // --force: this test holds the port itself (to read its settings afterwards), which
        // velkor would otherwise refuse.
        ASSERT_TRUE(velkor.Start(Join({VELKOR, "flash", SAMPLE, "--force"}, device),
                                 In("flash.out"), In("flash.err")));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!Contains(ReadFile(In("flash.out")), "Programming...") &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        velkor.Signal(signal);
        velkor.Wait(RUN_LIMIT_MS);
        EXPECT_EQ(velkor.TermSignal(), signal) << ReadFile(In("flash.err"));
        EXPECT_TRUE(Contains(ReadFile(In("flash.err")),
                             "Interrupted: the device is in its bootloader with its flash partly "
                             "programmed"))
            << ReadFile(In("flash.err"));
        termios after{};
        ASSERT_EQ(tcgetattr(slave, &after), 0);
        close(slave);
        EXPECT_EQ(after.c_cflag, before.c_cflag);
        EXPECT_EQ(after.c_lflag, before.c_lflag);
        EXPECT_EQ(cfgetospeed(&after), cfgetospeed(&before));
        StopSim(sim);
        EXPECT_FALSE(Contains(ReadFile(In("dev.sim-err")), "01 05 A5 50 04"))
            << "a run request went out";
    }
}

// One device under two names is one device: two processes would erase and program over each
// other. Refused before anything is sent.
TEST_F(CliTest, OneDeviceNamedTwiceIsRefusedAfterResolving) {
    CChild sim;
    const std::vector<std::string> udp = StartSim(sim, Via::Udp, "dev", {"--stats"});
    ASSERT_FALSE(udp.empty());
    const std::string port = udp[1].substr(udp[1].find(':') + 1);
    const RunResult twice =
        Velkor({"flash", SAMPLE, "--udp", "127.0.0.1:" + port, "--udp", "localhost:" + port});
    EXPECT_EQ(twice.code, 1) << twice.err;
    EXPECT_TRUE(Contains(
        twice.err, "--udp localhost:" + port + " names the same device as --udp 127.0.0.1:" + port))
        << twice.err;
    StopSim(sim);
    EXPECT_TRUE(Contains(ReadFile(In("dev.sim-err")), "frames 0,"));

    CChild pty;
    const std::vector<std::string> serial = StartSim(pty, Via::Pty, "pty");
    ASSERT_FALSE(serial.empty());
    const std::string link = In("by-id-link");
    ASSERT_EQ(symlink(serial[1].c_str(), link.c_str()), 0);
    const RunResult linked = Velkor({"info", "--port", serial[1], "--port", link});
    EXPECT_EQ(linked.code, 1) << linked.err;
    EXPECT_TRUE(Contains(linked.err, "names the same device as --port " + serial[1])) << linked.err;
    StopSim(pty);
}

// --json with several devices is one JSON document: each device's report, then the summary.
TEST_F(CliTest, JsonWithSeveralDevicesIsOneDocument) {
    CChild sims[2];
    std::vector<std::string> arguments = {"flash", SAMPLE, "--json"};
    for (int i = 0; i < 2; ++i) {
        const std::vector<std::string> device =
            StartSim(sims[i], Via::Udp, "dev" + std::to_string(i));
        ASSERT_FALSE(device.empty());
        arguments = Join(arguments, device);
    }
    const RunResult run = Velkor(arguments);
    EXPECT_EQ(run.code, 0) << run.err;
    const nlohmann::json document = nlohmann::json::parse(run.out, nullptr, false);
    ASSERT_TRUE(document.is_object()) << run.out;
    ASSERT_EQ(document["results"].size(), 2u) << run.out;
    for (const nlohmann::json& result : document["results"]) {
        EXPECT_EQ(result["outcome"], "success");
        EXPECT_EQ(result["crc"], SAMPLE_CRC);
    }
    EXPECT_EQ(document["summary"]["outcome"], "success");
    EXPECT_EQ(document["summary"]["exit_code"], 0);
    for (CChild& sim : sims) {
        StopSim(sim);
    }
}

// Two records for one address with other data: refused before the first request, both lines
// named.
TEST_F(CliTest, ContradictoryFileIsRefusedBeforeTheDeviceIsTouched) {
    WriteText(In("twice.hex"),
              LinearAddressLine(0x1D00) + HexRecordLine(0, 0x0000, std::vector<uint8_t>(16, 0x11)) +
                  HexRecordLine(0, 0x0100, std::vector<uint8_t>(16, 0x22)) +
                  HexRecordLine(0, 0x0008, std::vector<uint8_t>(4, 0x33)) + EofLine());
    CChild sim;
    const std::vector<std::string> device = StartSim(sim, Via::Udp, "dev", {"--stats"});
    ASSERT_FALSE(device.empty());
    const RunResult run = Velkor(Join({"flash", In("twice.hex")}, device));
    StopSim(sim);
    EXPECT_EQ(run.code, 2) << run.err;
    EXPECT_TRUE(Contains(run.err, "line 4 writes 0x9D000008 with other data than line 2 wrote"))
        << run.err;
    EXPECT_TRUE(Contains(ReadFile(In("dev.sim-err")), "bytes in 0,"));
}

// The smaller faults: one formatting of the version (unsigned) in the log and the report, and
// control bytes of a name escaped in human messages as they are in JSON.
TEST_F(CliTest, VersionIsUnsignedAndNamesCannotSteerTheTerminal) {
    CChild sim;
    const std::vector<std::string> device =
        StartSim(sim, Via::Udp, "dev", {"--bootloader-version", "255.128"});
    ASSERT_FALSE(device.empty());
    const RunResult info = Velkor(Join({"info", "--json"}, device));
    StopSim(sim);
    EXPECT_EQ(info.code, 0) << info.err;
    EXPECT_TRUE(Contains(info.err, "Bootloader Firmware Version: 255.128")) << info.err;
    EXPECT_EQ(nlohmann::json::parse(info.out, nullptr, false)["version"], "255.128");

    const std::string hostile = In("fw\x1b]0;owned\x07\x1b[2J.hex");
    const RunResult refused = Velkor({"flash", hostile, "--udp", "127.0.0.1:9"});
    EXPECT_EQ(refused.code, 2) << refused.err;
    EXPECT_EQ(refused.err.find('\x1b'), std::string::npos) << refused.err;
    EXPECT_EQ(refused.err.find('\x07'), std::string::npos) << refused.err;
    EXPECT_TRUE(Contains(refused.err, "fw\\x1B]0;owned\\x07\\x1B[2J.hex")) << refused.err;
}

// --wait keeps waiting while the node is there but not yet open to this user, as when udev
// has not given it its group and mode yet.
TEST_F(CliTest, WaitGoesOnUntilTheNodeMayBeOpened) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to run velkor as an unprivileged user";
    }
    CChild sim;
    const std::vector<std::string> device = StartSim(sim, Via::Pty, "dev");
    ASSERT_FALSE(device.empty());
    ASSERT_EQ(chmod(device[1].c_str(), 0600), 0);
    ASSERT_EQ(chmod(m_folder.c_str(), 0777), 0);
    std::thread udev([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        chmod(device[1].c_str(), 0666);
    });
    const std::string output = RunAsNobody([&] {
        CChild velkor;
        if (!velkor.Start({VELKOR, "info", "--port", device[1], "--wait", "20"}, In("wait.out"),
                          In("wait.err"))) {
            return std::string("velkor did not start");
        }
        return "exit " + std::to_string(velkor.Wait(RUN_LIMIT_MS));
    });
    udev.join();
    StopSim(sim);
    EXPECT_EQ(output, "exit 0") << ReadFile(In("wait.err"));
    EXPECT_TRUE(Contains(ReadFile(In("wait.out")), "Bootloader Firmware Version: 1.0"))
        << ReadFile(In("wait.err"));
}
