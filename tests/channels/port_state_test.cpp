// The state of a port as the port list gives it, on real pseudo-terminals: free, busy (held by a
// child process, named), held only by the pty's own far end, and not accessible to an
// unprivileged user, with the fix for each way a node can be closed to it.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>

#include "channels/serial_channel.h"
#include "diagnostics/node_access.h"
#include "diagnostics/port_holders.h"
#include "pty_pair.h"
#include "tests/support/as_nobody.h"
#include "tests/support/child_process.h"

namespace {

// A pseudo-terminal whose slave nobody holds: only the master is open, in this process.
class CIdlePty {
  public:
    CIdlePty() {
        m_master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        char name[128];
        if (m_master >= 0 && grantpt(m_master) == 0 && unlockpt(m_master) == 0 &&
            ptsname_r(m_master, name, sizeof name) == 0) {
            m_slavePath = name;
        }
    }
    ~CIdlePty() {
        if (m_master >= 0) {
            close(m_master);
        }
    }
    CIdlePty(const CIdlePty&) = delete;
    CIdlePty& operator=(const CIdlePty&) = delete;
    const std::string& SlavePath() const { return m_slavePath; }

  private:
    int m_master = -1;
    std::string m_slavePath;
};

// The port list's entry for `path`, which the test registered as an explicit port.
SerialPortInfo Listed(const std::string& path) {
    std::vector<SerialPortInfo> ports = CSerialChannel::ListPorts();
    DescribePortStates(ports);
    for (const SerialPortInfo& port : ports) {
        if (port.path == path) {
            return port;
        }
    }
    ADD_FAILURE() << path << " is not listed";
    return {};
}

class PortStateTest : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(m_pty.SlavePath().empty());
        ASSERT_NE(CSerialPortRegistry::Instance().NumberForPath(m_pty.SlavePath()), 0u);
    }
    CIdlePty m_pty;
};

}  // namespace

TEST_F(PortStateTest, UnheldPortIsFree) {
    const SerialPortInfo port = Listed(m_pty.SlavePath());
    EXPECT_EQ(port.state, PortState::Free);
    EXPECT_TRUE(port.holders.processes.empty());
    EXPECT_TRUE(port.access.accessible);
    EXPECT_FALSE(port.udevManaged);
}

TEST_F(PortStateTest, PortHeldByAnotherProcessIsBusyWithItsPidAndName) {
    CChild holder;
    const std::string script = "exec 3<>" + m_pty.SlavePath() + "; echo ready; exec sleep 60";
    ASSERT_TRUE(holder.Start({"/bin/sh", "-c", script}, "", "/dev/null"));
    std::string line;
    ASSERT_TRUE(holder.FirstLine(line, 10000));
    ASSERT_EQ(line, "ready");
    // `exec sleep` keeps the shell's PID; wait (bounded) until its name has changed to sleep.
    SerialPortInfo port = Listed(m_pty.SlavePath());
    for (int i = 0; i < 500 && (port.holders.processes.empty() ||
                                port.holders.processes[0].program != "sleep");
         ++i) {
        usleep(10000);
        port = Listed(m_pty.SlavePath());
    }
    EXPECT_EQ(port.state, PortState::Busy);
    ASSERT_EQ(port.holders.processes.size(), 1u);
    EXPECT_EQ(port.holders.processes[0].pid, holder.Pid());
    EXPECT_EQ(port.holders.processes[0].program, "sleep");
}

TEST(PortState, TheFarEndOfAPseudoTerminalIsNoHolder) {
    // This process holds the master and the slave, as a simulated device does.
    CPtyPair pty;
    ASSERT_TRUE(pty.Ok());
    const NodeHolders holders = FindNodeHolders({pty.SlavePath()})[pty.SlavePath()];
    EXPECT_TRUE(holders.processes.empty());
    ASSERT_EQ(holders.otherEnd.size(), 1u);
    EXPECT_EQ(holders.otherEnd[0].pid, getpid());
}

TEST_F(PortStateTest, UnprivilegedUserGetsTheFixForHowTheNodeIsClosed) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "changing the node's owner and dropping privileges need root";
    }
    const group* dialout = getgrnam("dialout");
    const gid_t serialGroup = dialout != nullptr ? dialout->gr_gid : 20;
    const std::string serialGroupName = dialout != nullptr ? "dialout" : "20";
    const UdevMatch usb = UdevMatch::Usb(0x04D8, 0x003C);
    const struct Case {
        const char* what;
        mode_t mode;
        gid_t group;
        bool udevManaged;
        bool accessible;
        NodeFix fix;
        std::string fixNames;  // in the fix's advice
    } cases[] = {
        {"group may read and write", 0660, serialGroup, false, false, NodeFix::JoinGroup,
         "usermod -aG " + serialGroupName},
        {"owner only, outside udev", 0600, 0, false, false, NodeFix::RunAsOwner, "root"},
        {"owner only, a udev device", 0600, 0, true, false, NodeFix::InstallUdevRule,
         "ATTRS{idVendor}==\"04d8\""},
        {"the root group grants it", 0660, 0, true, false, NodeFix::InstallUdevRule,
         "udevadm control --reload-rules"},
        {"group may only write", 0620, serialGroup, false, false, NodeFix::RunAsOwner, "root"},
        {"everyone may", 0666, 0, false, true, NodeFix::None, ""},
    };
    const std::string path = m_pty.SlavePath();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(chown(path.c_str(), 0, c.group), 0);
        ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
        const std::string result = RunAsNobody([&] {
            const NodeAccess access = DiagnoseNodeAccess(path, c.udevManaged ? &usb : nullptr);
            const SerialPortInfo port = Listed(path);
            std::ostringstream out;
            out << access.accessible << " " << static_cast<int>(access.fix) << " "
                << static_cast<int>(port.state) << " " << port.holders.hiddenProcesses << "\n"
                << NodeFixAdvice(access);
            return out.str();
        });
        std::istringstream in(result);
        int accessible = -1;
        int fix = -1;
        int state = -1;
        uint32_t hidden = 0;
        ASSERT_TRUE(in >> accessible >> fix >> state >> hidden) << result;
        EXPECT_EQ(accessible, c.accessible ? 1 : 0);
        EXPECT_EQ(fix, static_cast<int>(c.fix));
        EXPECT_EQ(state,
                  static_cast<int>(c.accessible ? PortState::Free : PortState::NotAccessible));
        EXPECT_NE(result.find(c.fixNames), std::string::npos) << result;
        // Root's processes (this test among them) are closed to nobody, and it is told so.
        EXPECT_GT(hidden, 0u);
    }
}
