/*
 * Drives CSerialChannel over real pseudo-terminals: the channel opens the slave by path, while the
 * test plays the device on the master and inspects the line settings through a slave descriptor of
 * its own. Each fixture test gets a fresh pair, so no state passes from one to the next through
 * the port. Rival users of the port are child processes that report once they have tried to open
 * it, and the test makes its own attempt only after that. Collecting bytes and reaping children
 * are bounded by deadlines, so a fault there shows up as a failed check and not as a hang.
 */
#include "channels/serial_channel.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <numeric>
#include <thread>

#include "pty_pair.h"
#include "tests/support/child_process.h"

namespace {

using Clock = std::chrono::steady_clock;

// An index into the channel's speeds, not a rate: LineSettingsSeenFromTheOtherEnd expects index 3
// to give B57600. The children below pass the same index as a plain 3.
constexpr uint32_t BAUD_57600 = 3;

// 256 elements counted up from 0 end exactly at 255, so the set holds each byte a cooked terminal
// would translate, swallow or act on, such as 0x03, 0x0A, 0x0D, 0x11 and 0x13.
std::vector<uint8_t> AllByteValues() {
    std::vector<uint8_t> bytes(256);
    std::iota(bytes.begin(), bytes.end(), 0);
    return bytes;
}

// Collects what the channel reads until `count` bytes came or 2 s passed.
std::vector<uint8_t> ReadChannel(CSerialChannel& channel, size_t count) {
    std::vector<uint8_t> bytes;
    const auto deadline = Clock::now() + std::chrono::seconds(2);
    while (bytes.size() < count && Clock::now() < deadline) {
        uint8_t chunk[245];
        // A read of 0 bytes adds nothing and the loop tries again. The last chunk is not trimmed
        // to `count`, so surplus bytes reach the caller and make an equality check fail.
        uint16_t n = channel.Read(chunk, sizeof chunk);
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
    return bytes;
}

// Waits at most 5 s for child `pid` and returns its wait status; kills it when it does not end.
int Reap(pid_t pid) {
    int status = 0;
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    // With WNOHANG, waitpid returns 0 while the child still runs, so the loop can watch the
    // deadline, which a blocking wait could not.
    while (waitpid(pid, &status, WNOHANG) != pid) {
        if (Clock::now() >= deadline) {
            kill(pid, SIGKILL);
            // After SIGKILL a blocking wait is enough, and it collects the child so that no zombie
            // is left.
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return status;
}

// Another process holding the port through a channel of its own, as a second velkor would.
class CPortHolder {
  public:
    // Returns only after the child has tried to open the port, so Holding() is settled from then
    // on. The `ready` pipe brings back one byte with the outcome; the `release` pipe keeps the
    // child waiting with the port open.
    explicit CPortHolder(const std::string& path) {
        int ready[2];
        int release[2];
        if (pipe(ready) != 0 || pipe(release) != 0) {
            return;
        }
        m_pid = fork();
        if (m_pid == 0) {
            close(ready[0]);
            // If the child kept this write end, its read below could never see end of file, and it
            // would outlive a test process that died without releasing it.
            close(release[1]);
            CSerialChannel channel;
            const char opened = channel.OpenPath(path, 3) ? 1 : 0;
            (void)!write(ready[1], &opened, 1);
            char byte = 0;
            (void)!read(release[0], &byte, 1);  // until told to let go (or killed)
            channel.Close();
            // _exit skips the exit handlers and stdio buffers copied from the test process by
            // fork, which would otherwise run or be flushed a second time.
            _exit(0);
        }
        // The parent's copy of the write end has to go before the read below: otherwise a child
        // that died before reporting would leave that read waiting forever instead of at end of
        // file.
        close(ready[1]);
        close(release[0]);
        m_release = release[1];
        char opened = 0;
        m_bHolding = m_pid > 0 && read(ready[0], &opened, 1) == 1 && opened == 1;
        close(ready[0]);
    }
    ~CPortHolder() {
        // Does nothing after Release or an earlier Kill, since both set m_pid to -1.
        Kill();
        if (m_release >= 0) {
            close(m_release);
        }
    }
    // A copy would kill the same child and close the same descriptor a second time.
    CPortHolder(const CPortHolder&) = delete;
    CPortHolder& operator=(const CPortHolder&) = delete;

    bool Holding() const { return m_bHolding; }
    // Lets it close the port and exit normally.
    void Release() {
        (void)!write(m_release, "x", 1);
        // Reap returns once the child has ended, so the port has been let go before the caller's
        // next open. Clearing m_pid then keeps the destructor from signalling a PID that may
        // belong to another process by now.
        Reap(m_pid);
        m_pid = -1;
    }
    // Kills it where it stands: no Close, no clean-up of its own.
    void Kill() {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            // The kernel closes a killed process's descriptors as it exits, so waiting for the end
            // also waits for the port to be dropped.
            Reap(m_pid);
            m_pid = -1;
        }
    }

  private:
    pid_t m_pid = -1;
    // Write end of the `release` pipe, or -1 when the constructor gave up before the fork.
    int m_release = -1;
    bool m_bHolding = false;
};

// Opens `path` through a channel in a child process without privileges (as nobody when the test
// runs as root; root passes checks that an operator's account does not). True when it opened.
bool OpensUnprivileged(const std::string& path) {
    constexpr uid_t NOBODY = 65534;
    const bool root = geteuid() == 0;
    // Opens the node's permission bits to all, so that a refusal has to come from something a
    // holder left on the port. Terminal exclusive mode, for one, turns away ordinary users but not
    // root.
    if (root && chmod(path.c_str(), 0666) != 0) {
        return false;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        // Groups and gid go first: after setuid the process no longer has the privilege to change
        // them.
        if (root && (setgroups(0, nullptr) != 0 || setgid(NOBODY) != 0 || setuid(NOBODY) != 0)) {
            _exit(2);
        }
        CSerialChannel channel;
        const bool opened = channel.OpenPath(path, 3);
        _exit(opened ? 0 : 1);
    }
    const int status = pid > 0 ? Reap(pid) : -1;
    // Reap's -1 marks a child that had to be killed and is no wait status. A child that could not
    // drop its privileges exits with 2, which counts as not opened, just like 1.
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// An ASSERT that fails in SetUp keeps the test body from running, so the tests can use m_pty
// without checking it again.
class SerialChannelTest : public testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(m_pty.Ok()) << "no pseudo-terminals here"; }
    CPtyPair m_pty;
};

}  // namespace

TEST_F(SerialChannelTest, EveryByteValuePassesBothWaysUnchanged) {
    CSerialChannel channel;
    ASSERT_TRUE(channel.OpenPath(m_pty.SlavePath(), BAUD_57600));
    EXPECT_TRUE(channel.IsOpen());
    EXPECT_EQ(channel.Path(), m_pty.SlavePath());
    const std::vector<uint8_t> all = AllByteValues();

    ASSERT_TRUE(channel.Write(all.data(), static_cast<uint32_t>(all.size())));
    EXPECT_EQ(m_pty.ReadMaster(all.size()), all);

    // Input is the harder direction: a cooked slave would hold bytes back until a line end, turn
    // 0x0D into 0x0A and take 0x03 as an interrupt.
    ASSERT_TRUE(m_pty.WriteMaster(all));
    EXPECT_EQ(ReadChannel(channel, all.size()), all);
}

TEST_F(SerialChannelTest, LineSettingsSeenFromTheOtherEnd) {
    const struct {
        uint32_t baudIndex;
        speed_t speed;
    } cases[] = {{0, B9600}, {1, B19200}, {2, B38400}, {3, B57600}, {4, B115200}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.baudIndex);
        // Lives for one round only, because the next index opens the same port and would find it
        // busy if this channel still held it.
        CSerialChannel channel;
        ASSERT_TRUE(channel.OpenPath(m_pty.SlavePath(), c.baudIndex));
        termios seen{};
        // Line settings belong to the terminal and not to a descriptor, so the test's own slave
        // descriptor shows what the channel set.
        ASSERT_EQ(tcgetattr(m_pty.SlaveFd(), &seen), 0);
        EXPECT_EQ(cfgetospeed(&seen), c.speed);
        EXPECT_EQ(cfgetispeed(&seen), c.speed);
        EXPECT_EQ(seen.c_cflag & CSIZE, tcflag_t{CS8});
        EXPECT_EQ(seen.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
        EXPECT_EQ(seen.c_lflag & (ICANON | ECHO | ISIG), 0u);
        EXPECT_EQ(seen.c_oflag & OPOST, 0u);
        EXPECT_EQ(seen.c_iflag & (IXON | IXOFF | IXANY | ICRNL), 0u);
        // VMIN and VTIME both 0 make a read on the descriptor return at once with whatever is
        // there, so any waiting has to be done outside that read.
        EXPECT_EQ(seen.c_cc[VMIN], 0);
        EXPECT_EQ(seen.c_cc[VTIME], 0);
    }
}

TEST_F(SerialChannelTest, SecondOpenOfTheSamePortFails) {
    CSerialChannel first;
    // The fixture has the slave open as well, and that must not count as another user of the port.
    ASSERT_TRUE(first.OpenPath(m_pty.SlavePath(), BAUD_57600));
    CSerialChannel second;
    EXPECT_FALSE(second.OpenPath(m_pty.SlavePath(), BAUD_57600));
    EXPECT_FALSE(second.IsOpen());
    const OpenFailure& failure = second.LastOpenFailure();
    EXPECT_EQ(failure.kind, OpenFailureKind::Busy);
    EXPECT_EQ(failure.systemError, EWOULDBLOCK);
    EXPECT_EQ(failure.headline, "Not able to open com port!");
    EXPECT_NE(failure.reason.find("in use by another program"), std::string::npos);

    // Released on Close: now it can be had.
    EXPECT_TRUE(first.Close());
    EXPECT_TRUE(second.OpenPath(m_pty.SlavePath(), BAUD_57600));
}

TEST_F(SerialChannelTest, AnotherProcessIsExcludedWhileItLivesHoweverItEnds) {
    struct Case {
        const char* name;
        void (CPortHolder::*end)();
    };
    const Case cases[] = {
        {"closes the port", &CPortHolder::Release},
        {"is killed", &CPortHolder::Kill},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CPortHolder holder(m_pty.SlavePath());
        ASSERT_TRUE(holder.Holding());
        // Created after the holder's fork, so the child cannot have inherited a descriptor of this
        // channel and keep the port in use through it.
        CSerialChannel channel;
        EXPECT_FALSE(channel.OpenPath(m_pty.SlavePath(), BAUD_57600));
        EXPECT_EQ(channel.LastOpenFailure().kind, OpenFailureKind::Busy);
        EXPECT_NE(channel.LastOpenFailure().reason.find("in use by another program"),
                  std::string::npos);

        (holder.*c.end)();
        // Nothing of the holder survives it: an operator's account can open the port again.
        EXPECT_TRUE(OpensUnprivileged(m_pty.SlavePath()));
        // The channel that was refused is used again, which also shows that a Busy failure does
        // not leave it unusable.
        EXPECT_TRUE(channel.OpenPath(m_pty.SlavePath(), BAUD_57600));
    }
}

TEST_F(SerialChannelTest, CloseGivesBackTheLineSettingsFoundAtOpen) {
    // A port left cooked and slow by another program, as a fresh terminal is.
    termios cooked{};
    ASSERT_EQ(tcgetattr(m_pty.SlaveFd(), &cooked), 0);
    cooked.c_iflag |= ICRNL | IXON;
    cooked.c_oflag |= OPOST | ONLCR;
    cooked.c_lflag |= ICANON | ECHO | ISIG | IEXTEN;
    cooked.c_cc[VMIN] = 1;
    cfsetispeed(&cooked, B1200);
    cfsetospeed(&cooked, B1200);
    ASSERT_EQ(tcsetattr(m_pty.SlaveFd(), TCSANOW, &cooked), 0);
    // Read back instead of trusting `cooked`: tcsetattr reports success even when only some of the
    // requested changes were made.
    termios before{};
    ASSERT_EQ(tcgetattr(m_pty.SlaveFd(), &before), 0);

    CSerialChannel channel;
    ASSERT_TRUE(channel.OpenPath(m_pty.SlavePath(), BAUD_57600));
    termios during{};
    ASSERT_EQ(tcgetattr(m_pty.SlaveFd(), &during), 0);
    // Proves that the open did change the settings; without this, the comparisons after Close
    // would also pass for a channel that never touched them.
    EXPECT_EQ(during.c_lflag & ICANON, 0u);
    // The final 0x0A is the probe: with the old OPOST and ONLCR back in force too early it would
    // leave as 0x0D 0x0A, and the master would see five bytes instead of four.
    const uint8_t wake[] = {0x02, 0x72, 0x31, 0x0A};
    ASSERT_TRUE(channel.Write(wake, sizeof wake));
    ASSERT_TRUE(channel.Close());

    termios after{};
    ASSERT_EQ(tcgetattr(m_pty.SlaveFd(), &after), 0);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
    EXPECT_EQ(after.c_cflag, before.c_cflag);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(cfgetospeed(&after), cfgetospeed(&before));
    EXPECT_EQ(cfgetispeed(&after), cfgetispeed(&before));
    EXPECT_EQ(std::memcmp(after.c_cc, before.c_cc, sizeof after.c_cc), 0);
    // What was written left raw, before the settings changed back.
    EXPECT_EQ(m_pty.ReadMaster(sizeof wake), std::vector<uint8_t>(wake, wake + sizeof wake));
}

TEST_F(SerialChannelTest, MissingPathReportsAndStaysClosed) {
    CSerialChannel channel;
    EXPECT_FALSE(channel.OpenPath("/dev/velkor-no-such-tty", BAUD_57600));
    EXPECT_FALSE(channel.IsOpen());
    const OpenFailure& failure = channel.LastOpenFailure();
    EXPECT_EQ(failure.kind, OpenFailureKind::NotFound);
    EXPECT_EQ(failure.systemError, ENOENT);
    EXPECT_EQ(failure.headline, "Not able to open com port!");
    EXPECT_EQ(failure.reason, "No such file or directory");
}

TEST_F(SerialChannelTest, NotATerminalIsRefusedAsSettings) {
    CSerialChannel channel;
    // /dev/null opens without trouble but has no terminal settings, so the failure comes after the
    // open itself and gets another kind and headline than a missing path.
    EXPECT_FALSE(channel.OpenPath("/dev/null", BAUD_57600));
    EXPECT_FALSE(channel.IsOpen());
    EXPECT_EQ(channel.LastOpenFailure().kind, OpenFailureKind::Settings);
    EXPECT_EQ(channel.LastOpenFailure().headline, "Error in setting the COM port!");
    // A later open that succeeds forgets it.
    CPtyPair pty;
    ASSERT_TRUE(pty.Ok());
    ASSERT_TRUE(channel.OpenPath(pty.SlavePath(), BAUD_57600));
    EXPECT_FALSE(channel.LastOpenFailure());
}

TEST_F(SerialChannelTest, OpenWhileOpenReleasesTheOldPortEvenWhenTheNewOpenFails) {
    CPtyPair other;
    ASSERT_TRUE(other.Ok());
    struct {
        const char* name;
        bool newOpenSucceeds;
    } cases[] = {{"to another port", true}, {"to a missing port", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CSerialChannel channel;
        ASSERT_TRUE(channel.OpenPath(m_pty.SlavePath(), BAUD_57600));
        const std::string next = c.newOpenSucceeds ? other.SlavePath() : "/dev/velkor-no-such-tty";
        EXPECT_EQ(channel.OpenPath(next, BAUD_57600), c.newOpenSucceeds);
        EXPECT_EQ(channel.IsOpen(), c.newOpenSucceeds);
        // Probes while `channel` is still in scope, so the old port must have been released by the
        // second OpenPath and not by the destructor.
        CSerialChannel probe;
        EXPECT_TRUE(probe.OpenPath(m_pty.SlavePath(), BAUD_57600)) << "old port still held";
    }
}

TEST_F(SerialChannelTest, OpenByNumberThroughTheRegistry) {
    const uint32_t number = CSerialPortRegistry::Instance().NumberForPath(m_pty.SlavePath());
    ASSERT_GE(number, 97u);
    // Asking again must return the number already given, not take the next free one.
    EXPECT_EQ(CSerialPortRegistry::Instance().NumberForPath(m_pty.SlavePath()), number);
    // A path named explicitly is offered in the port list while it exists.
    bool listed = false;
    for (const SerialPortInfo& port : CSerialChannel::ListPorts()) {
        listed = listed || (port.number == number && port.path == m_pty.SlavePath());
    }
    EXPECT_TRUE(listed);
    CSerialChannel channel;
    ASSERT_TRUE(
        channel.OpenPath(CSerialPortRegistry::Instance().PathForNumber(number), BAUD_57600));
    EXPECT_EQ(channel.Path(), m_pty.SlavePath());
    const uint8_t byte = 0x11;  // XON: must not be eaten by flow control
    ASSERT_TRUE(channel.Write(&byte, 1));
    EXPECT_EQ(m_pty.ReadMaster(1), std::vector<uint8_t>{byte});
}

TEST_F(SerialChannelTest, ReadNeverReturnsMoreThanCapacity) {
    CSerialChannel channel;
    ASSERT_TRUE(channel.OpenPath(m_pty.SlavePath(), BAUD_57600));
    ASSERT_TRUE(m_pty.WriteMaster(std::vector<uint8_t>(100, 0xA5)));
    uint8_t buffer[16] = {};
    size_t total = 0;
    const auto deadline = Clock::now() + std::chrono::seconds(2);
    while (total < 100 && Clock::now() < deadline) {
        // With 100 bytes waiting and a capacity of 10, at least ten reads are needed, and what one
        // read leaves behind must arrive in the next.
        uint16_t n = channel.Read(buffer, 10);
        EXPECT_LE(n, 10);
        total += n;
    }
    EXPECT_EQ(total, 100u);
    EXPECT_EQ(channel.Read(buffer, 10), 0);  // nothing more waits
}

TEST_F(SerialChannelTest, CloseReportsWhetherAPortWasHeld) {
    CSerialChannel channel;
    // Close is true only when it let go of a port: false before the first open here, and false
    // again on the second Close below.
    EXPECT_FALSE(channel.Close());
    ASSERT_TRUE(channel.OpenPath(m_pty.SlavePath(), BAUD_57600));
    EXPECT_TRUE(channel.Close());
    EXPECT_FALSE(channel.IsOpen());
    EXPECT_FALSE(channel.Close());
    uint8_t buffer[8];
    EXPECT_EQ(channel.Read(buffer, sizeof buffer), 0);
    EXPECT_FALSE(channel.Write(buffer, 1));
}

TEST_F(SerialChannelTest, HungUpPortReadsZeroWithoutSpinning) {
    CSerialChannel channel;
    ASSERT_TRUE(channel.OpenPath(m_pty.SlavePath(), BAUD_57600));
    // Closing the master hangs up the slave. A poll on a hung-up terminal returns at once, so a
    // reader that relied on poll for its pause would spin.
    m_pty.CloseMaster();
    uint8_t buffer[64];
    // Ten reads of at least 4 ms each give the 40 ms lower bound below, while each single read
    // must stay under a second.
    constexpr int READS = 10;
    const auto start = Clock::now();
    for (int i = 0; i < READS; ++i) {
        const auto before = Clock::now();
        EXPECT_EQ(channel.Read(buffer, sizeof buffer), 0);
        EXPECT_LT(Clock::now() - before, std::chrono::seconds(1));
    }
    // Each read waits out its few milliseconds instead of returning at once.
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(READS * 4));
    EXPECT_FALSE(channel.Write(buffer, 4));
    EXPECT_TRUE(channel.IsOpen());  // closing is the owner's decision
}

// A program that has the port open (a terminal program left running reads the device's replies)
// is named before anything is opened; told to, the channel opens the port all the same.
TEST_F(SerialChannelTest, PortHeldByAnotherProgramIsRefusedByName) {
    // A plain shell, not a channel, opens the port here, so the refusal has to work against
    // programs that know nothing of the channel. `exec cat` keeps the shell's PID, so reader.Pid()
    // stays right before and after the switch.
    CChild reader;
    ASSERT_TRUE(reader.Start(
        {"/bin/sh", "-c", "exec 3<" + m_pty.SlavePath() + "; echo ready; exec cat <&3"}, "",
        "/dev/null"));
    std::string line;
    // The shell prints its line after opening descriptor 3, so the port is certainly held once the
    // line arrives.
    ASSERT_TRUE(reader.FirstLine(line, 10000));

    CSerialChannel channel;
    EXPECT_FALSE(channel.OpenPath(m_pty.SlavePath(), BAUD_57600));
    EXPECT_FALSE(channel.IsOpen());
    const OpenFailure& failure = channel.LastOpenFailure();
    EXPECT_EQ(failure.kind, OpenFailureKind::Busy);
    EXPECT_EQ(failure.headline, CSerialChannel::OPEN_FAILED_TEXT);
    // The holder by its program's name and PID (the shell may not have become cat yet).
    const std::string pid = " (PID " + std::to_string(reader.Pid()) + ")";
    // rfind with position 0 can only match at the start, so this checks that the reason begins
    // with these words.
    EXPECT_EQ(failure.reason.rfind("held by ", 0), 0u) << failure.reason;
    EXPECT_NE(failure.reason.find(pid + "; close that program and try again"), std::string::npos)
        << failure.reason;

    // The reader is still running, so it is the HeldPort::Open argument that makes this attempt
    // succeed where the first was refused.
    EXPECT_TRUE(channel.OpenPath(m_pty.SlavePath(), BAUD_57600, HeldPort::Open));
    EXPECT_TRUE(channel.IsOpen());
}
