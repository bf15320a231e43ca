// The operation controller against the simulated device on a pseudo-terminal: the update
// sequence, its console texts and the enabled states, with time running 20 times faster.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include "app/notify_queue.h"
#include "app/operation_controller.h"
#include "channels/serial_channel.h"
#include "sim/sim_device.h"
#include "sim/sim_pty_transport.h"
#include "tests/app/fake_view.h"
#include "tests/support/fake_clock.h"
#include "tests/support/hex_builder.h"
#include "tests/support/temp_file.h"

namespace {

using Lines = std::vector<std::string>;

// Clicks the operation controller's buttons by calling their handlers, delivers its queued
// notifications until an awaited event arrives, and judges the outcome by what the fake view shows
// and what the simulated device counted. One fixture registers a pseudo-terminal as a COM port and
// offers it in the view's port list before the controls are set up. The other has no device: its
// tests call the handlers and hand replies straight to OnLoaderResponse.
class ControllerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The sink captures this, so TearDown has to remove it before the fixture is destroyed.
        SetMessageSink(
            [this](const MessageBoxRequest& box) { m_channelMessages.push_back(box.text); });
        std::string error;
        ASSERT_TRUE(m_transport.Start(error)) << error;
        const uint32_t number =
            CSerialPortRegistry::Instance().NumberForPath(m_transport.SlavePath());
        ASSERT_NE(number, 0u);
        // An entry reads like "COM5 (/dev/pts/3)". The controller takes the port from the COM
        // number; an entry without one counts as no port selected.
        m_view.ports = {"COM" + std::to_string(number) + " (" + m_transport.SlavePath() + ")"};
        m_controller.InitControls();
    }
    void TearDown() override { SetMessageSink(nullptr); }

    bool PumpUntil(OperationEvent event) {
        // The leading :: picks the free function; without it the lookup would stop at this member,
        // which takes a single argument.
        return ::PumpUntil(m_queue, m_controller, m_view, event, 20);
    }

    void LoadFile(const std::string& path) {
        m_view.nextFile = path;
        m_controller.OnBnClickedLoadFile();
    }

    // The run request is on the line when the controller disconnects; the device may take a
    // moment more to act on it.
    void ExpectDeviceRunsItsApplication() {
        // The deadline runs in real time, not on the fast clock. Running out of it does not fail
        // here: the check after the loop reports the wrong mode.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (m_device.Mode() != SimMode::Application &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_EQ(m_device.Mode(), SimMode::Application);
    }

    void Connect() {
        m_controller.OnBnClickedConnect();
        ASSERT_TRUE(PumpUntil(OperationEvent::Connected));
    }

    // Declaration order matters from here on: the transport refers to the device, and the
    // controller to the view, the queue and the clock. Members are destroyed in reverse, so the
    // controller goes first, while all it was given still exists.
    SimConfig m_config;
    CSimDevice m_device{m_config};
    CSimPtyTransport m_transport{m_device};
    CFastClock m_clock{20};
    CFakeView m_view;
    CNotifyQueue m_queue;
    COperationController m_controller{m_view, m_queue, &m_clock};
    std::vector<std::string> m_channelMessages;
};

TEST_F(ControllerTest, StartUpState) {
    EXPECT_TRUE(m_view.Enabled(ControlId::LoadFile));
    EXPECT_TRUE(m_view.Enabled(ControlId::Connect));
    EXPECT_FALSE(m_view.Enabled(ControlId::Program));
    EXPECT_TRUE(m_view.Enabled(ControlId::PortList));
    EXPECT_FALSE(m_view.Enabled(ControlId::BaudList));
    EXPECT_EQ(m_view.caption, "Connect");
    EXPECT_EQ(m_view.filePath, "No file selected!");
}

