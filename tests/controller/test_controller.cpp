// The operation controller against the simulated device on a pseudo-terminal: the update
// sequence, its console texts, its results and the enabled states, with time running 5 times
// faster (fast enough to wait out 30 version requests, slow enough that a loaded machine under
// a sanitizer still answers a batch within its time-out).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include "controller/notify_queue.h"
#include "controller/operation_controller.h"
#include "sim/sim_device.h"
#include "sim/sim_pty_transport.h"
#include "tests/controller/fake_view.h"
#include "tests/support/fake_clock.h"
#include "tests/support/hex_builder.h"
#include "tests/support/reference_image.h"
#include "tests/support/temp_file.h"

namespace {

using Lines = std::vector<std::string>;

// The flash the device must hold after programming `text` whole, by the tests' own reader.
std::vector<uint8_t> ImageOf(const std::string& text) {
    std::optional<std::vector<uint8_t>> image = reference::ExpectedFlash(text);
    EXPECT_TRUE(image.has_value());
    return image.value_or(std::vector<uint8_t>());
}

// Real time run 5 times faster, noting the longest sleep asked for on one watched thread.
class CWatchedClock final : public ITickClock {
  public:
    uint32_t NowMs() override { return m_clock.NowMs(); }
    void SleepMs(uint32_t ms) override {
        if (std::this_thread::get_id() == m_watched.load()) {
            m_longestWatchedMs = std::max(m_longestWatchedMs.load(), ms);
        }
        m_clock.SleepMs(ms);
    }
    void Watch(std::thread::id thread) { m_watched = thread; }
    uint32_t LongestWatchedSleepMs() const { return m_longestWatchedMs; }

  private:
    CFastClock m_clock{5};
    std::atomic<std::thread::id> m_watched{};
    std::atomic<uint32_t> m_longestWatchedMs{0};
};

class ControllerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(m_transport.Start(error)) << error;
        m_target.kind = CHANNEL_SERIAL;
        m_target.serialPath = m_transport.SlavePath();
        m_view.Watch(&m_controller);
        m_controller.InitControls();
    }

    bool PumpUntilResults(size_t count) {
        return PumpUntil(
            m_queue, m_controller, [&] { return m_view.results.size() >= count; }, 20);
    }
    // Disconnects and waits until the link is closed (after the run request, when one goes).
    bool DisconnectAndWait(bool runApplication = true) {
        const int closed = m_view.linkClosed;
        m_controller.Disconnect(runApplication);
        return PumpUntil(
            m_queue, m_controller, [&] { return m_view.linkClosed > closed; }, 20);
    }
    // Until the link is closed, or an operation failed (a failure leaves it open).
    bool PumpUntilClosed() {
        return PumpUntil(
            m_queue, m_controller,
            [&] { return m_view.linkClosed > 0 || m_view.Failure().has_value(); }, 20);
    }

    FileVerdict Load(const std::string& text) {
        m_file = std::make_unique<CTempFile>(text);
        return m_controller.LoadHexFile(m_file->Path());
    }

    void Connect() {
        ASSERT_TRUE(m_controller.Connect(m_target));
        ASSERT_TRUE(PumpUntilResults(1));
        ASSERT_TRUE(m_controller.DeviceConnected()) << m_view.results.back().text;
    }

    // Connected and programming a file of 400 records on a device that answers each batch 20 ms
    // late, so that there is time to act mid-programming.
    void StartSlowProgramming() {
        SimFaults faults;
        faults.replyDelayMs = 20;
        m_device.SetFaults(faults);
        ASSERT_TRUE(Load(MakeHexFile(400, 16)).Usable());
        Connect();
        ASSERT_TRUE(m_controller.Program());
        ASSERT_TRUE(PumpUntil(
            m_queue, m_controller, [&] { return m_view.programmingStarted; }, 20));
    }

    // The run request is on the line when the controller disconnects; the device may take a
    // moment more to act on it.
    void ExpectDeviceRunsItsApplication() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (m_device.Mode() != SimMode::Application &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_EQ(m_device.Mode(), SimMode::Application);
    }

    SimConfig m_config;
    CSimDevice m_device{m_config};
    CSimPtyTransport m_transport{m_device};
    CWatchedClock m_clock;
    CFakeView m_view;
    CNotifyQueue m_queue;
    COperationController m_controller{m_view, m_queue, &m_clock};
    ChannelTarget m_target;
    std::unique_ptr<CTempFile> m_file;
};

