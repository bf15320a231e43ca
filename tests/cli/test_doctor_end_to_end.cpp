// `velkor doctor` and the device-finding options end to end: velkor-sim on a pseudo-terminal
// and on 127.0.0.1, velkor run as root and as the unprivileged user 65534.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/cli/cli_fixture.h"
#include "tests/support/child_process.h"

namespace {

const std::string SETPRIV = "/usr/bin/setpriv";

// A fixture of its own, apart from CliTest, because it must also run velkor as another user. Each
// test gets a fresh folder that holds the output of its runs.
class DoctorTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(access(VELKOR.c_str(), X_OK), 0) << VELKOR << " is not built";
        ASSERT_EQ(access(SIM.c_str(), X_OK), 0) << SIM << " is not built";
        // mkdtemp writes the final name over the X characters, so the pattern has to be a writable
        // array. The folder it makes is open to its owner only.
        char pattern[] = "/tmp/velkor-doctor-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_folder = pattern;
    }
    void TearDown() override {
        // With an error code remove_all reports a failure instead of throwing, so a leftover file
        // cannot fail a test that passed.
        std::error_code ignored;
        std::filesystem::remove_all(m_folder, ignored);
    }

    // Starts velkor-sim with `mode` (--pty or --udp 0); the first line it prints, "" on failure.
    std::string StartSim(CChild& sim, const std::vector<std::string>& mode) {
        std::vector<std::string> argv = {SIM};
        argv.insert(argv.end(), mode.begin(), mode.end());
        std::string first;
        // The first line doubles as the sign that the simulator is ready. The process belongs to
        // the caller's CChild and keeps running after this returns.
        if (!sim.Start(argv, "", m_folder + "/sim-err") || !sim.FirstLine(first, START_LIMIT_MS)) {
            return "";
        }
        return first;
    }

    // Runs velkor with `arguments`; as the unprivileged user when `asNobody`, from a copy in
    // the test's folder, because the build tree may lie below a folder closed to that user.
    RunResult Velkor(const std::vector<std::string>& arguments, bool asNobody = false) {
        // The counter gives every run its own pair of output files: the first writes 0.out and
        // 0.err, the second 1.out and 1.err.
        const std::string tag = m_folder + "/" + std::to_string(m_runs++);
        std::vector<std::string> argv;
        std::string program = VELKOR;
        if (asNobody) {
            // setpriv changes the identity and then executes the program that follows in argv.
            // Clearing the groups matters: a supplementary group left over from root could still
            // grant access and spoil the result.
            argv = {SETPRIV, "--reuid=65534", "--regid=65534", "--clear-groups"};
            program = m_folder + "/velkor";
            std::error_code error;
            // A second unprivileged run copies again, hence the overwrite option. Errors are not
            // checked here; a missing copy shows up as a failed run.
            std::filesystem::copy_file(VELKOR, program,
                                       std::filesystem::copy_options::overwrite_existing, error);
            // mkdtemp left the folder closed to others, so user 65534 could not reach the copy
            // without this.
            std::filesystem::permissions(m_folder, std::filesystem::perms(0755), error);
        }
        argv.push_back(program);
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        CChild velkor;
        RunResult result;
        // If the program cannot be started, the result keeps its initial values and no output
        // files are read.
        if (velkor.Start(argv, tag + ".out", tag + ".err")) {
            result.code = velkor.Wait(RUN_LIMIT_MS);
            result.out = ReadFile(tag + ".out");
            result.err = ReadFile(tag + ".err");
        }
        return result;
    }

    std::string m_folder;
    int m_runs = 0;
};

}  // namespace

TEST_F(DoctorTest, SimulatedPortPassesForRootAndNamesTheFixForAnUnprivilegedUser) {
    CChild sim;
    const std::string pty = StartSim(sim, {"--pty"});
    ASSERT_FALSE(pty.empty());

    const RunResult root = Velkor({"doctor", "--port", pty});
    EXPECT_EQ(root.code, 0) << root.out << root.err;
    EXPECT_TRUE(Contains(root.out, "[ ok ] access: you (root")) << root.out;
    // The PID must be that of the simulator this test started, so finding just any velkor-sim is
    // not enough.
    EXPECT_TRUE(Contains(root.out,
                         "velkor-sim (PID " + std::to_string(sim.Pid()) + ") serves the other end"))
        << root.out;
    EXPECT_TRUE(Contains(root.out, "checks passed")) << root.out;

    // Only root can switch to another user. The skip leaves the test at this point, after the
    // checks that need no switch.
    if (geteuid() != 0 || access(SETPRIV.c_str(), X_OK) != 0) {
        GTEST_SKIP() << "running as another user needs root and setpriv";
    }
    const RunResult nobody = Velkor({"doctor", "--port", pty}, true);
    EXPECT_EQ(nobody.code, 2) << nobody.out << nobody.err;
    EXPECT_TRUE(Contains(nobody.out, "[FAIL] access: you (")) << nobody.out;
    EXPECT_TRUE(Contains(nobody.out, "Permission denied")) << nobody.out;
    EXPECT_TRUE(Contains(nobody.out, "fix: only its owner root may open it")) << nobody.out;
    EXPECT_TRUE(Contains(nobody.out, "processes of other users could not be looked at"))
        << nobody.out;

    // An update on that node fails before a byte is written, with the same diagnosis and fix,
    // once, on its one error line.
    const std::string file = m_folder + "/firmware.hex";
    // The sample is copied into the test's folder, which the unprivileged run opens to that user,
    // because the source tree may be closed to it.
    std::filesystem::copy_file(SAMPLE, file);
    const RunResult flash = Velkor({"flash", file, "--port", pty}, true);
    EXPECT_EQ(flash.code, 2) << flash.out << flash.err;
    EXPECT_TRUE(Contains(flash.err, "Cannot open " + pty + ": Permission denied (root:"))
        << flash.err;
    EXPECT_TRUE(Contains(flash.err, "); only its owner root may open it: run as root"))
        << flash.err;
    // The first and the last match are at the same place only if the text occurs once. The checks
    // above have already ruled out that it is absent.
    EXPECT_EQ(flash.err.find("Cannot open"), flash.err.rfind("Cannot open")) << flash.err;
    // Joining a group would not help on a node that only its owner may open, so the advice must
    // not mention one.
    EXPECT_FALSE(Contains(flash.err, "dialout")) << flash.err;
}

