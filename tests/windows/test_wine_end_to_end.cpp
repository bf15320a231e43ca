// velkor.exe, the Windows build, end to end under Wine against the Linux velkor-sim: COM5 is a
// Wine serial port mapped to the simulator's pseudo-terminal, and UDP goes to 127.0.0.1. Each
// flash is judged by the simulator's flash dump and a hex reader of the tests' own.
//
// `./run test-windows` builds both sides and names them in the environment:
//   VELKOR_WINDOWS_EXE  the velkor.exe under test
//   VELKOR_WINE         Wine's loader (wine64), VELKOR_WINESERVER its server
//   WINEPREFIX          a Wine folder of the tests' own, made on first use
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/reference_image.h"

namespace {

namespace fs = std::filesystem;

const std::string SIM = std::string(VELKOR_BINARY_DIR) + "/sim/velkor-sim";
const std::string SAMPLE = std::string(VELKOR_SOURCE_DIR) + "/res/sample_firmware.hex";
constexpr const char* COM_PORT = "COM5";

constexpr int RUN_LIMIT_MS = 120000;
constexpr int START_LIMIT_MS = 10000;
// A new Wine folder takes about half a minute to set up on a small machine.
constexpr int WINE_SETUP_LIMIT_MS = 300000;

std::string EnvironmentVariable(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

// The Windows name of a Linux path: Wine's drive Z: is the root folder.
std::string WindowsPath(const std::string& path) {
    std::string windows = "Z:" + path;
    std::replace(windows.begin(), windows.end(), '/', '\\');
    return windows;
}

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The lines of a Windows program's output: its text files end their lines in CR LF.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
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

const std::vector<std::string> SUCCESSFUL_FLASH = {"Hex file loaded successfully",
                                                   "Device connected",
                                                   "Flash Erased",
                                                   "Programming...",
                                                   "Programming completed",
                                                   "Verification successfull",
                                                   "Running application",
                                                   "Device disconnected"};

struct RunResult {
    int code = -1;
    std::string out;
    std::string err;
};

// Runs a program to its end; its output goes to files in `folder` named after `tag`.
RunResult RunProgram(const std::vector<std::string>& argv, const std::string& folder,
                     const std::string& tag, int limitMs) {
    CChild child;
    RunResult result;
    const std::string out = folder + "/" + tag + ".out";
    const std::string err = folder + "/" + tag + ".err";
    if (child.Start(argv, out, err)) {
        result.code = child.Wait(limitMs);
    }
    result.out = ReadFile(out);
    result.err = ReadFile(err);
    return result;
}

// Wine for the whole run: a private Wine folder whose COM5 is a link that each case points at
// its simulator's pseudo-terminal, and one wineserver kept up from the first case to the last.
class CWine : public ::testing::Environment {
  public:
    static CWine* s_instance;

    void SetUp() override {
        m_wine = EnvironmentVariable("VELKOR_WINE");
        m_server = EnvironmentVariable("VELKOR_WINESERVER");
        m_exe = EnvironmentVariable("VELKOR_WINDOWS_EXE");
        const std::string prefix = EnvironmentVariable("WINEPREFIX");
        ASSERT_FALSE(m_wine.empty() || m_server.empty() || m_exe.empty() || prefix.empty())
            << "run these tests through ./run test-windows";
        setenv("WINEDEBUG", "-all", 1);
        // A new Wine folder would offer to install Wine's .NET and HTML engines; none is needed.
        setenv("WINEDLLOVERRIDES", "mscoree,mshtml=", 1);
        char pattern[] = "/tmp/velkor-wine-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_folder = pattern;
        m_comLink = m_folder + "/com-port";

        if (!fs::exists(prefix + "/system.reg")) {
            const RunResult boot = RunProgram({m_wine, "wineboot", "--init"}, m_folder, "wineboot",
                                              WINE_SETUP_LIMIT_MS);
            ASSERT_EQ(boot.code, 0) << boot.err;
        }
        const RunResult mapped = RunProgram({m_wine, "reg", "add", "HKLM\\Software\\Wine\\Ports",
                                             "/v", COM_PORT, "/d", m_comLink, "/f"},
                                            m_folder, "reg", START_LIMIT_MS * 3);
        ASSERT_EQ(mapped.code, 0) << mapped.out << mapped.err;
        // Wine maps its serial ports when its services start: start them again with COM5, and
        // keep them up between the cases.
        Server({"-k"});
        Server({"-w"});
        Server({"-p"});
    }

    void TearDown() override {
        Server({"-k"});
        Server({"-w"});
        std::error_code ignored;
        fs::remove_all(m_folder, ignored);
    }

    // velkor.exe with `arguments`, its output in `folder`.
    RunResult Velkor(const std::vector<std::string>& arguments, const std::string& folder,
                     const std::string& tag) const {
        return RunProgram(Command(arguments), folder, tag, RUN_LIMIT_MS);
    }

    std::vector<std::string> Command(const std::vector<std::string>& arguments) const {
        std::vector<std::string> argv = {m_wine, m_exe};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return argv;
    }

    // COM5 leads to `pty` from now on.
    void MapComPort(const std::string& pty) const {
        const std::string next = m_comLink + ".next";
        unlink(next.c_str());
        ASSERT_EQ(symlink(pty.c_str(), next.c_str()), 0);
        ASSERT_EQ(rename(next.c_str(), m_comLink.c_str()), 0);
    }

  private:
    void Server(const std::vector<std::string>& arguments) const {
        std::vector<std::string> argv = {m_server};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        RunProgram(argv, m_folder, "wineserver", START_LIMIT_MS * 3);
    }

    std::string m_wine;
    std::string m_server;
    std::string m_exe;
    std::string m_folder;
    std::string m_comLink;
};

CWine* CWine::s_instance = nullptr;

enum class Via { ComPort, Udp, None };

// What the simulator must have seen.
enum class Flash {
    Sample,     // its flash holds the sample file, whole
    Untouched,  // nothing reached the device: the simulator saw no byte
    NotJudged,
};

struct WineCase {
    const char* name;
    Via via;
    std::vector<std::string> simOptions;
    std::vector<std::string> command;  // FILE stands for the firmware file, the device follows
    bool badFile;                      // FILE is the sample with a bad checksum after batch one
    int code;
    std::string logSays;  // on stdout
    std::string errSays;  // on stderr
    Flash flash;
};

class WineEndToEnd : public ::testing::TestWithParam<WineCase> {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/velkor-wine-case-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_folder = pattern;
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(m_folder, ignored);
    }

    std::string In(const std::string& leaf) const { return m_folder + "/" + leaf; }

    // Starts the simulator; the velkor.exe options that reach it (empty on failure).
    std::vector<std::string> StartSim(CChild& sim, Via via, std::vector<std::string> options) {
        std::vector<std::string> argv = {SIM};
        if (via == Via::ComPort) {
            argv.push_back("--pty");
        } else {
            argv.insert(argv.end(), {"--udp", "0"});
        }
        argv.insert(argv.end(), {"--dump-flash", In("flash.bin"), "--stats"});
        argv.insert(argv.end(), options.begin(), options.end());
        std::string first;
        if (!sim.Start(argv, "", In("sim.err")) || !sim.FirstLine(first, START_LIMIT_MS)) {
            return {};
        }
        if (via == Via::ComPort) {
            CWine::s_instance->MapComPort(first);
            return {"--port", COM_PORT};
        }
        return {"--udp", "127.0.0.1:" + first};
    }

    // Ends the simulator, which writes its flash dump and its counters as it goes.
    static int StopSim(CChild& sim) {
        sim.Signal(SIGTERM);
        return sim.Wait(START_LIMIT_MS);
    }

    void ExpectFlashHoldsSample() {
        const auto expected = reference::ExpectedFlash(ReadFile(SAMPLE));
        ASSERT_TRUE(expected.has_value());
        const std::string flash = ReadFile(In("flash.bin"));
        ASSERT_EQ(flash.size(), expected->size()) << ReadFile(In("sim.err"));
        const auto mismatch = std::mismatch(flash.begin(), flash.end(),
                                            reinterpret_cast<const char*>(expected->data()));
        EXPECT_EQ(mismatch.first, flash.end())
            << "flash differs from the file at 0x" << std::hex
            << reference::FLASH_PHYSICAL_BASE + (mismatch.first - flash.begin());
    }

    // The sample with the checksum of a record far behind the first batch broken.
    std::string BadFile() {
        std::vector<std::string> lines = Lines(ReadFile(SAMPLE));
        std::string& line = lines.at(200);
        line.back() = line.back() == '0' ? '1' : '0';
        std::string text;
        for (const std::string& each : lines) {
            text += each + "\n";
        }
        const std::string path = In("bad.hex");
        FILE* file = std::fopen(path.c_str(), "wb");
        std::fwrite(text.data(), 1, text.size(), file);
        std::fclose(file);
        return path;
    }

    std::string m_folder;
};

TEST_P(WineEndToEnd, ExitCodeOutputAndFlash) {
    const WineCase& c = GetParam();
    CChild sim;
    // A port number that no machine's Wine maps by itself.
    std::vector<std::string> device = {"--port", "COM200"};
    if (c.via != Via::None) {
        device = StartSim(sim, c.via, c.simOptions);
        ASSERT_FALSE(device.empty()) << "velkor-sim did not start";
    }
    const std::string file = WindowsPath(c.badFile ? BadFile() : SAMPLE);
    std::vector<std::string> arguments;
    for (const std::string& argument : c.command) {
        arguments.push_back(argument == "FILE" ? file : argument);
    }
    arguments.insert(arguments.end(), device.begin(), device.end());

    const RunResult run = CWine::s_instance->Velkor(arguments, m_folder, "velkor");
    EXPECT_EQ(run.code, c.code) << run.out << run.err;
    EXPECT_TRUE(Contains(run.out, c.logSays)) << run.out;
    EXPECT_TRUE(Contains(run.err, c.errSays)) << run.err;
    if (c.code == 0) {
        EXPECT_TRUE(InOrder(Lines(run.out), SUCCESSFUL_FLASH)) << run.out;
    }
    if (c.via == Via::None) {
        return;
    }
    ASSERT_EQ(StopSim(sim), 0) << ReadFile(In("sim.err"));
    switch (c.flash) {
        case Flash::Sample:
            ExpectFlashHoldsSample();
            break;
        case Flash::Untouched:
            EXPECT_TRUE(Contains(ReadFile(In("sim.err")), "bytes in 0,"))
                << ReadFile(In("sim.err"));
            break;
        case Flash::NotJudged:
            break;
    }
}

const WineCase CASES[] = {
    {"flash_over_com_port",
     Via::ComPort,
     {},
     {"flash", "FILE"},
     false,
     0,
     "Verification successfull",
     "",
     Flash::Sample},
    {"flash_over_udp",
     Via::Udp,
     {},
     {"flash", "FILE"},
     false,
     0,
     "Verification successfull",
     "",
     Flash::Sample},
    {"silent_device",
     Via::ComPort,
     {"--silent"},
     {"flash", "FILE"},
     false,
     4,
     "No Response from the device. Operation failed",
     "velkor flash: No response from the device to the version request (30 tries of 200 ms) "
     "(exit 4)",
     Flash::NotJudged},
    {"verification_fails",
     Via::ComPort,
     {"--wrong-crc"},
     {"flash", "FILE"},
     false,
     3,
     "Verification failed",
     "velkor flash: Verification failed: device CRC 0xC7CA, file CRC 0x3835; the device stays "
     "in its bootloader (exit 3)",
     Flash::Sample},
    {"refused_file",
     Via::ComPort,
     {},
     {"flash", "FILE"},
     true,
     2,
     "",
     ": line 201: the checksum is 0x",
     Flash::Untouched},
    {"port_that_is_not_there",
     Via::None,
     {},
     {"info"},
     false,
     2,
     "",
     "velkor info: COM200: no such serial port (see `velkor ports`) (exit 2)",
     Flash::NotJudged},
};

INSTANTIATE_TEST_SUITE_P(Cases, WineEndToEnd, ::testing::ValuesIn(CASES),
                         [](const ::testing::TestParamInfo<WineCase>& param) {
                             return std::string(param.param.name);
                         });

TEST(WineCommandLine, VersionAndPortsListTheMappedComPort) {
    char pattern[] = "/tmp/velkor-wine-ports-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string folder = pattern;
    const RunResult version = CWine::s_instance->Velkor({"--version"}, folder, "version");
    EXPECT_EQ(version.code, 0) << version.err;
    EXPECT_EQ(Lines(version.out), std::vector<std::string>{"velkor " VELKOR_VERSION});

    const RunResult ports = CWine::s_instance->Velkor({"ports"}, folder, "ports");
    EXPECT_EQ(ports.code, 0) << ports.err;
    const std::vector<std::string> lines = Lines(ports.out);
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
        return line == "  COM5" || line.rfind("  COM5 ", 0) == 0;
    })) << ports.out;

    const RunResult json = CWine::s_instance->Velkor({"ports", "--json"}, folder, "json");
    const nlohmann::json listing = nlohmann::json::parse(json.out, nullptr, false);
    ASSERT_TRUE(listing.is_object()) << json.out;
    bool listed = false;
    for (const nlohmann::json& port : listing["serial"]) {
        listed = listed || (port["name"] == "COM5" && port["path"] == "\\\\.\\COM5");
    }
    EXPECT_TRUE(listed) << json.out;

    // What Windows has no counterpart for says so.
    const RunResult doctor = CWine::s_instance->Velkor({"doctor"}, folder, "doctor");
    EXPECT_EQ(doctor.code, 1);
    EXPECT_TRUE(Contains(doctor.err, "not available on Windows")) << doctor.err;
    std::error_code ignored;
    fs::remove_all(folder, ignored);
}

