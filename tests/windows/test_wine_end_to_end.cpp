// velkor.exe, the Windows build, end to end under Wine against the Linux velkor-sim: COM5 is a
// Wine serial port mapped to the simulator's pseudo-terminal, and UDP goes to 127.0.0.1. Each
// flash is judged by the simulator's flash dump and the tests' own hex reader.
//
// `./run test-windows` builds both sides and names them in the environment:
//   VELKOR_WINDOWS_EXE  the velkor.exe under test
//   VELKOR_WINE         Wine's loader (wine64), VELKOR_WINESERVER its server
//   WINEPREFIX          a Wine folder of the tests' own, made on first use
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "tests/cli/cli_fixture.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* COM_PORT = "COM5";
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

// Runs a program to its end, its output in files `stem`.out and `stem`.err. A Windows program
// ends its lines in CR LF; they are read as plain lines.
RunResult RunProgram(const std::vector<std::string>& argv, const std::string& stem, int limitMs) {
    CChild child;
    RunResult result;
    if (child.Start(argv, stem + ".out", stem + ".err")) {
        result.code = child.Wait(limitMs);
    }
    for (auto [text, path] :
         {std::pair{&result.out, stem + ".out"}, {&result.err, stem + ".err"}}) {
        *text = ReadFile(path);
        text->erase(std::remove(text->begin(), text->end(), '\r'), text->end());
    }
    return result;
}

// Wine for the whole run: a private Wine folder whose COM5 is a link that each test points at
// its simulator's pseudo-terminal, and one wineserver kept up from the first test to the last.
class CWine : public ::testing::Environment {
  public:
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
            const RunResult boot = RunProgram({m_wine, "wineboot", "--init"},
                                              m_folder + "/wineboot", WINE_SETUP_LIMIT_MS);
            ASSERT_EQ(boot.code, 0) << boot.err;
        }
        const RunResult mapped = RunProgram({m_wine, "reg", "add", "HKLM\\Software\\Wine\\Ports",
                                             "/v", COM_PORT, "/d", m_comLink, "/f"},
                                            m_folder + "/reg", RUN_LIMIT_MS);
        ASSERT_EQ(mapped.code, 0) << mapped.out << mapped.err;
        // Wine maps its serial ports when its services start: start them again with COM5, and
        // keep them up between the tests.
        Server("-k");
        Server("-w");
        Server("-p");
    }

    void TearDown() override {
        Server("-k");
        Server("-w");
        std::error_code ignored;
        fs::remove_all(m_folder, ignored);
    }

    // The command line that runs velkor.exe with `arguments`.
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
    void Server(const char* option) const {
        RunProgram({m_server, option}, m_folder + "/wineserver", RUN_LIMIT_MS);
    }

    std::string m_wine;
    std::string m_server;
    std::string m_exe;
    std::string m_folder;
    std::string m_comLink;
};

CWine* g_pWine = nullptr;

class WineTest : public CliTest {
  protected:
    RunResult WineVelkor(const std::vector<std::string>& arguments) {
        return RunProgram(g_pWine->Command(arguments), In(std::to_string(m_runs++)), RUN_LIMIT_MS);
    }

    // Starts the simulator with its counters on; the velkor.exe options that reach it (empty on
    // failure): COM5 for its pseudo-terminal, or its UDP address.
    std::vector<std::string> StartWineSim(CChild& sim, Via via, const std::string& name,
                                          std::vector<std::string> extra = {}) {
        extra.push_back("--stats");
        std::vector<std::string> device = StartSim(sim, via, name, extra);
        if (via == Via::Pty && !device.empty()) {
            g_pWine->MapComPort(device[1]);
            device[1] = COM_PORT;
        }
        return device;
    }
};

// What the simulator must have seen.
enum class Flash {
    Sample,     // its flash holds the sample file, whole
    Untouched,  // nothing reached the device: the simulator saw no byte
    NotJudged,
};

struct WineCase {
    const char* name;
    bool simulated;  // false: no device, the port does not exist
    Via via;
    std::vector<std::string> simOptions;
    std::vector<std::string> command;  // FILE stands for the firmware file, the device follows
    bool badFile;                      // FILE is the sample with a bad checksum after batch one
    int code;
    std::string logSays;  // on stdout
    std::string errSays;  // on stderr
    Flash flash;
};

