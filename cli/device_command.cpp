#include "cli/device_command.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>

#include "app/notify_queue.h"
#include "app/operation_controller.h"
#include "cli/cli_view.h"
#include "cli/image_check.h"
#include "cli/interrupt.h"
#include "cli/progress_format.h"

namespace {

using Clock = std::chrono::steady_clock;

// Longest single wait of the main loop, so that an interrupt or the time limit is seen soon.
constexpr uint32_t LOOP_WAIT_MS = 50;

class CDeviceCommand {
  public:
    CDeviceCommand(const DeviceCommandOptions& options, CConsole& console);
    CommandReport Run();

  private:
    enum class Phase { Starting, Connecting, Operating, Ending };

    ChannelKind Kind() const;
    void ApplyTransport();
    bool LoadFile();
    void Pump();
    void HandleEvents();
    void Handle(OperationEvent event);
    void OnConnected();
    void OnTimedOut();
    // Ends the connection: the controller's Disconnect when connected (with the run request when
    // `run`), else only the worker and the channel.
    void EndConnection(bool run);
    void ReleaseChannel();
    void StopNow(Outcome outcome, const std::string& why);
    std::string DeviceState();
    bool DeviceGone() const;
    double Seconds() const;
    void OnProgress(uint32_t position, uint32_t range);