TEST_F(ControllerTest, StartUpState) {
    EXPECT_EQ(m_view.controls, ControlStates{});
    EXPECT_TRUE(m_view.controls.loadFile && m_view.controls.connect && m_view.controls.portList);
    EXPECT_FALSE(m_view.controls.program || m_view.controls.baudList);
    EXPECT_EQ(m_view.filePath, "No file selected!");
}

TEST_F(ControllerTest, CompleteUpdateLeavesTheUpdateLogAndTheFileInFlash) {
    const std::string text = MakeHexFile(60, 16);
    ASSERT_TRUE(Load(text).Usable());
    Connect();
    EXPECT_EQ(m_view.controls.connectCaption, "Disconnect");
    EXPECT_TRUE(m_view.controls.program);
    ASSERT_TRUE(m_controller.Program());
    EXPECT_FALSE(m_view.controls.loadFile || m_view.controls.connect || m_view.controls.program);
    ASSERT_TRUE(PumpUntilClosed());

    EXPECT_EQ(m_view.log,
              (Lines{"Device connected", "Bootloader Firmware Version: 1.0", "Flash Erased",
                     "Programming...", "Programming completed", "Verification successfull",
                     "Running application", "Device disconnected"}));
    ASSERT_EQ(m_view.results.size(), 2u);
    const OperationResult& result = m_view.results.back();
    EXPECT_EQ(result.outcome, Outcome::Success);
    EXPECT_EQ(result.device, DeviceState::Running);
    // 60 records of 16 bytes: the whole image, in the lasting words of a programmed file.
    ASSERT_TRUE(result.programmed.has_value());
    EXPECT_EQ(result.programmed->imageBytes, 960u);
    EXPECT_EQ(result.programmed->imageTotal, 960u);
    char verified[32];
    std::snprintf(verified, sizeof(verified), ", verified CRC 0x%04X",
                  m_controller.File()->Plan().crc);
    EXPECT_EQ(result.text.rfind("Programmed 960 B in ", 0), 0u) << result.text;
    EXPECT_EQ(result.text.substr(result.text.size() - std::strlen(verified)), verified);
    // The last progress report of the run says 100% of the image, in the same words.
    ASSERT_FALSE(m_view.progressReports.empty());
    const ProgressInfo& last = m_view.progressReports.back();
    ASSERT_TRUE(last.final && last.image.has_value());
    EXPECT_EQ(last.image->Percent(), 100u);
    EXPECT_EQ(last.text.rfind("Programming: 100% of 960 B", 0), 0u) << last.text;
    EXPECT_EQ(result.deviceCrc, result.fileCrc);
    EXPECT_EQ(m_view.controls, ControlStates{});

    // The device holds the file's image, was never sent a framed wake, and runs again.
    const std::vector<uint8_t> image = ImageOf(text);
    EXPECT_EQ(m_device.FirstFlashMismatch(image.data(), image.size()), -1);
    const SimCounters counters = m_device.Counters();
    EXPECT_EQ(counters.framedWakes, 0u);
    EXPECT_EQ(counters.erases, 1u);
    ExpectDeviceRunsItsApplication();
}

TEST_F(ControllerTest, LoadingWhileConnectedEnablesProgramAtOnce) {
    Connect();
    EXPECT_FALSE(m_view.controls.program);
    ASSERT_TRUE(Load(MakeHexFile(5, 16)).Usable());
    EXPECT_TRUE(m_view.controls.program);
    EXPECT_EQ(m_view.log.back(), "Hex file loaded successfully");
    EXPECT_EQ(m_view.filePath, m_file->Path());
}

