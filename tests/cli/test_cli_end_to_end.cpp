// The command line end to end: `velkor` and `velkor-sim` as separate processes, over a
// pseudo-terminal and over UDP on 127.0.0.1, judged by exit codes, output and the simulated
// device's flash afterwards.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/reference_image.h"

namespace {

const std::string VELKOR = std::string(VELKOR_BINARY_DIR) + "/cli/velkor";
const std::string SIM = std::string(VELKOR_BINARY_DIR) + "/sim/velkor-sim";
const std::string SAMPLE = std::string(VELKOR_SOURCE_DIR) + "/res/sample_firmware.hex";
// The sample's verification range and CRC, as worked out once by hand from the file (and
// agreed by srec_cat's CRC-16/XMODEM of the range filled with 0xFF).
constexpr uint32_t SAMPLE_START = 0x9D000000;
constexpr uint32_t SAMPLE_LENGTH = 6144;
constexpr uint16_t SAMPLE_CRC = 0x3835;

constexpr int RUN_LIMIT_MS = 60000;
constexpr int START_LIMIT_MS = 10000;

struct RunResult {
    int code = -1;
    std::string out;
    std::string err;
};

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) {
        lines.push_back(line);
    }
    return lines;
}

// True when `expected` appear in `lines` in this order (others may come between).
bool InOrder(const std::vector<std::string>& lines, const std::vector<std::string>& expected) {
    auto at = lines.begin();
    for (const std::string& wanted : expected) {
        at = std::find(at, lines.end(), wanted);
        if (at == lines.end()) {
            return false;
        }
        ++at;
    }
    return true;
}

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

const std::vector<std::string> SUCCESSFUL_FLASH = {"Hex file loaded successfully",
                                                   "Device connected",
                                                   "Flash Erased",
                                                   "Programming...",
                                                   "Programming completed",
                                                   "Verification successfull",
                                                   "Running application",
                                                   "Device disconnected"};

enum class Via { Pty, Udp };

class CliTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/velkor-cli-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_folder = pattern;
    }
    void TearDown() override {
        if (!m_folder.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(m_folder, ignored);
        }
    }

    std::string In(const std::string& leaf) const { return m_folder + "/" + leaf; }

    // Starts a simulated device; returns the velkor options that reach it (empty on failure).
    std::vector<std::string> StartSim(CChild& sim, Via via, const std::string& name,
                                      std::vector<std::string> extra = {}) {
        std::vector<std::string> argv = {SIM};
        if (via == Via::Pty) {
            argv.push_back("--pty");
        } else {
            argv.insert(argv.end(), {"--udp", "0"});
        }
        argv.insert(argv.end(), {"--dump-flash", In(name + ".flash")});
        argv.insert(argv.end(), extra.begin(), extra.end());
        std::string first;
        if (!sim.Start(argv, "", In(name + ".sim-err")) || !sim.FirstLine(first, START_LIMIT_MS)) {
            return {};
        }
        if (via == Via::Pty) {
            return {"--port", first};
        }
        return {"--udp", "127.0.0.1:" + first};
    }

    // Ends a simulated device (it writes its flash dump as it goes); its exit code.
    static int StopSim(CChild& sim) {
        sim.Signal(SIGTERM);
        return sim.Wait(START_LIMIT_MS);
    }

    RunResult Velkor(const std::vector<std::string>& arguments, int limitMs = RUN_LIMIT_MS) {
        const std::string tag = std::to_string(m_runs++);
        CChild velkor;
        std::vector<std::string> argv = {VELKOR};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        RunResult result;
        if (!velkor.Start(argv, In(tag + ".out"), In(tag + ".err"))) {
            return result;
        }
        result.code = velkor.Wait(limitMs);
        result.out = ReadFile(In(tag + ".out"));
        result.err = ReadFile(In(tag + ".err"));
        return result;
    }

    // Checks that the simulated device `name` holds exactly the sample file.
    void ExpectFlashHoldsSample(const std::string& name) {
        const auto expected = reference::ExpectedFlash(ReadFile(SAMPLE));
        ASSERT_TRUE(expected.has_value());
        const std::string flash = ReadFile(In(name + ".flash"));
        ASSERT_EQ(flash.size(), expected->size()) << ReadFile(In(name + ".sim-err"));
        const auto mismatch = std::mismatch(flash.begin(), flash.end(),
                                            reinterpret_cast<const char*>(expected->data()));
        EXPECT_EQ(mismatch.first, flash.end())
            << "flash differs from the file at 0x" << std::hex
            << reference::FLASH_PHYSICAL_BASE + (mismatch.first - flash.begin());
    }

    static std::vector<std::string> Join(std::vector<std::string> a,
                                         const std::vector<std::string>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    }

    std::string m_folder;
    int m_runs = 0;
};

