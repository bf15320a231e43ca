// velkor.exe, the Windows build, end to end under Wine against the Linux velkor-sim (see
// wine_fixture.h): each flash is judged by the simulator's flash dump and the tests' own hex
// reader.
#include <nlohmann/json.hpp>

#include "tests/windows/wine_fixture.h"

namespace {

using namespace wine;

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

class WineEndToEnd : public WineTest, public ::testing::WithParamInterface<WineCase> {};

TEST_P(WineEndToEnd, ExitCodeOutputAndFlash) {
    const WineCase& c = GetParam();
    CChild sim;
    // Beyond the COM names Wine knows (COM1 to COM256, all switched off but the tests' own).
    std::vector<std::string> device = {"--port", "COM300"};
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
     "velkor flash: No response from the device to the version request (30 tries of 200 ms); "
     "check that the device is powered, that ",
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
    // The simulator closes its pseudo-terminal mid-programming: COM5 is gone, not silent.
    {"port_vanishes",
     true,
     Via::Pty,
     {"--disappear-after", "8"},
     {"flash", "FILE"},
     false,
     5,
     "",
     "COM5 is gone: the device was removed",
     Flash::NotJudged},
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
     "velkor info: COM300: no such serial port (see `velkor ports`) (exit 2)",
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
    g_pWine->GuardMachinePorts();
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
    wine::g_pWine = new wine::CWine;
    ::testing::AddGlobalTestEnvironment(wine::g_pWine);  // gtest owns and deletes it
    return RUN_ALL_TESTS();
}
