// velkor-gui.exe, the window on Windows, under Wine against the Linux velkor-sim (see
// wine_fixture.h). The test tree's driver (window_driver.cpp) starts the window, presses its
// buttons, answers its boxes and prints what it shows; each case is judged by those lines, by
// the simulator's counters and by its flash.
#include "tests/windows/wine_fixture.h"

namespace {

using namespace wine;

// Control ids of the window's template.
const std::string LOAD = "1000";
// The same button ends the link: refused_file presses it once to connect and again to disconnect.
// Cases that finish unlinked expect its caption to read "Connect".
const std::string CONNECT = "1012";
const std::string PROGRAM = "1016";

// The lines the driver printed with `key`, without the key.
std::vector<std::string> Said(const std::string& out, const std::string& key) {
    std::vector<std::string> values;
    for (const std::string& line : Lines(out)) {
        // rfind with position 0 can match only at the start of the line, so this is a prefix test.
        // With key "log", "log: Flash Erased" yields "Flash Erased"; with key "port", "port-free:
        // yes" is left out because the colon must follow the key directly.
        if (line.rfind(key + ": ", 0) == 0) {
            values.push_back(line.substr(key.size() + 2));
        }
    }
    return values;
}

// `said` equals `pattern`, where one * in the pattern stands for any text (a time, a rate).
bool Matches(const std::string& said, const std::string& pattern) {
    // Only the first * is a wildcard; a second one would be compared as a plain character.
    const size_t star = pattern.find('*');
    if (star == std::string::npos) {
        return said == pattern;
    }
    const std::string before = pattern.substr(0, star);
    const std::string after = pattern.substr(star + 1);
    // The length test must come first. It keeps the two halves from sharing characters ("aba" does
    // not match "ab*ba", 3 < 4) and keeps the subtraction below from wrapping around when the text
    // is shorter than the tail.
    return said.size() >= before.size() + after.size() && said.rfind(before, 0) == 0 &&
           said.compare(said.size() - after.size(), after.size(), after) == 0;
}

// Sample also makes the test require a progress bar that ended at its range. verification_mismatch
// uses it too: there the whole file is written and only the reported CRC is wrong.
enum class Flash {
    Sample,     // its flash holds the sample file, whole
    NotJudged,  // only the counters matter
};

// One row of the table. CASES fills the fields by position, so a field added or moved here must be
// added or moved in every row.
struct WindowCase {
    const char* name;
    std::vector<std::string> simOptions;
    // The window's command line (FILE: the firmware, BAD: a refused one) and the driver's steps.
    std::vector<std::string> arguments;
    // Run strictly in order. The first step whose wait ends makes the driver exit with 1, which
    // fails the case, and the steps after it never run.
    std::vector<std::string> steps;
    // Judged from the "log" lines that a show step printed, so a case that lists any needs a show
    // while the window is still open, as esc_then_yes_mid_update does before its esc.
    std::vector<std::string> logInOrder;
    // Compared with whole log lines as they stand: neither * nor FILE has a meaning here.
    std::vector<std::string> notInLog;
    std::vector<std::string> driverSays;  // whole lines of the driver's output
    // The comma closes the number: "runs 1," is not found in "runs 12,", while "runs 1" would be.
    std::vector<std::string> simSays;     // parts of the simulator's counters line
    Flash flash;
};

class WineWindow : public WineTest, public ::testing::WithParamInterface<WindowCase> {
  protected:
    // A missing window program, driver or display is a failure and not a skip. A fatal failure in
    // SetUp also keeps the test body from running.
    void SetUp() override {
        WineTest::SetUp();
        if (!g_pWine->HasWindow() || EnvironmentVariable("DISPLAY").empty()) {
            GTEST_FAIL() << "run the window table through ./run test-windows (velkor-gui.exe, "
                            "its driver and an X server)";
        }
    }

    // Applied to arguments, steps and expected driver lines alike, so both sides name the same
    // Windows path. BAD counts only as the entire text, while FILE is also replaced inside a
    // longer one: "file=FILE" becomes "file=" plus the path. Only the first FILE is replaced, and
    // text with neither word comes back unchanged.
    std::string Substitute(const std::string& text) {
        if (text == "FILE") {
            return WindowsPath(SAMPLE);
        }
        if (text == "BAD") {
            return WindowsPath(BadFile());
        }
        const size_t at = text.find("FILE");
        return at == std::string::npos
                   ? text
                   : text.substr(0, at) + WindowsPath(SAMPLE) + text.substr(at + 4);
    }