class WineEndToEnd : public WineTest, public ::testing::WithParamInterface<WineCase> {
  protected:
    // The sample with the checksum of record 201, far behind the first batch, broken.
    std::string BadFile() {
        std::vector<std::string> lines = Lines(ReadFile(SAMPLE));
        std::string& line = lines.at(200);
        line.back() = line.back() == '0' ? '1' : '0';
        std::string text;
        for (const std::string& each : lines) {
            text += each + "\n";
        }
        const std::string path = In("bad.hex");
        std::FILE* file = std::fopen(path.c_str(), "wb");
        std::fwrite(text.data(), 1, text.size(), file);
        std::fclose(file);
        return path;
    }
};

TEST_P(WineEndToEnd, ExitCodeOutputAndFlash) {
    const WineCase& c = GetParam();
    CChild sim;
    // A port number that no machine's Wine maps by itself.
    std::vector<std::string> device = {"--port", "COM200"};
    if (c.simulated) {
        device = StartWineSim(sim, c.via, "dev", c.simOptions);
        ASSERT_FALSE(device.empty()) << "velkor-sim did not start";
    }
    const std::string file = WindowsPath(c.badFile ? BadFile() : SAMPLE);
    std::vector<std::string> arguments;
    for (const std::string& argument : c.command) {
        arguments.push_back(argument == "FILE" ? file : argument);
    }
    const RunResult run = WineVelkor(Join(arguments, device));
    EXPECT_EQ(run.code, c.code) << run.out << run.err;
    EXPECT_TRUE(Contains(run.out, c.logSays)) << run.out;
    EXPECT_TRUE(Contains(run.err, c.errSays)) << run.err;
    if (c.code == 0) {
        EXPECT_TRUE(InOrder(Lines(run.out), SUCCESSFUL_FLASH)) << run.out;
    }
    if (!c.simulated) {
        return;
    }
    ASSERT_EQ(StopSim(sim), 0) << ReadFile(In("dev.sim-err"));
    switch (c.flash) {
        case Flash::Sample:
            ExpectFlashHoldsSample("dev");
            break;
        case Flash::Untouched:
            EXPECT_TRUE(Contains(ReadFile(In("dev.sim-err")), "bytes in 0,"))
                << ReadFile(In("dev.sim-err"));
            break;
        case Flash::NotJudged:
            break;
    }
}

const WineCase CASES[] = {
    {"flash_over_com_port",
     true,
     Via::Pty,
     {},
     {"flash", "FILE"},
     false,
     0,
     "Verification successfull",
     "",
     Flash::Sample},
    {"flash_over_udp",
     true,
     Via::Udp,
     {},
     {"flash", "FILE"},
     false,
     0,
     "Verification successfull",
     "",
     Flash::Sample},
    {"silent_device",
     true,
     Via::Pty,
     {"--silent"},
     {"flash", "FILE"},
     false,
     4,
     "No Response from the device. Operation failed",
     "velkor flash: No response from the device to the version request (30 tries of 200 ms) "
     "(exit 4)",
     Flash::NotJudged},
    {"verification_fails",
     true,
     Via::Pty,
     {"--wrong-crc"},
     {"flash", "FILE"},
     false,
     3,
     "Verification failed",
     "velkor flash: Verification failed: device CRC 0xC7CA, file CRC 0x3835; the device stays "
     "in its bootloader (exit 3)",
     Flash::Sample},
    {"refused_file",
     true,
     Via::Pty,
     {},
     {"flash", "FILE"},
     true,
     2,
     "",
     ": line 201: the checksum is 0x",
     Flash::Untouched},
    {"port_that_is_not_there",
     false,
     Via::Pty,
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

TEST_F(WineTest, VersionAndPortsListTheMappedComPort) {
    const RunResult version = WineVelkor({"--version"});
    EXPECT_EQ(version.code, 0) << version.err;
    EXPECT_EQ(version.out, "velkor " VELKOR_VERSION "\n");

    const RunResult ports = WineVelkor({"ports"});
    EXPECT_EQ(ports.code, 0) << ports.err;
    const std::vector<std::string> lines = Lines(ports.out);
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
        return line == "  COM5" || line.rfind("  COM5 ", 0) == 0;
    })) << ports.out;

    const RunResult json = WineVelkor({"ports", "--json"});
    const nlohmann::json listing = nlohmann::json::parse(json.out, nullptr, false);
    ASSERT_TRUE(listing.is_object()) << json.out;
    bool listed = false;
    for (const nlohmann::json& port : listing["serial"]) {
        listed = listed || (port["name"] == "COM5" && port["path"] == "\\\\.\\COM5");
    }
    EXPECT_TRUE(listed) << json.out;

    // What Windows has no counterpart for says so.
    const RunResult doctor = WineVelkor({"doctor"});
    EXPECT_EQ(doctor.code, 1);
    EXPECT_TRUE(Contains(doctor.err, "not available on Windows")) << doctor.err;
}

