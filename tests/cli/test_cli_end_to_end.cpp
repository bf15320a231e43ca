// The command line end to end: each command over a pseudo-terminal and over UDP, the JSON
// report, failures and their exit codes, parallel runs and a clean interrupt.
#include <nlohmann/json.hpp>

#include "tests/cli/cli_fixture.h"

namespace {

// The parameter picks the link, so each TEST_P below runs once over a pseudo-terminal and once
// over UDP.
class CliOverTransport : public CliTest, public ::testing::WithParamInterface<Via> {};

TEST_P(CliOverTransport, FlashWritesTheFileIntoTheDeviceWithTheWindowsLog) {
    CChild sim;
    const std::vector<std::string> device = StartSim(sim, GetParam(), "dev");
    ASSERT_FALSE(device.empty()) << "velkor-sim did not start";

    // StartSim returned the option and address that reach this simulator, such as --port and a
    // path, and Join puts them after the command.
    const RunResult run = Velkor(Join({"flash", SAMPLE}, device));
    ASSERT_EQ(run.code, 0) << run.out << run.err;
    EXPECT_TRUE(InOrder(Lines(run.out), SUCCESSFUL_FLASH)) << run.out;
    // Not a terminal: progress comes as whole lines, never as a line redrawn in place.
    EXPECT_FALSE(Contains(run.err, "\r") || Contains(run.err, "\033[K")) << run.err;

    // The simulator has to end first, because it writes its flash dump on the way out and the next
    // check reads that file.
    ASSERT_EQ(StopSim(sim), 0);
    ExpectFlashHoldsSample("dev");
}

// One device taken through the commands in turn; each step's exit code and telling line.
TEST_P(CliOverTransport, EachCommandDoesItsPartOfTheSequence) {
    CChild sim;
    const std::vector<std::string> device =
        StartSim(sim, GetParam(), "dev", {"--bootloader-version", "2.7"});
    ASSERT_FALSE(device.empty()) << "velkor-sim did not start";

    // An empty mustNotSay means that nothing is forbidden for the step.
    struct Step {
        std::vector<std::string> command;
        int code;
        std::string mustSay;
        std::string mustNotSay;
    };
    // The order matters, since one simulator process serves all the steps and keeps its flash
    // between them. The first verify must give 3 because the sample is not in the device yet;
    // after the flash step the same command must give 0.
    const Step steps[] = {
        {{"info"}, 0, "Bootloader Firmware Version: 2.7", ""},
        {{"info", "--stay"}, 0, "Device disconnected", "Running application"},
        {{"verify", SAMPLE}, 3, "Verification failed", "Running application"},
        {{"flash", SAMPLE, "--no-run"}, 0, "Verification successfull", "Running application"},
        {{"verify", SAMPLE}, 0, "Verification successfull", ""},
        {{"run"}, 0, "Running application", ""},
    };
    for (const Step& step : steps) {
        const RunResult run = Velkor(Join(step.command, device));
        // Names the step in failure messages by its command and last argument, for example "info
        // --stay".
        const std::string what =
            step.command[0] + (step.command.size() > 1 ? " " + step.command.back() : "");
        // EXPECT rather than ASSERT, so a failed step does not hide the results of the later ones.
        EXPECT_EQ(run.code, step.code) << what << "\n" << run.out << run.err;
        EXPECT_TRUE(Contains(run.out, step.mustSay)) << what << "\n" << run.out;
        if (!step.mustNotSay.empty()) {
            EXPECT_FALSE(Contains(run.out, step.mustNotSay)) << what << "\n" << run.out;
        }
    }
    ASSERT_EQ(StopSim(sim), 0);
    // Also shows that the verify and run steps after the flash left the programmed contents as
    // they were.
    ExpectFlashHoldsSample("dev");
}

TEST_P(CliOverTransport, JsonReportCarriesTheOutcomeAndTheRange) {
    CChild sim;
    const std::vector<std::string> device = StartSim(sim, GetParam(), "dev");
    ASSERT_FALSE(device.empty()) << "velkor-sim did not start";

    const RunResult run = Velkor(Join({"flash", SAMPLE, "--json"}, device));
    ASSERT_EQ(run.code, 0) << run.out << run.err;
    // stdout is the object alone, so that it can be piped into a parser.
    const nlohmann::json report = nlohmann::json::parse(run.out, nullptr, false);
    // The last argument of parse turns exceptions off. Bad text then yields a discarded value, and
    // the test can print the output that caused it.
    ASSERT_FALSE(report.is_discarded()) << run.out;

    EXPECT_EQ(report["command"], "flash");
    EXPECT_EQ(report["outcome"], "success");
    EXPECT_EQ(report["exit_code"], 0);
    EXPECT_EQ(report["version"], "1.0");
    // The report carries plain JSON numbers, not hex text: 0x9D000000 appears as 2634022912, which
    // needs more than a signed 32-bit integer.
    EXPECT_EQ(report["start"], SAMPLE_START);
    EXPECT_EQ(report["length"], SAMPLE_LENGTH);
    // Both CRCs are held against the constant and not just against each other, so an error shared
    // by velkor and the simulator would still show.
    EXPECT_EQ(report["crc"], SAMPLE_CRC);
    EXPECT_EQ(report["device_crc"], SAMPLE_CRC);
    EXPECT_EQ(report["warnings"], nlohmann::json::array());
    EXPECT_GT(report["elapsed"].get<double>(), 0.0);
    EXPECT_TRUE(InOrder(report["log"].get<std::vector<std::string>>(), SUCCESSFUL_FLASH));
    StopSim(sim);
}

// The lambda gives each run a readable suffix, pty or udp, in place of an index.
INSTANTIATE_TEST_SUITE_P(Transports, CliOverTransport, ::testing::Values(Via::Pty, Via::Udp),
                         [](const ::testing::TestParamInfo<Via>& param) {
                             return std::string(param.param == Via::Pty ? "pty" : "udp");
                         });

TEST_F(CliTest, FailuresGiveTheirExitCodeAndSayWhy) {
    struct Case {
        // Also the base name of the simulator's files in the test folder, so it must differ from
        // row to row.
        const char* name;
        std::vector<std::string> simOptions;
        std::vector<std::string> command;  // the device options are appended
        int code;
        // An empty string is found in any text, so rows that leave this empty check nothing on
        // stdout.
        std::string logSays;  // on stdout, the console log
        std::string errSays;  // on stderr, the one line that says why
    };
    // The rows cover exit codes 2 to 5. Both silent rows use a device that does not answer: the
    // full wake takes 30 tries of 200 ms, about 6 s, and ends in 4, while a limit of 1 s cuts it
    // short and ends in 5. PORT stands for a number known only once the simulator runs.
    const Case cases[] = {
        {"missing_file",
         {"--start-in-bootloader"},
         {"flash", "/nonexistent/firmware.hex"},
         2,
         "",
         "velkor flash: /nonexistent/firmware.hex: cannot open it: No such file or directory "
         "(exit 2)"},
        {"wrong_crc",
         {"--wrong-crc"},
         {"flash", SAMPLE},
         3,
         "Verification failed",
         "velkor flash: Verification failed: device CRC 0xC7CA, file CRC 0x3835; the device "
         "stays in its bootloader (exit 3)"},
        {"silent_device",
         {"--silent"},
         {"flash", SAMPLE},
         4,
         "No Response from the device. Operation failed",
         "velkor flash: No response from the device to the version request (30 tries of 200 ms); "
         "check that the device is powered and that udp 127.0.0.1:PORT is its address; velkor "
         "doctor --udp 127.0.0.1:PORT checks the rest (exit 4)"},
        // The command's own time bound, shorter here than the wake's 30 tries.
        {"time_limit",
         {"--silent"},
         {"info", "--timeout", "1"},
         5,
         "",
         "velkor info: Time limit reached: the device had not answered yet; it may be waiting in "
         "its bootloader (exit 5)"},
    };
    for (const Case& c : cases) {
        CChild sim;
        const std::vector<std::string> device = StartSim(sim, Via::Udp, c.name, c.simOptions);
        ASSERT_FALSE(device.empty()) << c.name << ": velkor-sim did not start";
        const RunResult run = Velkor(Join(c.command, device));
        EXPECT_EQ(run.code, c.code) << c.name << "\n" << run.out << run.err;
        // The device's address in the sentence is the one this simulated device listens on.
        std::string says = c.errSays;
        for (size_t at; (at = says.find("127.0.0.1:PORT")) != std::string::npos;) {
            says.replace(at, std::string("127.0.0.1:PORT").size(), device[1]);
        }
        // Besides the progress lines of a run that programmed, the error line alone.
        std::string err;
        // rfind with position 0 tests for a prefix. Progress lines are left out because the
        // wrong_crc run programs the device before its verification fails.
        for (const std::string& line : Lines(run.err)) {
            if (line.rfind("Programming: ", 0) != 0) {
                err += line + "\n";
            }
        }
        // The whole remaining text is compared, so one extra line on stderr is a failure too.
        EXPECT_EQ(err, says + "\n") << c.name;
        EXPECT_TRUE(Contains(run.out, c.logSays)) << c.name << "\n" << run.out;
        EXPECT_EQ(StopSim(sim), 0) << c.name;
    }

    // Needs no simulator: the port cannot be opened, which shares exit code 2 with an unreadable
    // firmware file.
    const RunResult noPort = Velkor({"flash", SAMPLE, "--port", "/dev/velkor-no-such-port"});
    EXPECT_EQ(noPort.code, 2) << noPort.out << noPort.err;
    EXPECT_EQ(noPort.err,
              "velkor flash: Cannot open /dev/velkor-no-such-port: No such file or directory "
              "(exit 2)\n");
}

TEST_F(CliTest, UsageErrorsExitWithOne) {
    // Wrong arguments must give 1, distinct from the 2 of a file or port that fails to open. The
    // rows include a missing command, file or device, two links at once, and UDP ports outside 1
    // to 65535. The row without a device relies on SetUp having cleared the environment defaults.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"frobnicate"},
        {"flash", SAMPLE},
        {"flash", "--port", "/dev/null"},
        {"flash", SAMPLE, "--port", "/dev/null", "--udp", "127.0.0.1"},
        {"info", "--port", "/dev/null", "--baud", "12345"},
        {"info", "--hid", "nonsense"},
        {"info", "--udp", "127.0.0.1:0"},
        {"info", "--udp", "127.0.0.1:99999"},
        {"run", "--port", "/dev/null", "--no-such-option"},
        {"image"},
    };
    for (const auto& arguments : cases) {
        const RunResult run = Velkor(arguments);
        std::string line;
        for (const std::string& a : arguments) {
            line += a + " ";
        }
        EXPECT_EQ(run.code, 1) << line << "\n" << run.out << run.err;
        EXPECT_FALSE(run.err.empty()) << line;
    }
    EXPECT_EQ(Velkor({"--help"}).code, 0);
    EXPECT_EQ(Velkor({"--version"}).code, 0);
}