    RunResult Drive(const std::vector<std::string>& arguments,
                    const std::vector<std::string>& steps) {
        std::vector<std::string> guiArguments;
        for (const std::string& argument : arguments) {
            guiArguments.push_back(Substitute(argument));
        }
        std::vector<std::string> driverSteps;
        for (const std::string& step : steps) {
            driverSteps.push_back(Substitute(step));
        }
        g_pWine->GuardMachinePorts();
        // The counter gives each run its own output name, driver0 and then driver1, so a second
        // call in one test would not reuse the first one's. The limit covers the whole list of
        // steps, not a single one.
        return RunProgram(g_pWine->DriverCommand(guiArguments, driverSteps),
                          In("driver" + std::to_string(m_runs++)), 3 * RUN_LIMIT_MS);
    }
};

TEST_P(WineWindow, DrivenAsATechnicianWould) {
    const WindowCase& c = GetParam();
    CChild sim;
    ASSERT_FALSE(StartWineSim(sim, Via::Pty, "dev", c.simOptions).empty())
        << "velkor-sim did not start";
    // A copy, because the parameter is shared and const and the screenshot step may be inserted
    // below.
    std::vector<std::string> steps = c.steps;
    // `./run windows-screenshot`: the picture of the window after a successful update.
    const std::string pictures = EnvironmentVariable("VELKOR_SCREENSHOT_DIR");
    // The picture step goes right after show, before CLOSE takes the window away. The case must
    // keep a show step: without one, find returns end() and the + 1 would step past it.
    if (!pictures.empty() && std::string(c.name) == "full_update") {
        steps.insert(std::find(steps.begin(), steps.end(), "show") + 1,
                     "snap=" + WindowsPath(pictures + "/screenshot-windows.bmp"));
    }
    const RunResult run = Drive(c.arguments, steps);
    EXPECT_EQ(run.code, 0) << run.out << run.err;
    const std::vector<std::string> log = Said(run.out, "log");
    EXPECT_TRUE(InOrder(log, c.logInOrder)) << run.out;
    for (const std::string& line : c.notInLog) {
        EXPECT_EQ(std::find(log.begin(), log.end(), line), log.end()) << line << "\n" << run.out;
    }
    const std::vector<std::string> lines = Lines(run.out);
    for (const std::string& line : c.driverSays) {
        // Any line of the output will do, wherever it stands; with several show steps it is enough
        // that one of them printed it.
        EXPECT_TRUE(
            std::any_of(lines.begin(), lines.end(),
                        [&](const std::string& said) { return Matches(said, Substitute(line)); }))
            << line << "\n"
            << run.out;
    }
    // The simulator is stopped before its counters are read, so the file is complete by then. Its
    // name follows the "dev" given to StartWineSim.
    ASSERT_EQ(StopSim(sim), 0) << ReadFile(In("dev.sim-err"));
    const std::string counters = ReadFile(In("dev.sim-err"));
    for (const std::string& part : c.simSays) {
        EXPECT_TRUE(Contains(counters, part)) << part << "\n" << counters;
    }
    if (c.flash == Flash::Sample) {
        ExpectFlashHoldsSample("dev");
        // The bar stands at its range once the whole file went out.
        const std::vector<std::string> progress = Said(run.out, "progress");
        // Stops here when no show step ran, since back() on an empty vector is undefined. The last
        // progress line is the one judged, as earlier ones may show a bar still moving.
        ASSERT_FALSE(progress.empty()) << run.out;
        unsigned position = 0;
        unsigned range = 0;
        ASSERT_EQ(std::sscanf(progress.back().c_str(), "%u %u", &position, &range), 2);
        // Without this, a bar that was never set up, "0 0", would pass the equality below.
        EXPECT_GT(range, 0u);
        EXPECT_EQ(position, range) << run.out;
    }
}

// The window's program answers --version on the console it was started from, without a window.
TEST_F(WineTest, WindowProgramSaysItsVersion) {
    const std::string gui = EnvironmentVariable("VELKOR_WINDOWS_GUI");
    ASSERT_FALSE(gui.empty()) << "run through ./run test-windows";
    const RunResult version = RunProgram({EnvironmentVariable("VELKOR_WINE"), gui, "--version"},
                                         In("gui-version"), RUN_LIMIT_MS);
    EXPECT_EQ(version.code, 0) << version.err;
    EXPECT_EQ(version.out, "velkor-gui " VELKOR_VERSION "\n");
    // A port name that is not a COM port must be refused on the console too, with exit code 1 and
    // the reason on stderr.
    const RunResult mistake =
        RunProgram({EnvironmentVariable("VELKOR_WINE"), gui, "--port", "LPT1"}, In("gui-mistake"),
                   RUN_LIMIT_MS);
    EXPECT_EQ(mistake.code, 1);
    EXPECT_TRUE(Contains(mistake.err, "velkor-gui: --port LPT1: not a COM port")) << mistake.err;
}

// Closing the window at the end of a case: Esc, "Confirm Exit?", Yes, and the window ends.
const std::vector<std::string> CLOSE = {"esc", "box=yes", "exit"};

// Takes the steps by value and returns the extended copy, so CLOSE can be appended to many rows
// unchanged. CLOSE has to stay defined above CASES: objects in one source file are initialized in
// order of definition.
std::vector<std::string> Then(std::vector<std::string> steps,
                              const std::vector<std::string>& more) {
    steps.insert(steps.end(), more.begin(), more.end());
    return steps;
}

// In silent_device the counters confirm the message: 30 tries send 30 frames, and 30 x 200 ms is 6
// s, well inside the driver's 60 s wait. esc_then_yes_mid_update spells out its own ending instead
// of using CLOSE, because the port can be tested only after the exit step.
const WindowCase CASES[] = {
    {"full_update",
     {},
     {"--port", "COM5"},
     Then({"click=" + LOAD, "file=FILE", "log=Hex file loaded successfully", "click=" + CONNECT,
           "log=Device connected", "click=" + PROGRAM, "log=Device disconnected", "bar-full",
           "show"},
          CLOSE),
     {"Device connected", "Bootloader Firmware Version: 1.0", "Flash Erased", "Programming...",
      "Programming completed", "Verification successfull", "Running application",
      "Device disconnected"},
     {},
     {"caption: QZ417 Firmware Manager V1.0", "path: FILE", "connect: Connect",
      "status: Programmed 6.0 KiB in *, verified CRC 0x3835", "box: Exit: Confirm Exit?",
      "exit: 0"},
     {"erases 1,", "runs 1,"},
     Flash::Sample},
    {"silent_device",
     {"--silent"},
     {"--port", "COM5", "FILE"},
     Then({"click=" + CONNECT, "log=No Response from the device. Operation failed", "show"}, CLOSE),
     {"Booting device...", "Invoking bootloader...",
      "No Response from the device. Operation failed"},
     {"Device connected"},
     {"connect: Connect", "enabled: 1000=on 1012=on 1016=off 1007=on 1008=off 1022=off",
      "status: No response from the device to the version request (30 tries of 200 ms); check "
      "that the device is powered, that COM5 is its port and that its bootloader runs at 57600 "
      "baud"},
     {"frames 30,", "erases 0,"},
     Flash::NotJudged},
    {"verification_mismatch",
     {"--wrong-crc"},
     {"--port", "COM5", "FILE"},
     Then({"click=" + CONNECT, "log=Device connected", "click=" + PROGRAM,
           "log=Device disconnected", "bar-full", "show"},
          CLOSE),
     {"Device connected", "Flash Erased", "Programming completed", "Verification failed",
      "Device disconnected"},
     {"Running application", "Verification successfull"},
     {"connect: Connect"},
     {"erases 1,", "runs 0,"},
     Flash::Sample},
    {"refused_file",
     {},
     {"--port", "COM5", "BAD"},
     Then({"box=ok", "show", "click=" + CONNECT, "log=Device connected", "show", "click=" + CONNECT,
           "log=Device disconnected", "show"},
          CLOSE),
     {"Hex file loading failed", "Device connected", "Running application", "Device disconnected"},
     {"Flash Erased"},
     {"enabled: 1000=on 1012=on 1016=off 1007=off 1008=off 1022=off", "path: No file selected!"},
     {"erases 0,", "records 0,"},
     Flash::NotJudged},
    {"esc_then_yes_mid_update",
     {"--delay", "100"},
     {"--port", "COM5", "FILE"},
     {"click=" + CONNECT, "log=Device connected", "click=" + PROGRAM, "log=Programming...", "show",
      "esc", "box=yes", "exit", "port=COM5"},
     {"Device connected", "Flash Erased", "Programming..."},
     {},
     {"box: Exit: Confirm Exit? Closing now stops the link to the device without starting its "
      "application.",
      "exit: 0", "port-free: yes"},
     {"erases 1,", "runs 0,"},
     Flash::NotJudged},
    // The simulator closes its pseudo-terminal mid-programming: the COM port is gone, and the
    // window says so rather than blaming a silent device.
    {"port_vanishes_mid_update",
     {"--disappear-after", "8"},
     {"--port", "COM5", "FILE"},
     Then({"click=" + CONNECT, "log=Device connected", "click=" + PROGRAM,
           "log=is gone: the device was removed", "show"},
          CLOSE),
     {"Device connected", "Flash Erased", "Programming..."},
     {"Running application"},
     {"status: COM5 is gone: the device was removed; the device is in its bootloader "
      "with its flash partly programmed"},
     {"erases 1,", "runs 0,"},
     Flash::NotJudged},
    {"both_captions",
     {},
     {"--port", "COM5"},
     Then({"about-menu", "about", "f1", "about", "esc", "box=no", "show"}, CLOSE),
     {},
     {},
     {"caption: QZ417 Firmware Manager V1.0", "about: About Velkor", "port: COM5"},
     {"frames 0,"},
     Flash::NotJudged},
};

INSTANTIATE_TEST_SUITE_P(Cases, WineWindow, ::testing::ValuesIn(CASES),
                         [](const ::testing::TestParamInfo<WindowCase>& param) {
                             // The name becomes the last part of the test's name, as in
                             // Cases/WineWindow.DrivenAsATechnicianWould/full_update. GoogleTest
                             // requires it to be unique and made of letters, digits and
                             // underscores.
                             return std::string(param.param.name);
                         });

}  // namespace