    const DeviceCommandOptions& m_options;
    CConsole& m_console;
    CCliView m_view;
    CNotifyQueue m_queue;
    COperationController m_controller;
    CommandReport m_report;
    std::deque<OperationEvent> m_events;
    Phase m_phase = Phase::Starting;
    bool m_bDone = false;
    Clock::time_point m_start;
    Clock::time_point m_programStart;
    std::atomic<uint64_t> m_bytesSent{0};
    uint64_t m_bytesAtProgramStart = 0;
};

CDeviceCommand::CDeviceCommand(const DeviceCommandOptions& options, CConsole& console)
    : m_options(options),
      m_console(console),
      m_view(console, options.transport, options.baudIndex, options.file),
      m_controller(m_view, m_queue) {
    m_view.m_onEvent = [this](OperationEvent event) { m_events.push_back(event); };
    m_view.m_onProgress = [this](uint32_t position, uint32_t range) {
        OnProgress(position, range);
    };
    // Rate and time left count from the first batch, not from the connect.
    m_view.m_onProgrammingStarted = [this] {
        m_programStart = Clock::now();
        m_bytesAtProgramStart = m_bytesSent.load();
    };
}

ChannelKind CDeviceCommand::Kind() const {
    switch (m_options.transport.kind) {
        case Transport::Kind::Hid:
            return CHANNEL_HID;
        case Transport::Kind::Udp:
            return CHANNEL_UDP;
        case Transport::Kind::Serial:
            break;
    }
    return CHANNEL_SERIAL;
}

double CDeviceCommand::Seconds() const {
    return std::chrono::duration<double>(Clock::now() - m_start).count();
}

void CDeviceCommand::ApplyTransport() {
    const Transport& transport = m_options.transport;
    m_controller.m_selectedChannel = Kind();
    char id[16];
    std::snprintf(id, sizeof(id), "0x%X", transport.vendorId);
    m_controller.m_usbVendorId = id;
    std::snprintf(id, sizeof(id), "0x%X", transport.productId);
    m_controller.m_usbProductId = id;
    m_controller.m_udpAddress = transport.udpAddress;
    m_controller.m_udpPort = transport.udpPort;
    m_controller.m_bRunAfterVerify = m_options.runAfterVerify;
    m_controller.m_bRunOnDisconnect = m_options.runOnDisconnect;
    m_controller.Session().SetFrameTrace([this](bool outgoing, const uint8_t* bytes, size_t count) {
        if (outgoing) {
            m_bytesSent += count;
        }
        if (m_options.trace) {
            m_console.Trace(Seconds(), outgoing, bytes, count);
        }
    });
}

bool CDeviceCommand::LoadFile() {
    const std::string& file = m_options.file;
    const std::string problem = FileProblem(file);
    if (!problem.empty()) {
        m_report.Decide(Outcome::CannotOpen, file + ": " + problem);
        return false;
    }
    // Loaded before connecting, so that a file that cannot be used fails before the device is
    // woken.
    m_controller.OnBnClickedLoadFile();
    if (!m_controller.HexLoaded) {
        m_report.Decide(Outcome::CannotOpen, file + ": cannot be opened");
        return false;
    }
    FlashImageSummary summary;
    const std::string unusable = CheckProgrammable(m_controller.Session().m_hexSource, summary);
    if (!unusable.empty()) {
        m_report.Decide(Outcome::FileUnusable, file + ": " + unusable);
        return false;
    }
    m_report.hasImage = true;
    m_report.start = summary.start;
    m_report.length = summary.length;
    m_report.crc = summary.crc;
    NoteImageGaps(summary, file, m_console);
    return true;
}

CommandReport CDeviceCommand::Run() {
    m_start = Clock::now();
    m_report.command = m_options.command;
    m_report.transport = m_options.transport.Describe();
    m_controller.InitControls();
    ApplyTransport();

    const bool needsFile = m_options.command == "flash" || m_options.command == "verify";
    if (!needsFile || LoadFile()) {
        m_phase = Phase::Connecting;
        m_controller.OnBnClickedConnect();
        HandleEvents();
        Pump();
    }
    m_console.EndProgress();
    m_report.log = m_view.Log();
    m_report.elapsedSeconds = Seconds();
    return m_report;
}

void CDeviceCommand::Pump() {
    const Clock::time_point deadline =
        m_start +
        std::chrono::milliseconds(static_cast<int64_t>(m_options.timeLimitSeconds * 1000));
    Clock::time_point nextTick = Clock::now();
    while (!m_bDone) {
        if (InterruptRequested()) {
            StopNow(Outcome::Interrupted, "Interrupted");
            break;
        }
        const Clock::time_point now = Clock::now();
        if (now >= deadline) {
            char why[96];
            std::snprintf(why, sizeof(why), "Time limit of %.0f s reached",
                          m_options.timeLimitSeconds);
            StopNow(Outcome::TimeLimit, why);
            break;
        }
        uint32_t waitMs = LOOP_WAIT_MS;
        const uint32_t periodMs = m_view.TimerPeriodMs();
        if (periodMs > 0) {
            if (now >= nextTick) {
                m_controller.OnTimer(COperationController::IDT_PROGRESS);
                nextTick = now + std::chrono::milliseconds(periodMs);
            }
            const auto untilTick =
                std::chrono::duration_cast<std::chrono::milliseconds>(nextTick - now).count();
            waitMs = static_cast<uint32_t>(std::clamp<int64_t>(untilTick, 1, LOOP_WAIT_MS));
        }
        m_queue.DispatchOne(m_controller, waitMs);
        HandleEvents();
    }
}

void CDeviceCommand::HandleEvents() {
    while (!m_events.empty()) {
        const OperationEvent event = m_events.front();
        m_events.pop_front();
        Handle(event);
    }
}

void CDeviceCommand::Handle(OperationEvent event) {
    switch (event) {
        case OperationEvent::Connected:
            m_report.hasVersion = true;
            m_report.versionMajor = m_controller.m_versionMajor;
            m_report.versionMinor = m_controller.m_versionMinor;
            if (m_phase == Phase::Connecting) {
                m_phase = Phase::Operating;
                OnConnected();
            }
            break;
        case OperationEvent::ConnectFailed:
            m_report.Decide(Outcome::CannotOpen, "cannot open " + m_report.transport);
            ReleaseChannel();
            m_bDone = true;
            break;
        case OperationEvent::TimedOut:
            OnTimedOut();
            break;
        case OperationEvent::ProgramRefused:
            m_report.Decide(Outcome::FileUnusable, m_options.file + ": cannot be programmed");
            EndConnection(m_options.runAfterVerify);
            break;
        case OperationEvent::ProgramAborted:
            m_report.Decide(Outcome::Failed, "programming stopped before the end");
            m_controller.AppendLog("The device stays in its bootloader: " + DeviceState());
            EndConnection(false);
            break;
        case OperationEvent::VerifySucceeded:
        case OperationEvent::VerifyFailed:
            m_report.hasDeviceCrc = true;
            m_report.deviceCrc = m_controller.m_deviceCrc;
            if (event == OperationEvent::VerifySucceeded) {
                m_report.Decide(Outcome::Success, "");
            } else {
                char why[96];
                std::snprintf(why, sizeof(why),
                              "verification failed: the device's CRC is 0x%04X, the file's 0x%04X",
                              m_controller.m_deviceCrc, m_controller.m_imageCrc);
                m_report.Decide(Outcome::VerifyFailed, why);
                m_controller.AppendLog(
                    "The device stays in its bootloader: its flash does not match the file");
            }
            break;
        case OperationEvent::Disconnected:
            m_phase = Phase::Ending;
            m_bDone = true;
            break;
    }
}

void CDeviceCommand::OnConnected() {
    const std::string& command = m_options.command;
    if (command == "flash") {
        m_controller.OnBnClickedProgram();
    } else if (command == "verify") {
        if (!m_controller.StartVerify()) {
            m_report.Decide(Outcome::FileUnusable, m_options.file + ": cannot be verified");
            EndConnection(m_options.runAfterVerify);
        }
    } else {
        // info and run: what they want happens as the connection ends.
        m_report.Decide(Outcome::Success, "");
        EndConnection(m_options.runOnDisconnect);
    }
}

void CDeviceCommand::OnTimedOut() {
    static const char* const STEP[] = {"", "the version request", "the erase request",
                                       "a programming batch", "the verify request"};
    const uint8_t code = m_controller.m_lastTimeoutCode;
    const std::string step = code >= 1 && code <= 4 ? STEP[code] : "a request";
    if (DeviceGone()) {
        m_report.Decide(Outcome::DeviceRemoved,
                        m_options.transport.serialPath + " is gone: the device was removed");
    } else {
        m_report.Decide(Outcome::NoResponse, "no response from the device to " + step);
    }
    if (m_controller.DeviceConnected) {
        // A program run that was cut off must not be started: stay in the bootloader.
        if (code >= CMD_ERASE) {
            m_controller.AppendLog("The device stays in its bootloader: " + DeviceState());
        }
        EndConnection(false);
    } else {
        ReleaseChannel();
        m_bDone = true;
    }
}

void CDeviceCommand::EndConnection(bool run) {
    if (m_controller.DeviceConnected) {
        m_controller.m_bRunOnDisconnect = run;
        m_controller.OnBnClickedConnect();
        HandleEvents();
    }
    ReleaseChannel();
    m_bDone = true;
}

void CDeviceCommand::ReleaseChannel() {
    CLoaderSession& session = m_controller.Session();
    session.StopWorker();
    if (session.IsChannelOpen(Kind())) {
        session.CloseChannel();
    }
}

void CDeviceCommand::StopNow(Outcome outcome, const std::string& why) {
    ReleaseChannel();
    const std::string state = DeviceState();
    m_controller.AppendLog(why + ": " + state);
    m_report.Decide(outcome, why + ": " + state);
    m_bDone = true;
}

// What the device was left doing, from the controller's state and the request last built.
// Called with the worker stopped, so that the request slot holds still.
std::string CDeviceCommand::DeviceState() {
    if (m_phase == Phase::Connecting) {
        return "the device had not answered yet; it may be waiting in its bootloader";
    }
    if (m_phase == Phase::Ending || !m_controller.DeviceConnected) {
        return "the device was already disconnected";
    }
    if (!m_controller.ProgramSequence && m_options.command != "flash") {
        return "the device is in its bootloader";
    }
    switch (m_controller.Session().m_pendingCode) {
        case CMD_ERASE:
            return "the device is in its bootloader and its flash may be partly erased";
        case CMD_PROGRAM:
            return "the device is in its bootloader with its flash partly programmed";
        case CMD_VERIFY:
            return "the device is in its bootloader with its flash programmed but not verified";
        default:
            return "the device is in its bootloader";
    }
}

bool CDeviceCommand::DeviceGone() const {
    return m_options.transport.kind == Transport::Kind::Serial &&
           access(m_options.transport.serialPath.c_str(), F_OK) != 0;
}

void CDeviceCommand::OnProgress(uint32_t position, uint32_t range) {
    if (!m_view.Programming()) {
        return;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - m_programStart).count();
    m_console.Progress(
        FormatProgress(position, range, m_bytesSent.load() - m_bytesAtProgramStart, seconds));
}

}  // namespace

CommandReport RunDeviceCommand(const DeviceCommandOptions& options, CConsole& console) {
    CDeviceCommand command(options, console);
    return command.Run();
}