TEST_F(ControllerTest, CompleteUpdateLeavesTheUpdateLogAndTheFileInFlash) {
    CTempFile file(MakeHexFile(60, 16));
    LoadFile(file.Path());
    Connect();
    EXPECT_EQ(m_view.caption, "Disconnect");
    EXPECT_TRUE(m_view.Enabled(ControlId::Program));
    EXPECT_FALSE(m_view.Enabled(ControlId::PortList));
    // This one click starts the whole chain of erase, program, verify, run and disconnect. The
    // three buttons are off as soon as it returns, before any notification is pumped, so the user
    // cannot start a second chain meanwhile.
    m_controller.OnBnClickedProgram();
    EXPECT_FALSE(m_view.Enabled(ControlId::LoadFile));
    EXPECT_FALSE(m_view.Enabled(ControlId::Connect));
    EXPECT_FALSE(m_view.Enabled(ControlId::Program));
    ASSERT_TRUE(PumpUntil(OperationEvent::Disconnected));

    // The line about the loaded file is gone: the log begins afresh with "Device connected", while
    // a connection that never succeeds keeps the earlier lines, as the silent device test shows.
    EXPECT_EQ(m_view.log,
              (Lines{"Device connected", "Bootloader Firmware Version: 1.0", "Flash Erased",
                     "Programming...", "Programming completed", "Verification successfull",
                     "Running application", "Device disconnected"}));
    EXPECT_EQ(m_view.caption, "Connect");
    EXPECT_TRUE(m_view.Enabled(ControlId::LoadFile));
    EXPECT_TRUE(m_view.Enabled(ControlId::Connect));
    EXPECT_FALSE(m_view.Enabled(ControlId::Program));
    EXPECT_TRUE(m_view.Enabled(ControlId::PortList));

    // The device holds the file's image, was never sent a framed wake, and runs again.
    CHexSource source;
    ASSERT_TRUE(source.OpenPath(file.Path()));
    const FlashImageSummary image = source.BuildFlashImage();
    EXPECT_EQ(m_device.FirstFlashMismatch(s_flashImage, image.length), -1);
    const SimCounters counters = m_device.Counters();
    EXPECT_EQ(counters.framedWakes, 0u);
    EXPECT_EQ(counters.erases, 1u);
    ExpectDeviceRunsItsApplication();
}

TEST_F(ControllerTest, LoadingWhileConnectedEnablesProgramAtOnce) {
    // Connecting first reverses the usual order: Program stays off until the file arrives, and
    // loading then turns it on without another event.
    Connect();
    EXPECT_FALSE(m_view.Enabled(ControlId::Program));
    CTempFile file(MakeHexFile(5, 16));
    LoadFile(file.Path());
    EXPECT_TRUE(m_view.Enabled(ControlId::Program));
    EXPECT_EQ(m_view.log.back(), "Hex file loaded successfully");
    EXPECT_EQ(m_view.filePath, file.Path());
}

TEST_F(ControllerTest, SilentDeviceTimesOutWithConnectBackAndProgramOff) {
    SimFaults faults;
    faults.silent = true;
    m_device.SetFaults(faults);
    CTempFile file(MakeHexFile(5, 16));
    LoadFile(file.Path());
    m_controller.OnBnClickedConnect();
    EXPECT_FALSE(m_view.Enabled(ControlId::Connect));
    ASSERT_TRUE(PumpUntil(OperationEvent::TimedOut));
    EXPECT_EQ(m_view.log,
              (Lines{"Hex file loaded successfully", "Booting device...", "Invoking bootloader...",
                     "No Response from the device. Operation failed"}));
    EXPECT_TRUE(m_view.Enabled(ControlId::Connect));
    EXPECT_EQ(m_view.caption, "Connect");
    EXPECT_FALSE(m_view.Enabled(ControlId::Program));
    // The silent device still counts what it receives, so this shows that the version request went
    // out 30 times before the controller gave up.
    EXPECT_EQ(m_device.Counters().framesByCode[CMD_VERSION], 30u);
}

TEST_F(ControllerTest, TimeoutMidProgrammingLeavesDisconnectAndProgramEnabled) {
    CTempFile file(MakeHexFile(200, 16));
    LoadFile(file.Path());
    Connect();
    SimFaults faults;
    // The limit is a total, so the frames already counted while connecting are added: after 3
    // frames, for instance, it would be 7. The 4 extra frames let the erase through and make the
    // device vanish while the 200 records are being programmed.
    faults.disappearAfterFrames = static_cast<uint32_t>(m_device.Counters().frames) + 4;
    m_device.SetFaults(faults);
    m_controller.OnBnClickedProgram();
    ASSERT_TRUE(PumpUntil(OperationEvent::TimedOut));
    EXPECT_EQ(m_controller.m_lastTimeoutCode, CMD_PROGRAM);
    EXPECT_EQ(m_view.log.back(), "No Response from the device. Operation failed");
    EXPECT_EQ(m_view.caption, "Disconnect");
    EXPECT_TRUE(m_view.Enabled(ControlId::Program));
    EXPECT_TRUE(m_view.Enabled(ControlId::Connect));
    EXPECT_TRUE(m_view.Enabled(ControlId::LoadFile));
}