TEST_F(DoctorTest, PortHeldByAnotherProgramFailsWithItsPid) {
    CChild sim;
    const std::string pty = StartSim(sim, {"--pty"});
    ASSERT_FALSE(pty.empty());
    CChild holder;
    // The shell opens the port for reading and writing, reports "ready", and becomes sleep with
    // the same PID and the descriptor still open. The port stays held for up to 60 seconds, well
    // past the check.
    ASSERT_TRUE(holder.Start({"/bin/sh", "-c", "exec 3<>" + pty + "; echo ready; exec sleep 60"},
                             "", "/dev/null"));
    std::string line;
    ASSERT_TRUE(holder.FirstLine(line, START_LIMIT_MS));
    const RunResult result = Velkor({"doctor", "--port", pty});
    EXPECT_EQ(result.code, 2) << result.out;
    EXPECT_TRUE(Contains(result.out, "[FAIL] holder: " + pty + " is held by ")) << result.out;
    EXPECT_TRUE(Contains(result.out, "(PID " + std::to_string(holder.Pid()) + ")")) << result.out;
    // The suggested command must carry the holder's own PID, since a user may paste it as it
    // stands.
    EXPECT_TRUE(Contains(result.out, "kill " + std::to_string(holder.Pid()))) << result.out;
}

TEST_F(DoctorTest, UdpAddressIsRoutedAndAClosedPortIsRefused) {
    CChild sim;
    // Port 0 lets the system pick a free one, and the simulator's first line tells which, so
    // parallel runs do not collide.
    const std::string port = StartSim(sim, {"--udp", "0"});
    ASSERT_FALSE(port.empty());
    const RunResult listening = Velkor({"doctor", "--udp", "127.0.0.1:" + port});
    EXPECT_EQ(listening.code, 0) << listening.out;
    EXPECT_TRUE(Contains(listening.out, "[ ok ] route: 127.0.0.1 is this machine"))
        << listening.out;
    // The same port is tried again once nobody listens on it. On the local machine the kernel then
    // answers with an ICMP error, so doctor can report a refusal and not mere silence.
    sim.Terminate(START_LIMIT_MS);

    const RunResult closed = Velkor({"doctor", "--udp", "127.0.0.1:" + port});
    EXPECT_EQ(closed.code, 2) << closed.out;
    EXPECT_TRUE(Contains(closed.out, "[FAIL] answer: 127.0.0.1:" + port +
                                         " refused the packet (ICMP port unreachable)"))
        << closed.out;
}

TEST_F(DoctorTest, UdevRuleForGivenIdsAndDeviceSelectorsThatMatchNothing) {
    const RunResult rule = Velkor({"ports", "--udev-rule", "04D8:003C"});
    EXPECT_EQ(rule.code, 0);
    // The printed rule must equal the shipped rules file byte for byte, so a change to either one
    // has to be made in both.
    EXPECT_EQ(rule.out, ReadFile(std::string(VELKOR_SOURCE_DIR) + "/res/60-velkor.rules"));

    // Exit 1 stands for a selector that is malformed or contradictory, exit 2 for a well-formed
    // one that finds no device: "usb:04D8:" is the former, "usb:NO-SUCH-SERIAL" the latter.
    const struct {
        std::vector<std::string> arguments;
        int code;
        const char* says;
    } cases[] = {
        {{"ports", "--udev-rule", "04D8"}, 1, "expected VID:PID"},
        {{"info", "--port", "usb:NO-SUCH-SERIAL"}, 2, "no such serial port of a USB device"},
        {{"info", "--port", "usb:04D8:"}, 1, "expected usb:SERIAL"},
        {{"info", "--hid", "04D8:003C:"}, 1, "expected VID:PID or VID:PID:SERIAL"},
        {{"doctor", "--port", "/nonexistent/ttyUSB9"}, 2, "No such file or directory"},
        {{"doctor", "--port", "/dev/null", "--udp", "127.0.0.1"}, 1, "cannot go together"},
    };
    for (const auto& c : cases) {
        // The third argument labels a failure, so each case needs at least three arguments.
        SCOPED_TRACE(c.arguments[2]);
        const RunResult result = Velkor(c.arguments);
        EXPECT_EQ(result.code, c.code) << result.out << result.err;
        // Both streams are searched together, because doctor prints its findings on stdout while
        // refusals go to stderr.
        EXPECT_TRUE(Contains(result.out + result.err, c.says)) << result.out << result.err;
    }
}