TEST_F(ControllerTest, SilentDeviceTimesOutWithConnectBackAndProgramOff) {
    SimFaults faults;
    faults.silent = true;
    m_device.SetFaults(faults);
    ASSERT_TRUE(Load(MakeHexFile(5, 16)).Usable());
    ASSERT_TRUE(m_controller.Connect(m_target));
    EXPECT_FALSE(m_view.controls.connect);
    ASSERT_TRUE(PumpUntilResults(1));
    EXPECT_EQ(m_view.log,
              (Lines{"Hex file loaded successfully", "Booting device...", "Invoking bootloader...",
                     "No Response from the device. Operation failed",
                     "No response from the device to the version request (30 tries of 200 ms); "
                     "check that the device is powered, that " +
                         m_target.serialPath +
                         " is its port and that its bootloader runs at 57600 baud"}));
    EXPECT_EQ(m_view.results[0].outcome, Outcome::NoResponse);
    EXPECT_EQ(m_view.controls, ControlStates{});
    EXPECT_EQ(m_device.Counters().framesByCode[CMD_VERSION], 30u);
    m_controller.Disconnect(true);
    EXPECT_FALSE(m_controller.LinkOpen());
    EXPECT_EQ(m_device.Counters().runs, 0u);
}

// A device that stops answering mid-programming keeps its half-written flash: Disconnect
// closes the link without the run request and says why.
TEST_F(ControllerTest, VanishedDeviceIsNeverToldToRunItsHalfWrittenFlash) {
    ASSERT_TRUE(Load(MakeHexFile(200, 16)).Usable());
    Connect();
    SimFaults faults;
    faults.disappearAfterFrames = static_cast<uint32_t>(m_device.Counters().frames) + 4;
    m_device.SetFaults(faults);
    ASSERT_TRUE(m_controller.Program());
    ASSERT_TRUE(PumpUntilResults(2));
    const OperationResult failure = *m_view.Failure();
    EXPECT_TRUE(failure.outcome == Outcome::NoResponse || failure.outcome == Outcome::DeviceRemoved)
        << failure.text;
    EXPECT_EQ(failure.device, DeviceState::PartlyProgrammed);
    EXPECT_NE(failure.text.find("with its flash partly programmed"), std::string::npos)
        << failure.text;
    EXPECT_EQ(m_view.controls.connectCaption, "Disconnect");
    EXPECT_TRUE(m_view.controls.program && m_view.controls.connect && m_view.controls.loadFile);

    m_controller.Disconnect(true);
    EXPECT_EQ(m_view.log[m_view.log.size() - 2],
              "The application is not started: the device is in its bootloader with its flash "
              "partly programmed");
    EXPECT_EQ(m_view.log.back(), "Device disconnected");
    EXPECT_EQ(m_device.Counters().runs, 0u);
    EXPECT_FALSE(m_controller.LinkOpen());
}

TEST_F(ControllerTest, WrongDeviceCrcFailsVerificationAndSendsNoRun) {
    SimFaults faults;
    faults.wrongVerifyCrc = true;
    m_device.SetFaults(faults);
    ASSERT_TRUE(Load(MakeHexFile(30, 16)).Usable());
    Connect();
    ASSERT_TRUE(m_controller.Program());
    ASSERT_TRUE(PumpUntilClosed());
    const uint16_t crc = m_controller.File()->Plan().crc;
    char failed[120];
    std::snprintf(failed, sizeof(failed),
                  "Verification failed: device CRC 0x%04X, file CRC 0x%04X; the device stays in "
                  "its bootloader",
                  crc ^ 0xFFFF, crc);
    EXPECT_EQ(m_view.log, (Lines{"Device connected", "Bootloader Firmware Version: 1.0",
                                 "Flash Erased", "Programming...", "Programming completed",
                                 "Verification failed", failed, "Device disconnected"}));
    EXPECT_EQ(m_view.results.back().outcome, Outcome::VerifyFailed);
    EXPECT_EQ(m_view.results.back().device, DeviceState::DoesNotMatch);
    EXPECT_EQ(m_device.Counters().runs, 0u);
    EXPECT_EQ(m_device.Mode(), SimMode::Bootloader);
}

