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
     "check that the device is powered, that COM5 is its port and",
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
     "velkor flash: COM5 is gone: the device was removed",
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

// The lines after "Summary:" in `out` (a Windows program's CR LF read as plain lines).
std::vector<std::string> SummaryOf(std::string out) {
    out.erase(std::remove(out.begin(), out.end(), '\r'), out.end());
    const std::vector<std::string> lines = Lines(out);
    const auto summary = std::find(lines.begin(), lines.end(), "Summary:");
    return summary == lines.end() ? std::vector<std::string>{}
                                  : std::vector<std::string>(summary + 1, lines.end());
}

// `text` with every `from` replaced by `to`.
std::string Replaced(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// Two devices in one velkor.exe run, each in a process of its own: a silent device does not stop
// the other, and the summary and the exit code are those of the Linux build for the same two
// devices, word for word but for the ports' names. The file's path has blanks, as Windows paths
// often do: each child must get it whole.
TEST_F(WineTest, TwoDevicesInOneRunSumUpAsOnLinux) {
    const std::string folder = In("firmware files");
    const std::string file = folder + "/sample firmware.hex";
    ASSERT_TRUE(fs::create_directory(folder));
    fs::copy_file(SAMPLE, file);
    const std::vector<std::string> silent = {"--silent"};
    CChild sims[4];
    const std::vector<std::string> good = StartWineSim(sims[0], Via::Pty, "win-good", {}, COM_PORT);
    const std::vector<std::string> mute =
        StartWineSim(sims[1], Via::Pty, "win-silent", silent, SECOND_COM_PORT);
    const std::vector<std::string> linuxGood = StartSim(sims[2], Via::Pty, "linux-good");
    const std::vector<std::string> linuxMute = StartSim(sims[3], Via::Pty, "linux-silent", silent);
    ASSERT_FALSE(good.empty() || mute.empty() || linuxGood.empty() || linuxMute.empty())
        << "velkor-sim did not start";

    // Both at once: the silent devices take their 30 version requests.
    CChild onLinux;
    ASSERT_TRUE(onLinux.Start(Join(Join({VELKOR, "flash", SAMPLE}, linuxGood), linuxMute),
                              In("linux.out"), In("linux.err")));
    g_pWine->GuardMachinePorts();
    const RunResult run =
        RunProgram(g_pWine->Command(Join(Join({"flash", WindowsPath(file)}, good), mute)),
                   In("win"), RUN_LIMIT_MS);
    const int linuxCode = onLinux.Wait(RUN_LIMIT_MS);
    const std::string linuxOut = ReadFile(In("linux.out"));

    EXPECT_EQ(run.code, 4) << run.out << run.err;
    EXPECT_EQ(run.code, linuxCode) << linuxOut;
    const std::vector<std::string> summary = SummaryOf(run.out);
    ASSERT_EQ(summary.size(), 2u) << run.out << run.err;
    EXPECT_EQ(summary[0], "  COM5: success");
    EXPECT_TRUE(Contains(summary[1], "  COM6: No response from the device to the version request"))
        << summary[1];
    std::vector<std::string> linuxSummary = SummaryOf(linuxOut);
    for (std::string& line : linuxSummary) {
        line = Replaced(Replaced(line, linuxGood[1], COM_PORT), linuxMute[1], SECOND_COM_PORT);
    }
    EXPECT_EQ(summary, linuxSummary) << linuxOut;
    // Each child's lines carry its port.
    EXPECT_TRUE(Contains(run.out, "[COM5] Verification successfull")) << run.out;

    ASSERT_EQ(StopSim(sims[0]), 0) << ReadFile(In("win-good.sim-err"));
    ExpectFlashHoldsSample("win-good");
    for (CChild& sim : sims) {
        StopSim(sim);
    }
}

// Ctrl-C reaches the parent of a run on two devices: it passes the interrupt on, each child
// stops cleanly without a run request and gives its COM port back, and the run ends as Ctrl-C
// ends one device's.
TEST_F(WineTest, CtrlCStopsEveryDeviceOfARunAndReleasesThePorts) {
    CChild sims[2];
    const std::vector<std::string> slow = {"--delay", "100"};
    const std::vector<std::string> first = StartWineSim(sims[0], Via::Pty, "dev0", slow, COM_PORT);
    const std::vector<std::string> second =
        StartWineSim(sims[1], Via::Pty, "dev1", slow, SECOND_COM_PORT);
    ASSERT_FALSE(first.empty() || second.empty()) << "velkor-sim did not start";

    CChild velkor;
    g_pWine->GuardMachinePorts();
    ASSERT_TRUE(
        velkor.Start(g_pWine->Command(Join(Join({"flash", WindowsPath(SAMPLE)}, first), second)),
                     In("flash.out"), In("flash.err")));
    const auto programming = [&] {
        const std::string out = ReadFile(In("flash.out"));
        return Contains(out, "[COM5] Programming...") && Contains(out, "[COM6] Programming...");
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!programming() && std::chrono::steady_clock::now() < deadline && velkor.Running()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(programming()) << ReadFile(In("flash.out"));
    // SIGINT to the parent alone: Wine hands it over as the console's Ctrl-C.
    velkor.Signal(SIGINT);
    EXPECT_EQ(velkor.Wait(RUN_LIMIT_MS), 128 + SIGINT) << ReadFile(In("flash.err"));
    const std::vector<std::string> summary = SummaryOf(ReadFile(In("flash.out")));
    ASSERT_EQ(summary.size(), 2u) << ReadFile(In("flash.out"));
    for (size_t i = 0; i < summary.size(); ++i) {
        EXPECT_EQ(summary[i].rfind(std::string("  ") + (i == 0 ? COM_PORT : SECOND_COM_PORT) +
                                       ": Interrupted: the device is in its bootloader",
                                   0),
                  0u)
            << summary[i];
        EXPECT_TRUE(Contains(summary[i], "(exit 130)")) << summary[i];
    }

    // Both ports were released: one more run on both finds both bootloaders.
    const RunResult after = WineVelkor(Join(Join({"info", "--stay"}, first), second));
    EXPECT_EQ(after.code, 0) << after.out << after.err;
    EXPECT_TRUE(InOrder(Lines(after.out), {"Summary:", "  COM5: success", "  COM6: success"}))
        << after.out;
    for (int i = 0; i < 2; ++i) {
        StopSim(sims[i]);
        const std::string stats = ReadFile(In("dev" + std::to_string(i) + ".sim-err"));
        EXPECT_TRUE(Contains(stats, "runs 0,")) << stats;
    }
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