TEST(WineCommandLine, CtrlCStopsCleanlyAndReleasesTheComPort) {
    char pattern[] = "/tmp/velkor-wine-interrupt-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string folder = pattern;
    CChild sim;
    // Slow replies keep the programming run going long enough to be interrupted in it.
    ASSERT_TRUE(sim.Start({SIM, "--pty", "--delay", "100"}, "", folder + "/sim.err"));
    std::string pty;
    ASSERT_TRUE(sim.FirstLine(pty, START_LIMIT_MS));
    CWine::s_instance->MapComPort(pty);

    CChild velkor;
    ASSERT_TRUE(
        velkor.Start(CWine::s_instance->Command({"flash", WindowsPath(SAMPLE), "--port", COM_PORT}),
                     folder + "/flash.out", folder + "/flash.err"));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!Contains(ReadFile(folder + "/flash.out"), "Programming...") &&
           std::chrono::steady_clock::now() < deadline && velkor.Running()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(Contains(ReadFile(folder + "/flash.out"), "Programming...")) << "never programmed";
    // Wine hands SIGINT to the program as the console's Ctrl-C.
    velkor.Signal(SIGINT);
    EXPECT_EQ(velkor.Wait(RUN_LIMIT_MS), 5) << ReadFile(folder + "/flash.err");
    EXPECT_TRUE(Contains(ReadFile(folder + "/flash.err"),
                         "Interrupted: the device is in its bootloader with its flash partly "
                         "programmed"))
        << ReadFile(folder + "/flash.err");

    // The port was released: the next command opens it and finds the bootloader.
    const RunResult after =
        CWine::s_instance->Velkor({"info", "--stay", "--port", COM_PORT}, folder, "after");
    EXPECT_EQ(after.code, 0) << after.out << after.err;
    sim.Signal(SIGTERM);
    sim.Wait(START_LIMIT_MS);
    std::error_code ignored;
    fs::remove_all(folder, ignored);
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    CWine::s_instance = new CWine;
    ::testing::AddGlobalTestEnvironment(CWine::s_instance);
    return RUN_ALL_TESTS();
}