class CliOverTransport : public CliTest, public ::testing::WithParamInterface<Via> {};

TEST_P(CliOverTransport, FlashWritesTheFileIntoTheDeviceWithTheWindowsLog) {
    CChild sim;
    const std::vector<std::string> device = StartSim(sim, GetParam(), "dev");
    ASSERT_FALSE(device.empty()) << "velkor-sim did not start";

    const RunResult run = Velkor(Join({"flash", SAMPLE}, device));
    ASSERT_EQ(run.code, 0) << run.out << run.err;
    EXPECT_TRUE(InOrder(Lines(run.out), SUCCESSFUL_FLASH)) << run.out;
    // Not a terminal: no progress line may land in the captured output.
    EXPECT_FALSE(Contains(run.err, "records")) << run.err;

    ASSERT_EQ(StopSim(sim), 0);
    ExpectFlashHoldsSample("dev");
}

// One device taken through the commands in turn; each step's exit code and telling line.
TEST_P(CliOverTransport, EachCommandDoesItsPartOfTheSequence) {
    CChild sim;
    const std::vector<std::string> device =
        StartSim(sim, GetParam(), "dev", {"--bootloader-version", "2.7"});
    ASSERT_FALSE(device.empty()) << "velkor-sim did not start";

    struct Step {
        std::vector<std::string> command;
        int code;
        std::string mustSay;
        std::string mustNotSay;
    };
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
        const std::string what =
            step.command[0] + (step.command.size() > 1 ? " " + step.command.back() : "");
        EXPECT_EQ(run.code, step.code) << what << "\n" << run.out << run.err;
        EXPECT_TRUE(Contains(run.out, step.mustSay)) << what << "\n" << run.out;
        if (!step.mustNotSay.empty()) {
            EXPECT_FALSE(Contains(run.out, step.mustNotSay)) << what << "\n" << run.out;
        }
    }
    ASSERT_EQ(StopSim(sim), 0);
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
    ASSERT_FALSE(report.is_discarded()) << run.out;

    EXPECT_EQ(report["command"], "flash");
    EXPECT_EQ(report["outcome"], "success");
    EXPECT_EQ(report["exit_code"], 0);
    EXPECT_EQ(report["version"], "1.0");
    EXPECT_EQ(report["start"], SAMPLE_START);
    EXPECT_EQ(report["length"], SAMPLE_LENGTH);
    EXPECT_EQ(report["crc"], SAMPLE_CRC);
    EXPECT_EQ(report["device_crc"], SAMPLE_CRC);
    EXPECT_EQ(report["warnings"], nlohmann::json::array());
    EXPECT_GT(report["elapsed"].get<double>(), 0.0);
    EXPECT_TRUE(InOrder(report["log"].get<std::vector<std::string>>(), SUCCESSFUL_FLASH));
    StopSim(sim);
}

INSTANTIATE_TEST_SUITE_P(Transports, CliOverTransport, ::testing::Values(Via::Pty, Via::Udp),
                         [](const ::testing::TestParamInfo<Via>& param) {
                             return std::string(param.param == Via::Pty ? "pty" : "udp");
                         });