// The options are GNU-style on Windows too: a rooted path is a file, not a Windows-style option.
TEST_F(WineTest, RootedPathIsAFileNotAnOption) {
    const RunResult image = WineVelkor({"image", "/no-such-firmware.hex"});
    EXPECT_EQ(image.code, 2) << image.err;
    EXPECT_TRUE(Contains(image.err, "no-such-firmware.hex")) << image.err;
    EXPECT_FALSE(Contains(image.err, "is not a command")) << image.err;
}

TEST_F(WineTest, CtrlCStopsCleanlyAndReleasesTheComPort) {
    CChild sim;
    // Slow replies keep the programming run going long enough to be interrupted in it.
    const std::vector<std::string> device = StartWineSim(sim, Via::Pty, "dev", {"--delay", "100"});
    ASSERT_FALSE(device.empty()) << "velkor-sim did not start";

    CChild velkor;
    ASSERT_TRUE(velkor.Start(g_pWine->Command(Join({"flash", WindowsPath(SAMPLE)}, device)),
                             In("flash.out"), In("flash.err")));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!Contains(ReadFile(In("flash.out")), "Programming...") &&
           std::chrono::steady_clock::now() < deadline && velkor.Running()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(Contains(ReadFile(In("flash.out")), "Programming...")) << "never programmed";
    // Wine hands SIGINT to the program as the console's Ctrl-C. After the clean stop the exit
    // code is the one a POSIX shell shows for SIGINT.
    velkor.Signal(SIGINT);
    EXPECT_EQ(velkor.Wait(RUN_LIMIT_MS), 128 + SIGINT) << ReadFile(In("flash.err"));
    EXPECT_TRUE(Contains(ReadFile(In("flash.err")),
                         "Interrupted: the device is in its bootloader with its flash partly "
                         "programmed"))
        << ReadFile(In("flash.err"));

    // The port was released: the next command opens it and finds the bootloader.
    const RunResult after = WineVelkor(Join({"info", "--stay"}, device));
    EXPECT_EQ(after.code, 0) << after.out << after.err;
    StopSim(sim);
}

// The output rate of the terminal at `path` (0 when it cannot be read), after setting both rates
// to `change` unless that is B0.
speed_t LineSpeed(const std::string& path, speed_t change = B0) {
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY);
    if (fd < 0) {
        return 0;
    }
    termios settings{};
    speed_t speed = 0;
    if (tcgetattr(fd, &settings) == 0) {
        if (change != B0) {
            cfsetispeed(&settings, change);
            cfsetospeed(&settings, change);
            tcsetattr(fd, TCSANOW, &settings);
            tcgetattr(fd, &settings);
        }
        speed = cfgetospeed(&settings);
    }
    close(fd);
    return speed;
}

// The next program finds the COM port as velkor.exe found it: here a slow rate left by another
// program, which the bootloader's rates replace only while velkor.exe holds the port.
TEST_F(WineTest, ClosingGivesBackTheLineSettingsFoundAtOpen) {
    CChild sim;
    const std::vector<std::string> device = StartSim(sim, Via::Pty, "dev", {});
    ASSERT_FALSE(device.empty()) << "velkor-sim did not start";
    const std::string pty = device[1];
    g_pWine->MapComPort(pty);
    ASSERT_EQ(LineSpeed(pty, B4800), B4800);

    const RunResult info = WineVelkor({"info", "--stay", "--port", COM_PORT, "--baud", "57600"});
    EXPECT_EQ(info.code, 0) << info.out << info.err;
    EXPECT_EQ(LineSpeed(pty), B4800);
    StopSim(sim);
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    g_pWine = new CWine;
    ::testing::AddGlobalTestEnvironment(g_pWine);  // gtest owns and deletes it
    return RUN_ALL_TESTS();
}
