// The command line as people type it: usage mistakes named on one line, short options, defaults
// from the environment and the config file in their order, a port held by another program
// refused before anything is written to it, and files of other formats named with their
// conversion.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "tests/cli/cli_fixture.h"
#include "tests/support/child_process.h"

namespace {

// Sets an environment variable for the lifetime of the object (velkor inherits it).
class ScopedVariable {
  public:
    // The name is kept as a pointer, not copied, so it must outlive the object; the tests here
    // pass string literals. The value may be a temporary, because setenv copies it. The last
    // argument, 1, replaces a value that is already set.
    ScopedVariable(const char* name, const std::string& value) : m_name(name) {
        setenv(name, value.c_str(), 1);
    }
    // The variable is removed, not put back to an earlier value. Objects in one scope die in
    // reverse order, so a nested block limits which runs see a setting.
    ~ScopedVariable() { unsetenv(m_name); }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

  private:
    const char* m_name;
};

class UsageTest : public CliTest {
  protected:
    // Each call replaces the whole file, since ofstream truncates it. The folders are made first
    // because ofstream creates none. The temporary stream closes at the end of its statement, so
    // the text is on disk before a later run of velkor reads it.
    void WriteConfig(const std::string& text) {
        std::filesystem::create_directories(In("config/velkor"));
        std::ofstream(In("config/velkor/velkor.conf")) << text;
    }
    std::string ConfigPath() const { return In("config/velkor/velkor.conf"); }
};

TEST_F(UsageTest, EachMistakeIsNamedOnOneLineWithItsCommand) {
    // A near miss earns one suggestion, as flsh does with flash, while a word close to nothing,
    // such as frobnicate, gets the list of commands or a pointer to the help. Mistakes tied to a
    // command start with "velkor COMMAND:", the others with "velkor:".
    const struct {
        std::vector<std::string> arguments;
        std::string says;  // the whole of stderr, without its line break
    } cases[] = {
        {{"flash", "--port", "/dev/null"},
         "velkor flash: give the hex file: velkor flash FILE --port PORT"},
        {{"verify", "-p", "/dev/null"},
         "velkor verify: give the hex file: velkor verify FILE --port PORT"},
        {{"image"}, "velkor image: give the hex file: velkor image FILE"},
        {{"flsh", SAMPLE}, "velkor: flsh is not a command; did you mean flash?"},
        {{"frobnicate"},
         "velkor: frobnicate is not a command (ports, doctor, image, info, flash, verify, run, "
         "station or records)"},
        {{},
         "velkor: give a command: ports, doctor, image, info, flash, verify, run, station or "
         "records (velkor "
         "--help says what each does)"},
        {{"flash", SAMPLE, "--prot", "/dev/ttyUSB0"},
         "velkor flash: --prot is not an option of velkor flash; did you mean --port?"},
        {{"info", "-p", "/dev/null", "--stya"},
         "velkor info: --stya is not an option of velkor info; did you mean --stay?"},
        {{"flash", SAMPLE, "--port", "/dev/null", "--if-diff"},
         "velkor flash: --if-diff is not an option of velkor flash; did you mean "
         "--if-different?"},
        {{"run", "--port", "/dev/null", "--no-such-option"},
         "velkor run: --no-such-option is not an option of velkor run (velkor run --help lists "
         "them)"},
        {{"--port", "/dev/null", "flash", SAMPLE},
         "velkor: --port belongs after the command: velkor flash FILE --port PORT"},
        {{"flash", SAMPLE, "second.hex", "--port", "/dev/null"},
         "velkor flash: second.hex was not expected: velkor flash FILE --port PORT"},
        {{"flash", SAMPLE, "--port", "/dev/null", "--udp", "127.0.0.1"},
         "velkor flash: --port and --udp cannot go together"},
        {{"info", "--port", "/dev/null", "--baud", "12345"},
         "velkor info: --baud 12345: the bootloader runs at 9600, 19200, 38400, 57600 or 115200 "
         "baud (exit 1)"},
    };
    for (const auto& c : cases) {
        const RunResult run = Velkor(c.arguments);
        EXPECT_EQ(run.code, 1) << c.says << "\n" << run.err;
        // The comparison is exact, so a second line or a changed word fails the case. Scripts that
        // read stdout must get nothing from a refused command line.
        EXPECT_EQ(run.err, c.says + "\n");
        EXPECT_TRUE(run.out.empty()) << run.out;
    }
}

TEST_F(UsageTest, HelpEndsWithThreeExamplesAndNamesTheDefaults) {
    const RunResult help = Velkor({"--help"});
    ASSERT_EQ(help.code, 0);
    std::vector<std::string> lines = Lines(help.out);
    // Blank lines at the end are dropped so that the examples can be counted back from the last
    // line with text.
    while (!lines.empty() && lines.back().empty()) {
        lines.pop_back();
    }
    // The size is unsigned: with fewer than four lines the subtractions below would wrap around
    // and index far outside the vector, so the test has to stop here.
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[lines.size() - 4], "Examples:");
    for (size_t i = lines.size() - 3; i < lines.size(); ++i) {
        // Searching backwards from position 0 can match only at the start, so this checks that the
        // line is indented by two spaces.
        EXPECT_EQ(lines[i].rfind("  ", 0), 0u) << lines[i];
        EXPECT_TRUE(Contains(lines[i], "velkor ")) << lines[i];
    }
    for (const char* word : {"VELKOR_PORT", "VELKOR_BAUD", "VELKOR_HID", "velkor.conf",
                             "Exit status:", "no response from the device"}) {
        EXPECT_TRUE(Contains(help.out, word)) << word;
    }
    const RunResult flashHelp = Velkor({"flash", "--help"});
    EXPECT_TRUE(Contains(flashHelp.out, "-p,--port PORT")) << flashHelp.out;
    EXPECT_TRUE(Contains(flashHelp.out, "-b,--baud")) << flashHelp.out;
}