TEST_F(ControllerTest, WrongDeviceCrcFailsVerificationAndSendsNoRun) {
    SimFaults faults;
    faults.wrongVerifyCrc = true;
    m_device.SetFaults(faults);
    CTempFile file(MakeHexFile(30, 16));
    LoadFile(file.Path());
    Connect();
    m_controller.OnBnClickedProgram();
    ASSERT_TRUE(PumpUntil(OperationEvent::Disconnected));
    EXPECT_EQ(m_view.log, (Lines{"Device connected", "Bootloader Firmware Version: 1.0",
                                 "Flash Erased", "Programming...", "Programming completed",
                                 "Verification failed", "Device disconnected"}));
    // Without a match the chain skips the run request and goes straight to disconnecting, so the
    // device must still be in its bootloader.
    EXPECT_EQ(m_device.Counters().runs, 0u);
    EXPECT_EQ(m_device.Mode(), SimMode::Bootloader);
}

TEST_F(ControllerTest, FileWithNothingToProgramIsRefusedBeforeAnyErase) {
    Connect();
    const std::string cases[] = {"; a comment, then records\n" + MakeHexFile(3, 16), EofLine()};
    for (const std::string& content : cases) {
        CTempFile file(content);
        LoadFile(file.Path());
        m_view.boxes.clear();
        m_controller.OnBnClickedProgram();
        EXPECT_EQ(m_view.boxes.size(), 1u);
        EXPECT_FALSE(m_controller.ProgramSequence);
        EXPECT_TRUE(m_view.Enabled(ControlId::Program));
    }
    EXPECT_EQ(m_device.Counters().erases, 0u);
}

TEST_F(ControllerTest, FileEmptiedAfterTheEraseEndsTheChainAndGivesControlsBack) {
    SimFaults faults;
    faults.eraseMs = 300;
    m_device.SetFaults(faults);
    CTempFile file(MakeHexFile(5, 16));
    LoadFile(file.Path());
    Connect();
    m_controller.OnBnClickedProgram();
    // The temporary stream is destroyed at the end of this statement, which closes the file, so
    // the new content is on disk before any notification is pumped.
    std::ofstream(file.Path(), std::ios::trunc) << "\n";
    ASSERT_TRUE(PumpUntil(OperationEvent::ProgramAborted));
    EXPECT_EQ(m_view.log.back(),
              "The flash is erased and nothing was programmed. Operation failed");
    EXPECT_FALSE(m_controller.ProgramSequence);
    EXPECT_TRUE(m_view.Enabled(ControlId::Connect));
    EXPECT_TRUE(m_view.Enabled(ControlId::LoadFile));
    EXPECT_EQ(m_view.caption, "Disconnect");
}

TEST_F(ControllerTest, DisconnectRunsTheApplicationAndClosesThePort) {
    Connect();
    // The same button disconnects when a connection is open. The handler does it all before it
    // returns, which is why the checks follow with no pumping.
    m_controller.OnBnClickedConnect();
    EXPECT_EQ(m_view.log, (Lines{"Device connected", "Bootloader Firmware Version: 1.0",
                                 "Running application", "Device disconnected"}));
    EXPECT_FALSE(m_controller.Session().IsChannelOpen(CHANNEL_SERIAL));
    EXPECT_FALSE(m_controller.Session().IsWorkerRunning());
    ExpectDeviceRunsItsApplication();
}

// Controller handlers fed directly, with no device behind them.
class ControllerHandlerTest : public ::testing::Test {
  protected:
    void SetUp() override { m_controller.InitControls(); }
    CFastClock m_clock{50};
    CFakeView m_view;
    CNotifyQueue m_queue;
    COperationController m_controller{m_view, m_queue, &m_clock};
};