TEST_F(CliTest, ImageShowsTheVerificationRangeOffline) {
    // The text comes to 39 characters for the sample, well within the buffer.
    char expected[80];
    std::snprintf(expected, sizeof(expected), "start=0x%08X length=%u crc=0x%04X", SAMPLE_START,
                  SAMPLE_LENGTH, SAMPLE_CRC);
    const RunResult run = Velkor({"image", SAMPLE});
    EXPECT_EQ(run.code, 0) << run.err;
    // Equality instead of a search, so stdout must hold this single line and nothing more.
    EXPECT_EQ(run.out, std::string(expected) + "\n");

    EXPECT_EQ(Velkor({"image", "/nonexistent/firmware.hex"}).code, 2);
    // A folder exists but is not a firmware file, and it must give the same code as a missing one.
    EXPECT_EQ(Velkor({"image", m_folder}).code, 2);
}

TEST_F(CliTest, ParallelFlashGoesOnPastAFailedDevice) {
    CChild sims[3];
    std::vector<std::string> arguments = {"flash", SAMPLE};
    std::vector<std::string> ports;
    for (int i = 0; i < 3; ++i) {
        // Only the last of the three devices is silent; the first two must be programmed all the
        // same.
        const std::vector<std::string> device =
            StartSim(sims[i], Via::Pty, "dev" + std::to_string(i),
                     i == 2 ? std::vector<std::string>{"--silent"} : std::vector<std::string>{});
        ASSERT_FALSE(device.empty()) << "velkor-sim " << i << " did not start";
        // Element 1 is the pseudo-terminal's path, which the summary uses to name the device.
        ports.push_back(device[1]);
        arguments = Join(arguments, device);
    }

    const RunResult run = Velkor(arguments);
    // One failed device decides the code of the whole run, even though two succeeded.
    EXPECT_EQ(run.code, 4) << run.out << run.err;
    const std::vector<std::string> lines = Lines(run.out);
    const auto summary = std::find(lines.begin(), lines.end(), "Summary:");
    ASSERT_NE(summary, lines.end()) << run.out;
    const std::vector<std::string> tail(summary + 1, lines.end());
    // Together with the size and the third line checked below, this fixes the summary to the order
    // of the command line.
    EXPECT_TRUE(InOrder(tail, {"  " + ports[0] + ": success", "  " + ports[1] + ": success"}))
        << run.out;
    // Must stay an ASSERT, because the lines after it index tail[2].
    ASSERT_EQ(tail.size(), 3u) << run.out;
    EXPECT_EQ(tail[2].rfind("  " + ports[2] + ": ", 0), 0u) << tail[2];
    EXPECT_TRUE(Contains(tail[2], "(exit 4)")) << tail[2];

    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(StopSim(sims[i]), 0);
        ExpectFlashHoldsSample("dev" + std::to_string(i));
    }
}