// A full update run with -p, -b and -q must leave the sample in the simulator's flash. The tag
// "short" ties the simulator to the flash that is checked at the end.
TEST_F(UsageTest, ShortOptionsReachTheDevice) {
    CChild sim;
    const std::vector<std::string> device = StartSim(sim, Via::Pty, "short");
    ASSERT_FALSE(device.empty());
    const RunResult run = Velkor({"flash", SAMPLE, "-p", device[1], "-b", "57600", "-q"});
    EXPECT_EQ(run.code, 0) << run.out << run.err;
    EXPECT_EQ(StopSim(sim), 0);
    ExpectFlashHoldsSample("short");
}

TEST_F(UsageTest, EnvironmentAndConfigFileFillInWhatTheCommandLineLeavesOut) {
    // Which port was used shows in the failure to open it.
    auto opened = [](const std::string& port) {
        // The rate is valid whenever this text is expected, so the run gets as far as opening the
        // port, and the path in the error tells which source won.
        return "velkor info: Cannot open " + port + ": No such file or directory (exit 2)\n";
    };
    // None of the three device nodes is meant to exist, and each name states its source.
    const std::string cliPort = "/dev/velkor-test-command-line";
    const std::string envPort = "/dev/velkor-test-environment";
    const std::string filePort = "/dev/velkor-test-config-file";
    // The rate is wrong on purpose: it must be refused when the file alone supplies it and go
    // unnoticed once the environment or the command line gives another.
    WriteConfig("# the line's port\nport = \"" + filePort + "\"\nbaud = 12345\n");

    // The file alone: its port, and its bad rate named with the file.
    RunResult run = Velkor({"info"});
    // Exit 1, not 2, shows that the rate is checked before the port is opened; otherwise the
    // missing node would be reported first.
    EXPECT_EQ(run.code, 1) << run.err;
    EXPECT_EQ(run.err, "velkor info: baud = 12345 in " + ConfigPath() +
                           ": the bootloader runs at 9600, 19200, 38400, 57600 or 115200 baud "
                           "(exit 1)\n");
    // Only the rate is overridden, so the port still comes from the file. Settings are filled in
    // one by one, not as a set.
    run = Velkor({"info", "-b", "115200"});
    EXPECT_EQ(run.code, 2) << run.err;
    EXPECT_EQ(run.err, opened(filePort));
    {
        // The environment before the file.
        ScopedVariable port("VELKOR_PORT", envPort);
        // This valid rate hides the file's 12345, without which the run would end at the rate and
        // never show which port was chosen.
        ScopedVariable baud("VELKOR_BAUD", "19200");
        run = Velkor({"info"});
        EXPECT_EQ(run.code, 2) << run.err;
        EXPECT_EQ(run.err, opened(envPort));
        // The command line before both; another kind of device replaces the default's whole.
        run = Velkor({"info", "--port", cliPort});
        EXPECT_EQ(run.err, opened(cliPort));
        // The address is refused with exit 1, but the error must be about the address alone. If
        // VELKOR_PORT were still in play, the run would name that port or complain of two devices.
        run = Velkor({"info", "--udp", "127.0.0.1:0"});
        EXPECT_EQ(run.code, 1) << run.err;
        EXPECT_FALSE(Contains(run.err, envPort)) << run.err;
        EXPECT_FALSE(Contains(run.err, "cannot go together")) << run.err;
    }
    {
        // VELKOR_PORT ended with the block above, so the file's port applies again, while "fast"
        // takes the place of the file's rate. The error must name the variable, not the file.
        ScopedVariable baud("VELKOR_BAUD", "fast");
        run = Velkor({"info"});
        EXPECT_EQ(run.code, 1);
        EXPECT_EQ(run.err,
                  "velkor info: VELKOR_BAUD=fast: the bootloader runs at 9600, 19200, 38400, "
                  "57600 or 115200 baud (exit 1)\n");
        // VELKOR_BAUD=fast is still set here, so the expected message also shows that two devices
        // in the environment are reported before a bad rate.
        ScopedVariable hid("VELKOR_HID", "04D8:003C");
        ScopedVariable port("VELKOR_PORT", envPort);
        run = Velkor({"info"});
        EXPECT_EQ(run.code, 1);
        EXPECT_EQ(run.err, "velkor info: VELKOR_PORT=" + envPort +
                               " and VELKOR_HID=04D8:003C name two devices: unset one (exit 1)\n");
    }
    // All the scoped variables are gone by now, and this text replaces the earlier file, so the
    // misspelt key is the only thing left to complain about.
    WriteConfig("prot = /dev/ttyUSB0\n");
    run = Velkor({"info"});
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.err, "velkor info: " + ConfigPath() +
                           ": prot is not a setting; did you mean port? (settings: port, udp, "
                           "hid, baud, timeout) (exit 1)\n");
    // Two devices are a conflict within one source; across sources the stronger one simply wins,
    // as the --udp run above shows.
    WriteConfig("port = /dev/ttyUSB0\nudp = 127.0.0.1\n");
    run = Velkor({"info"});
    EXPECT_EQ(run.code, 1);
    EXPECT_TRUE(Contains(run.err, "name two devices: keep one")) << run.err;
}