TEST_F(CliTest, FailuresGiveTheirExitCodeAndSayWhy) {
    struct Case {
        const char* name;
        std::vector<std::string> simOptions;
        std::vector<std::string> command;  // the device options are appended
        int code;
        std::string logSays;  // on stdout, the console log
        std::string errSays;  // on stderr, the one line that says why
    };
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
         "velkor flash: No response from the device to the version request (30 tries of 200 ms) "
         "(exit 4)"},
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
        EXPECT_EQ(run.err, c.errSays + "\n") << c.name;
        EXPECT_TRUE(Contains(run.out, c.logSays)) << c.name << "\n" << run.out;
        EXPECT_EQ(StopSim(sim), 0) << c.name;
    }

    const RunResult noPort = Velkor({"flash", SAMPLE, "--port", "/dev/velkor-no-such-port"});
    EXPECT_EQ(noPort.code, 2) << noPort.out << noPort.err;
    EXPECT_EQ(noPort.err,
              "velkor flash: Cannot open /dev/velkor-no-such-port: No such file or directory "
              "(exit 2)\n");
}

TEST_F(CliTest, UsageErrorsExitWithOne) {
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
    char expected[80];
    std::snprintf(expected, sizeof(expected), "start=0x%08X length=%u crc=0x%04X", SAMPLE_START,
                  SAMPLE_LENGTH, SAMPLE_CRC);
    const RunResult run = Velkor({"image", SAMPLE});
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.out, std::string(expected) + "\n");

    EXPECT_EQ(Velkor({"image", "/nonexistent/firmware.hex"}).code, 2);
    EXPECT_EQ(Velkor({"image", m_folder}).code, 2);
}

TEST_F(CliTest, ParallelFlashGoesOnPastAFailedDevice) {
    CChild sims[3];
    std::vector<std::string> arguments = {"flash", SAMPLE};
    std::vector<std::string> ports;
    for (int i = 0; i < 3; ++i) {
        const std::vector<std::string> device =
            StartSim(sims[i], Via::Pty, "dev" + std::to_string(i),
                     i == 2 ? std::vector<std::string>{"--silent"} : std::vector<std::string>{});
        ASSERT_FALSE(device.empty()) << "velkor-sim " << i << " did not start";
        ports.push_back(device[1]);
        arguments = Join(arguments, device);
    }

    const RunResult run = Velkor(arguments);
    EXPECT_EQ(run.code, 4) << run.out << run.err;
    const std::vector<std::string> lines = Lines(run.out);
    const auto summary = std::find(lines.begin(), lines.end(), "Summary:");
    ASSERT_NE(summary, lines.end()) << run.out;
    const std::vector<std::string> tail(summary + 1, lines.end());
    EXPECT_TRUE(InOrder(tail, {"  " + ports[0] + ": success", "  " + ports[1] + ": success"}))
        << run.out;
    ASSERT_EQ(tail.size(), 3u) << run.out;
    EXPECT_EQ(tail[2].rfind("  " + ports[2] + ": ", 0), 0u) << tail[2];
    EXPECT_TRUE(Contains(tail[2], "(exit 4)")) << tail[2];

    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(StopSim(sims[i]), 0);
        ExpectFlashHoldsSample("dev" + std::to_string(i));
    }
}

TEST_F(CliTest, InterruptStopsCleanlyAndReleasesThePort) {
    CChild sim;
    // Slow replies keep the programming run going long enough to be interrupted in it.
    const std::vector<std::string> device = StartSim(sim, Via::Pty, "dev", {"--delay", "100"});
    ASSERT_FALSE(device.empty()) << "velkor-sim did not start";

    CChild velkor;
    ASSERT_TRUE(
        velkor.Start(Join({VELKOR, "flash", SAMPLE}, device), In("flash.out"), In("flash.err")));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!Contains(ReadFile(In("flash.out")), "Programming...") &&
           std::chrono::steady_clock::now() < deadline && velkor.Running()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(Contains(ReadFile(In("flash.out")), "Programming...")) << "never programmed";
    velkor.Signal(SIGINT);
    EXPECT_EQ(velkor.Wait(RUN_LIMIT_MS), 5) << ReadFile(In("flash.err"));
    EXPECT_TRUE(Contains(ReadFile(In("flash.err")),
                         "Interrupted: the device is in its bootloader with its flash partly "
                         "programmed"))
        << ReadFile(In("flash.err"));

    // The port was released: the next command can open it and find the bootloader.
    const RunResult after = Velkor(Join({"info", "--stay"}, device));
    EXPECT_EQ(after.code, 0) << after.out << after.err;
    StopSim(sim);
}

}  // namespace