// What this tool knows of a flash belongs to the device it was learned on: after a mismatch on
// one port, another port's device is untouched by this tool and Disconnect starts it; the first
// device, connected again, still is not started.
TEST_F(ControllerTest, MismatchOnOnePortLeavesTheNextDeviceToBeStarted) {
    SimFaults faults;
    faults.wrongVerifyCrc = true;
    m_device.SetFaults(faults);
    ASSERT_TRUE(Load(MakeHexFile(30, 16)).Usable());
    Connect();
    ASSERT_TRUE(m_controller.Program());
    ASSERT_TRUE(PumpUntilClosed());
    ASSERT_EQ(m_view.results.back().outcome, Outcome::VerifyFailed);

    SimConfig nextConfig;
    CSimDevice next(nextConfig);
    CSimPtyTransport nextTransport(next);
    std::string error;
    ASSERT_TRUE(nextTransport.Start(error)) << error;
    ChannelTarget nextTarget = m_target;
    nextTarget.serialPath = nextTransport.SlavePath();
    const size_t before = m_view.results.size();
    ASSERT_TRUE(m_controller.Connect(nextTarget));
    ASSERT_TRUE(PumpUntilResults(before + 1));
    ASSERT_TRUE(m_controller.DeviceConnected());
    EXPECT_EQ(m_controller.CurrentDeviceState(), DeviceState::InBootloader);
    ASSERT_TRUE(DisconnectAndWait());
    EXPECT_EQ(m_view.results.back().device, DeviceState::Running) << m_view.results.back().text;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (next.Mode() != SimMode::Application && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(next.Mode(), SimMode::Application);
    EXPECT_EQ(next.Counters().runs, 1u);

    // The first device again: still the flash that did not match.
    const size_t again = m_view.results.size();
    ASSERT_TRUE(m_controller.Connect(m_target));
    ASSERT_TRUE(PumpUntilResults(again + 1));
    ASSERT_TRUE(DisconnectAndWait());
    EXPECT_EQ(m_view.results.back().device, DeviceState::DoesNotMatch);
    EXPECT_EQ(m_device.Counters().runs, 0u);
}

// A file chosen while a run programs is refused: the run sends and verifies what it started with.
TEST_F(ControllerTest, LoadingAFileMidRunNeverChangesWhatIsSent) {
    SimFaults faults;
    faults.replyDelayMs = 10;
    m_device.SetFaults(faults);
    const std::string text = MakeHexFile(120, 16, 7);
    ASSERT_TRUE(Load(text).Usable());
    const std::shared_ptr<const CFirmwareFile> started = m_controller.File();
    Connect();
    ASSERT_TRUE(m_controller.Program());
    ASSERT_TRUE(PumpUntil(
        m_queue, m_controller, [&] { return m_view.programmingStarted; }, 20));
    const CTempFile other(MakeHexFile(120, 16, 8));
    m_view.boxes.clear();
    const FileVerdict verdict = m_controller.LoadHexFile(other.Path());
    EXPECT_FALSE(verdict.Usable());
    EXPECT_EQ(m_view.log.back(), verdict.Message());
    EXPECT_EQ(m_view.boxes.size(), 1u);
    m_controller.LoadCancelled();
    EXPECT_EQ(m_controller.File(), started);
    ASSERT_TRUE(PumpUntilClosed());
    EXPECT_EQ(m_view.results.back().outcome, Outcome::Success) << m_view.results.back().text;
    const std::vector<uint8_t> image = ImageOf(text);
    EXPECT_EQ(m_device.FirstFlashMismatch(image.data(), image.size()), -1);
    EXPECT_EQ(m_controller.File(), started);
}

TEST_F(ControllerTest, RefusedFileNeverReachesTheDevice) {
    Connect();
    const std::string good = MakeHexFile(30, 16);
    const std::string cases[] = {
        "; a comment, then records\n" + good,
        good.substr(0, good.find('\n', 200) + 1) + "\n" + good.substr(good.find('\n', 200) + 1),
        EofLine(),
    };
    for (const std::string& text : cases) {
        m_view.boxes.clear();
        const FileVerdict verdict = Load(text);
        ASSERT_FALSE(verdict.Usable());
        EXPECT_EQ(m_view.log[m_view.log.size() - 2], "Hex file loading failed");
        EXPECT_EQ(m_view.log.back(), verdict.Message());
        EXPECT_EQ(m_view.boxes, (Lines{"Hex file refused: " + verdict.Message()}));
        EXPECT_FALSE(m_controller.Program());
        EXPECT_FALSE(m_view.controls.program);
    }
    EXPECT_EQ(m_device.Counters().erases, 0u);
    EXPECT_EQ(m_device.Counters().frames, 1u);  // the version request alone
}

// The file is read once, at load: rewriting it while the device is programmed changes nothing.
TEST_F(ControllerTest, FileRewrittenDuringProgrammingIsProgrammedAsLoaded) {
    const std::string text = MakeHexFile(80, 16, 7);
    ASSERT_TRUE(Load(text).Usable());
    Connect();
    ASSERT_TRUE(m_controller.Program());
    std::ofstream(m_file->Path(), std::ios::trunc) << MakeHexFile(80, 16, 8);
    ASSERT_TRUE(PumpUntilClosed());
    EXPECT_EQ(m_view.results.back().outcome, Outcome::Success) << m_view.results.back().text;
    const std::vector<uint8_t> image = ImageOf(text);
    EXPECT_EQ(m_device.FirstFlashMismatch(image.data(), image.size()), -1);
}

TEST_F(ControllerTest, AbortMidProgrammingSaysWhatTheDeviceWasLeftDoing) {
    ASSERT_NO_FATAL_FAILURE(StartSlowProgramming());
    m_controller.Abort(Outcome::Interrupted);
    EXPECT_EQ(m_view.log.back(),
              "Interrupted: the device is in its bootloader with its flash partly programmed");
    EXPECT_EQ(m_view.results.back().outcome, Outcome::Interrupted);
    EXPECT_EQ(m_view.linkClosed, 1);
    EXPECT_FALSE(m_controller.LinkOpen());
    EXPECT_EQ(m_view.controls, ControlStates{});
    EXPECT_EQ(m_device.Counters().runs, 0u);
}

TEST_F(ControllerTest, DisconnectRunsTheApplicationAndClosesThePort) {
    Connect();
    ASSERT_TRUE(DisconnectAndWait());
    EXPECT_EQ(m_view.log, (Lines{"Device connected", "Bootloader Firmware Version: 1.0",
                                 "Running application", "Device disconnected"}));
    EXPECT_EQ(m_view.results.back().text, "Disconnected: the application was started");
    EXPECT_FALSE(m_controller.LinkOpen());
    ExpectDeviceRunsItsApplication();
}

// The run request is the worker's to write: the face's thread goes back to its events at once
// (never blocked longer than a frame of the window), and the link closes when the worker says
// the request left. Nothing can be pressed meanwhile.
TEST_F(ControllerTest, FaceThreadNeverWaitsWhileTheRunRequestIsWritten) {
    constexpr uint32_t FRAME_MS = 16;
    Connect();
    m_clock.Watch(std::this_thread::get_id());
    m_controller.Disconnect(true);
    EXPECT_TRUE(m_controller.Busy());
    EXPECT_FALSE(m_view.controls.connect || m_view.controls.loadFile || m_view.controls.program);
    EXPECT_EQ(m_view.log.back(), "Bootloader Firmware Version: 1.0");
    m_controller.Disconnect(true);  // a second press while it goes changes nothing
    ASSERT_TRUE(PumpUntil(
        m_queue, m_controller, [&] { return m_view.linkClosed > 0; }, 20));
    EXPECT_LE(m_clock.LongestWatchedSleepMs(), FRAME_MS);
    EXPECT_EQ(m_view.log, (Lines{"Device connected", "Bootloader Firmware Version: 1.0",
                                 "Running application", "Device disconnected"}));
    EXPECT_EQ(m_view.results.back().device, DeviceState::Running);
    EXPECT_EQ(m_view.controls, ControlStates{});
    ExpectDeviceRunsItsApplication();
    EXPECT_EQ(m_device.Counters().runs, 1u);
}

// A notice the worker posted before the connection closed waits in the face's queue: handled
// after the close it would connect a window whose link is gone. It changes nothing and is said
// in the trace.
TEST_F(ControllerTest, NoticeOfAClosedConnectionChangesNothing) {
    ASSERT_TRUE(m_controller.Connect(m_target));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (m_queue.Size() == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_EQ(m_queue.Size(), 1u) << "the version reply did not come";
    m_controller.Disconnect(true);  // not connected yet: only the link is closed
    const Lines log = m_view.log;
    const ControlStates controls = m_view.controls;
    const size_t results = m_view.results.size();
    ASSERT_TRUE(m_queue.DispatchOne(m_controller, 0));
    EXPECT_FALSE(m_controller.DeviceConnected());
    EXPECT_FALSE(m_controller.LinkOpen());
    EXPECT_EQ(m_view.log, log);
    EXPECT_EQ(m_view.controls, controls);
    EXPECT_EQ(m_view.results.size(), results);
    EXPECT_FALSE(m_view.version.has_value());
    ASSERT_EQ(m_view.traces.size(), 1u);
    EXPECT_EQ(m_view.traces[0].rfind("Dropped the reply to the version request (connection ", 0),
              0u)
        << m_view.traces[0];
    EXPECT_NE(m_view.traces[0].find("): its connection is closed"), std::string::npos);
}

// The serial port that goes away mid-programming, as the system announces it (by its node, or by
// the path it was opened by): the link closes at once and the result says the device was
// removed, with its half-written flash; no run request goes out. Another port's removal does
// nothing.
TEST_F(ControllerTest, SerialPortRemovedMidUpdateIsReportedAsRemoval) {
    ASSERT_NO_FATAL_FAILURE(StartSlowProgramming());
    m_controller.OnDeviceRemoved("/dev/ttyUSB7");
    EXPECT_TRUE(m_controller.LinkOpen());
    char resolved[PATH_MAX];
    ASSERT_NE(realpath(m_target.serialPath.c_str(), resolved), nullptr);
    m_controller.OnDeviceRemoved(resolved);
    EXPECT_FALSE(m_controller.LinkOpen());
    EXPECT_EQ(m_view.linkClosed, 1);
    const OperationResult& result = m_view.results.back();
    EXPECT_EQ(result.outcome, Outcome::DeviceRemoved);
    EXPECT_EQ(result.device, DeviceState::PartlyProgrammed);
    EXPECT_EQ(result.text, m_target.serialPath +
                               " is gone: the device was removed; the device is in its "
                               "bootloader with its flash partly programmed");
    EXPECT_EQ(m_view.log.back(), "Device disconnected");
    EXPECT_EQ(m_device.Counters().runs, 0u);
}

TEST_F(ControllerTest, PortThatCannotOpenIsAResultThatNamesIt) {
    ChannelTarget missing;
    missing.serialPath = "/dev/velkor-no-such-port";
    EXPECT_FALSE(m_controller.Connect(missing));
    ASSERT_EQ(m_view.results.size(), 1u);
    EXPECT_EQ(m_view.results[0].outcome, Outcome::CannotOpen);
    EXPECT_EQ(m_view.results[0].text,
              "Cannot open /dev/velkor-no-such-port: No such file or directory");
    // Said once: one box with the same sentence, under the channel's short text.
    EXPECT_EQ(m_view.boxes, (Lines{"Not able to open com port!: " + m_view.results[0].text}));
    EXPECT_TRUE(m_view.log.empty());
    EXPECT_EQ(m_view.controls, ControlStates{});
}

// Controller handlers fed directly, with no device behind them.
class ControllerHandlerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        m_view.Watch(&m_controller);
        m_controller.InitControls();
    }
    void LoadFile() { ASSERT_TRUE(m_controller.LoadHexFile(m_file.Path()).Usable()); }
    // A notice as the worker would post it now: for the present connection and run.
    void Notice(NoticeKind kind, uint8_t code, std::vector<uint8_t> bytes = {}) {
        m_controller.OnNotice({kind, code, std::move(bytes), m_controller.CurrentStamp()});
    }
    void Reply(uint8_t code, std::vector<uint8_t> bytes) {
        Notice(NoticeKind::Response, code, std::move(bytes));
    }
    CFastClock m_clock{50};
    CFakeView m_view;
    CNotifyQueue m_queue;
    COperationController m_controller{m_view, m_queue, &m_clock};
    CTempFile m_file{MakeHexFile(4, 16)};
};