TEST_F(UsageTest, DefaultsFromTheEnvironmentReachTheDevice) {
    CChild sim;
    const std::vector<std::string> device = StartSim(sim, Via::Pty, "environment");
    ASSERT_FALSE(device.empty());
    // The file gives no port, so that must come from VELKOR_PORT. Its rate of 9600 gives way to
    // the 57600 of the environment, and its timeout has no rival.
    WriteConfig("timeout = 100\nbaud = 9600\n");
    ScopedVariable port("VELKOR_PORT", device[1]);
    ScopedVariable baud("VELKOR_BAUD", "57600");
    const RunResult run = Velkor({"flash", SAMPLE, "-q"});
    EXPECT_EQ(run.code, 0) << run.out << run.err;
    EXPECT_EQ(StopSim(sim), 0);
    ExpectFlashHoldsSample("environment");
}

// A pseudo-terminal whose master this test holds: what velkor writes to the port arrives here.
class HeldPortTest : public UsageTest {
  protected:
    void SetUp() override {
        UsageTest::SetUp();
        // O_NONBLOCK lets Written() return when nothing is waiting instead of hanging. O_CLOEXEC
        // keeps the master out of the programs the test starts, and O_NOCTTY stops it from
        // becoming the test's controlling terminal.
        m_master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(m_master, 0);
        // The other end cannot be opened by path until grantpt and unlockpt have both succeeded.
        ASSERT_EQ(grantpt(m_master), 0);
        ASSERT_EQ(unlockpt(m_master), 0);
        // ptsname returns a buffer that a later call may overwrite, so the path is copied into a
        // string.
        m_port = ptsname(m_master);
    }
    void TearDown() override {
        // TearDown also runs after a failed SetUp, when there may be no descriptor to close.
        if (m_master >= 0) {
            close(m_master);
        }
        UsageTest::TearDown();
    }
    // The bytes written to the port so far.
    std::string Written() const {
        // Reading consumes the bytes, so each call returns only what arrived since the one before.
        // The loop ends on the first result of zero or less, which includes an empty non-blocking
        // read.
        std::string bytes;
        char buffer[256];
        for (ssize_t n; (n = read(m_master, buffer, sizeof(buffer))) > 0;) {
            bytes.append(buffer, static_cast<size_t>(n));
        }
        return bytes;
    }