// SIGINT to the parent of a parallel run alone (as `kill` sends it, not the terminal): it passes
// the signal on, each device stops cleanly without a run request, and the run ends by SIGINT.
TEST_F(CliTest, ParallelRunPassesAnInterruptOnToEveryDevice) {
    CChild sims[2];
    // Started directly and not through Velkor(), which would wait for the end; the signal has to
    // be sent while the run is going on. The program path therefore comes first here.
    std::vector<std::string> arguments = {VELKOR, "flash", SAMPLE};
    std::vector<std::string> ports;
    for (int i = 0; i < 2; ++i) {
        const std::vector<std::string> device =
            StartSim(sims[i], Via::Pty, "dev" + std::to_string(i), {"--delay", "100", "--stats"});
        ASSERT_FALSE(device.empty()) << "velkor-sim " << i << " did not start";
        ports.push_back(device[1]);
        arguments = Join(arguments, device);
    }
    CChild velkor;
    ASSERT_TRUE(velkor.Start(arguments, In("flash.out"), In("flash.err")));
    // Output of a parallel run is prefixed with the port in brackets. Waiting for both prefixes
    // makes sure that each device has reached programming before the interrupt.
    const auto programming = [&] {
        const std::string out = ReadFile(In("flash.out"));
        return Contains(out, "[" + ports[0] + "] Programming...") &&
               Contains(out, "[" + ports[1] + "] Programming...");
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!programming() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Checked once more, since the loop also ends when its 30 s are over.
    ASSERT_TRUE(programming()) << ReadFile(In("flash.out"));
    velkor.Signal(SIGINT);
    velkor.Wait(RUN_LIMIT_MS);
    // The process must have been ended by the signal itself; an ordinary exit with some code would
    // not pass.
    EXPECT_EQ(velkor.TermSignal(), SIGINT) << ReadFile(In("flash.err"));
    const std::vector<std::string> lines = Lines(ReadFile(In("flash.out")));
    const auto summary = std::find(lines.begin(), lines.end(), "Summary:");
    ASSERT_NE(summary, lines.end()) << ReadFile(In("flash.out"));
    // The heading and one line per device make 3, which also keeps the iterator arithmetic below
    // within the vector.
    ASSERT_EQ(lines.end() - summary, 3) << ReadFile(In("flash.out"));
    for (int i = 0; i < 2; ++i) {
        const std::string& line = *(summary + 1 + i);
        EXPECT_EQ(line.rfind("  " + ports[i] + ": Interrupted: the device is in its bootloader", 0),
                  0u)
            << line;
        // 130 is the shell convention of 128 plus the signal number, here 2 for SIGINT.
        EXPECT_TRUE(Contains(line, "(exit 130)")) << line;
        // Stopped before its statistics are read, so that the file is complete. The count of zero
        // runs then confirms that no application start was requested.
        StopSim(sims[i]);
        const std::string stats = ReadFile(In("dev" + std::to_string(i) + ".sim-err"));
        EXPECT_TRUE(Contains(stats, "runs 0,")) << stats;
    }
}

}  // namespace