TEST_F(ControllerHandlerTest, VerifyCrcIsLowByteFirst) {
    LoadFile();
    const uint16_t crc = m_controller.File()->Plan().crc;
    const uint8_t lo = static_cast<uint8_t>(crc & 0xFF);
    const uint8_t hi = static_cast<uint8_t>(crc >> 8);
    ASSERT_NE(lo, hi);
    Reply(CMD_VERIFY, {lo, hi, 0, 0});
    Notice(NoticeKind::RunRequestWritten, CMD_RUN);
    EXPECT_EQ(m_view.log[m_view.log.size() - 3], "Verification successfull");
    Reply(CMD_VERIFY, {hi, lo, 0, 0});
    EXPECT_EQ(m_view.log[m_view.log.size() - 3], "Verification failed");
}

TEST_F(ControllerHandlerTest, VersionLinesAndASecondReply) {
    Reply(CMD_VERSION, {1, 10, 0, 0});
    Reply(CMD_VERSION, {0xFF, 2, 0, 0});
    EXPECT_EQ(m_view.log, (Lines{"Device connected", "Bootloader Firmware Version: 1.10",
                                 "Bootloader Firmware Version: 255.2"}));
    EXPECT_EQ(m_view.version, "255.2");
}

TEST_F(ControllerHandlerTest, CancelledDialogDisablesProgramAndKeepsThePath) {
    LoadFile();
    Reply(CMD_VERSION, {1, 0, 0, 0});
    EXPECT_TRUE(m_view.controls.program);
    m_controller.LoadCancelled();
    EXPECT_FALSE(m_view.controls.program);
    EXPECT_EQ(m_view.filePath, m_file.Path());
    EXPECT_EQ(m_view.log.back(), "Hex file loading failed");
    EXPECT_FALSE(m_controller.HexLoaded());
}