    int m_master = -1;
    std::string m_port;
};

TEST_F(HeldPortTest, AProgramReadingThePortIsNamedBeforeAnyByteIsWritten) {
    CChild reader;
    // The shell opens the port on descriptor 3 before it prints "ready", then exec turns the same
    // process into cat. The PID therefore stays the one Start gave, while the name that velkor
    // reports becomes cat.
    ASSERT_TRUE(reader.Start({"/bin/sh", "-c", "exec 3<" + m_port + "; echo ready; exec cat <&3"},
                             "", In("reader.err")));
    std::string line;
    // Waiting for "ready" guarantees that the port is held before velkor looks; without it the
    // check could run too early and find no holder.
    ASSERT_TRUE(reader.FirstLine(line, START_LIMIT_MS));
    const std::string pid = std::to_string(reader.Pid());

    for (const std::vector<std::string>& command :
         {std::vector<std::string>{"flash", SAMPLE, "--port", m_port},
          std::vector<std::string>{"info", "--port", m_port, "--json"}}) {
        const RunResult run = Velkor(command);
        EXPECT_EQ(run.code, 2) << run.out << run.err;
        EXPECT_TRUE(Contains(run.err, "Cannot open " + m_port + ": held by cat (PID " + pid +
                                          "); close that program and try again"))
            << run.err;
        // This is checked after each command, so a stray byte is blamed on the run that sent it.
        EXPECT_EQ(Written(), "") << "velkor wrote to a port another program reads";
    }

    // --force opens it all the same: the wake string goes out.
    const RunResult forced = Velkor({"info", "--port", m_port, "--force", "--timeout", "1"});
    EXPECT_EQ(forced.code, 5) << forced.out << forced.err;
    EXPECT_FALSE(Contains(forced.err, "held by")) << forced.err;
    // The loop above left the master empty, so any bytes found here come from the forced run.
    // Nothing answers them, which is why that run still fails.
    EXPECT_FALSE(Written().empty());
}

TEST_F(UsageTest, FilesOfOtherFormatsAreNamedWithTheirConversion) {
    // Contents with zero bytes are built with an explicit length, 16 and 8, because a plain
    // literal would end at its first zero. The ELF literal is split after \x7f, since E is a hex
    // digit and would otherwise join the escape.
    const struct {
        const char* name;
        std::string content;
        std::string says;  // on stderr
    } cases[] = {
        {"app.elf",
         std::string("\x7f"
                     "ELF\x01\x01\x01\0\0\0\0\0\0\0\0\0",
                     16) +
             "rest",
         ": an ELF file (a linker's output), not Intel HEX: convert it with objcopy -O ihex "},
        {"app.s19",
         "S00F000068656C6C6F202020202000003C\nS1130000285F245F2212226A000424290008237C2A\n",
         ": Motorola S-records, not Intel HEX: convert them with srec_cat "},
        {"bom.hex", "\xEF\xBB\xBF:020000041D00DD\n:00000001FF\n",
         ": Intel HEX behind a UTF-8 byte order mark, which no record may begin with: remove "
         "the mark with sed -i"},
        {"app.bin", std::string("\x00\x01\x02\xFF\xFE\x10\x00\x00", 8),
         ": a binary image, not Intel HEX; if it begins at the program flash (0x9D000000), "
         "convert it with srec_cat "},
    };
    for (const auto& c : cases) {
        const std::string path = In(c.name);
        std::ofstream(path, std::ios::binary) << c.content;
        for (const std::vector<std::string>& command :
             {std::vector<std::string>{"image", path},
              std::vector<std::string>{"flash", path, "--port", "/dev/null"}}) {
            const RunResult run = Velkor(command);
            EXPECT_EQ(run.code, 2) << c.name << ": " << run.err;
            // The path stands directly before the explanation, so the user sees which file is
            // meant.
            EXPECT_TRUE(Contains(run.err, path + c.says)) << run.err;
            EXPECT_EQ(Lines(run.err).size(), 1u) << run.err;
        }
    }
}

}  // namespace