TEST_F(ControllerHandlerTest, PortListProblemsShowTheirBoxesAndOpenNothing) {
    struct Case {
        std::vector<std::string> ports;
        int selected;
        std::string box;
    };
    // An empty list, a list with nothing selected, and a selected entry that has no COM number;
    // the last gives the same text as no selection.
    const Case cases[] = {
        {{}, -1, "Error: No COM Port avaliable..."},
        {{"COM1 (/dev/ttyS0)"}, -1, "Error: No COM Port selected..."},
        {{"ttyS0"}, 0, "Error: No COM Port selected..."},
    };
    for (const Case& c : cases) {
        m_view.ports = c.ports;
        m_view.selectedPort = c.selected;
        m_view.boxes.clear();
        m_controller.OnBnClickedConnect();
        EXPECT_EQ(m_view.boxes, (Lines{c.box}));
        EXPECT_TRUE(m_view.log.empty());
        EXPECT_TRUE(m_view.Enabled(ControlId::Connect));
    }
}

TEST_F(ControllerHandlerTest, VerifyCrcIsLowByteFirst) {
    CTempFile file(MakeHexFile(4, 16));
    m_view.nextFile = file.Path();
    m_controller.OnBnClickedLoadFile();
    const uint16_t crc = m_controller.Session().ComputeImageCrc();
    const uint8_t lo = crc & 0xFF;
    const uint8_t hi = crc >> 8;
    // With equal bytes the swapped reply below would be the same reply, and the order would go
    // untested. A CRC of 0x1234 is sent as 0x34, 0x12.
    ASSERT_NE(lo, hi);
    m_controller.OnLoaderResponse(CMD_VERIFY, {lo, hi, 0, 0});
    // A match is followed by the lines for the run and the disconnect, so it is third from the
    // end; a mismatch is followed by the disconnect alone, so it is second.
    EXPECT_EQ(m_view.log[m_view.log.size() - 3], "Verification successfull");
    m_controller.OnLoaderResponse(CMD_VERIFY, {hi, lo, 0, 0});
    EXPECT_EQ(m_view.log[m_view.log.size() - 2], "Verification failed");
}

TEST_F(ControllerHandlerTest, VersionLinesAndASecondReply) {
    m_controller.OnLoaderResponse(CMD_VERSION, {1, 10, 0, 0});
    // The first byte is shown as a signed number, so 0xFF prints as -1. A second reply adds its
    // version line but not another "Device connected".
    m_controller.OnLoaderResponse(CMD_VERSION, {0xFF, 2, 0, 0});
    EXPECT_EQ(m_view.log, (Lines{"Device connected", "Bootloader Firmware Version: 1.10",
                                 "Bootloader Firmware Version: -1.2"}));
}

TEST_F(ControllerHandlerTest, CancelledDialogDisablesProgramAndKeepsThePath) {
    CTempFile file(MakeHexFile(4, 16));
    m_view.nextFile = file.Path();
    m_controller.OnBnClickedLoadFile();
    // A version reply is what makes the controller count itself as connected, which Program needs
    // besides the file.
    m_controller.OnLoaderResponse(CMD_VERSION, {1, 0, 0, 0});
    EXPECT_TRUE(m_view.Enabled(ControlId::Program));
    // An empty nextFile is how the fake dialog reports a cancel. The earlier file no longer counts
    // as loaded, though its path stays on show.
    m_view.nextFile.reset();
    m_controller.OnBnClickedLoadFile();
    EXPECT_FALSE(m_view.Enabled(ControlId::Program));
    EXPECT_EQ(m_view.filePath, file.Path());
    EXPECT_EQ(m_view.log.back(), "Hex file loading failed");
    EXPECT_FALSE(m_controller.HexLoaded);
}

TEST_F(ControllerHandlerTest, LateEraseReplyOnlyLogs) {
    m_controller.OnLoaderResponse(CMD_VERSION, {1, 0, 0, 0});
    // Program was not clicked, so the reply does not move the chain on: no "Programming..." line
    // follows and no image is built.
    m_controller.OnLoaderResponse(CMD_ERASE, {0, 0});
    EXPECT_EQ(m_view.log.back(), "Flash Erased");
    uint32_t position = 0;
    uint32_t range = 0;
    EXPECT_FALSE(m_controller.Session().GetProgress(position, range));  // nothing was built
}

TEST_F(ControllerHandlerTest, SerialDeviceChangeDoesNothing) {
    m_controller.OnDeviceChange(0x8004, "/dev/hidraw0");
    EXPECT_TRUE(m_view.log.empty());
    EXPECT_TRUE(m_view.boxes.empty());
}

}  // namespace