TEST_F(ControllerHandlerTest, LateRepliesOnlyLog) {
    Reply(CMD_VERSION, {1, 0, 0, 0});
    Reply(CMD_ERASE, {0, 0});
    EXPECT_EQ(m_view.log.back(), "Flash Erased");
    Reply(CMD_PROGRAM, {0, 0});
    EXPECT_EQ(m_view.log.back(), "Programming completed");
    EXPECT_FALSE(m_controller.ProgramSequence());
    EXPECT_FALSE(m_view.programmingStarted);
}

// A run replaced by a newer one on the same connection: its notices, still in the queue, are
// dropped (the new run's erase is not taken as done). A late verification reply of the run in
// force still ends the chain like a normal one, after its time-out.
TEST_F(ControllerHandlerTest, NoticesOfAnEndedRunChangeNothingButALateVerifyReplyEndsTheChain) {
    LoadFile();
    Reply(CMD_VERSION, {1, 0, 0, 0});
    ASSERT_TRUE(m_controller.Program());
    const NoticeStamp first = m_controller.CurrentStamp();
    Notice(NoticeKind::Timeout, CMD_ERASE);
    ASSERT_FALSE(m_controller.ProgramSequence());
    ASSERT_TRUE(m_controller.Program());
    const NoticeStamp second = m_controller.CurrentStamp();
    EXPECT_EQ(second.connection, first.connection);
    EXPECT_NE(second.run, first.run);

    const Lines log = m_view.log;
    const LoaderNotice stale[] = {
        {NoticeKind::Response, CMD_ERASE, {0, 0}, first},
        {NoticeKind::Response, CMD_PROGRAM, {0, 0}, first},
        {NoticeKind::Timeout, CMD_ERASE, {}, first},
        {NoticeKind::Response, CMD_VERIFY, {0, 0, 0, 0}, first},
    };
    for (const LoaderNotice& notice : stale) {
        m_controller.OnNotice(notice);
    }
    EXPECT_EQ(m_view.log, log);
    EXPECT_TRUE(m_controller.ProgramSequence());
    EXPECT_FALSE(m_view.programmingStarted);
    ASSERT_EQ(m_view.traces.size(), std::size(stale));
    for (const std::string& line : m_view.traces) {
        EXPECT_NE(line.find(": its run has ended"), std::string::npos) << line;
    }

    // The run in force: its verification times out, and its reply comes after all.
    Notice(NoticeKind::Timeout, CMD_ERASE);
    ASSERT_TRUE(m_controller.Verify());
    Notice(NoticeKind::Timeout, CMD_VERIFY);
    ASSERT_FALSE(m_controller.ProgramSequence());
    const uint16_t crc = m_controller.File()->Plan().crc;
    Reply(CMD_VERIFY, {static_cast<uint8_t>(crc & 0xFF), static_cast<uint8_t>(crc >> 8), 0, 0});
    Notice(NoticeKind::RunRequestWritten, CMD_RUN);
    EXPECT_EQ(m_view.log[m_view.log.size() - 3], "Verification successfull");
    EXPECT_EQ(m_view.log.back(), "Device disconnected");
    EXPECT_EQ(m_view.results.back().device, DeviceState::Running);
    EXPECT_FALSE(m_controller.DeviceConnected());
}

// The port list's boxes and the question on closing, written once for both windows.
TEST_F(ControllerHandlerTest, PortListBoxesAndTheExitQuestion) {
    ChannelTarget missing;
    missing.serialPath = "/dev/velkor-no-such-port";
    EXPECT_FALSE(m_controller.ConnectFromPortList(0, missing));
    EXPECT_FALSE(m_controller.ConnectFromPortList(2, std::nullopt));
    EXPECT_EQ(m_view.boxes,
              (Lines{"Error: No COM Port avaliable...", "Error: No COM Port selected..."}));
    EXPECT_TRUE(m_view.results.empty());

    EXPECT_FALSE(m_controller.ExitQuestionFor(false).has_value());
    EXPECT_EQ(m_controller.ExitQuestionFor(true), ExitQuestion{});
    Reply(CMD_VERSION, {1, 0, 0, 0});
    LoadFile();
    ASSERT_TRUE(m_controller.Program());  // a run under way: closing asks, with No the default
    for (const bool alwaysAsk : {false, true}) {
        const std::optional<ExitQuestion> question = m_controller.ExitQuestionFor(alwaysAsk);
        ASSERT_TRUE(question.has_value());
        EXPECT_EQ(question->text, "Confirm Exit?");
        EXPECT_EQ(question->detail,
                  "Closing now stops the link to the device without starting its application.");
        EXPECT_FALSE(question->defaultYes);
    }
}

TEST_F(ControllerHandlerTest, RemovalWithoutALinkDoesNothing) {
    m_controller.OnDeviceRemoved("/dev/hidraw0");
    m_controller.OnDeviceRemoved("");
    EXPECT_TRUE(m_view.log.empty());
    EXPECT_TRUE(m_view.boxes.empty());
    EXPECT_TRUE(m_view.results.empty());
}

}  // namespace
