#include "cli/device_command.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "cli/interrupt.h"
#include "cli/report.h"
#include "controller/notify_queue.h"
#include "controller/operation_controller.h"
#include "link/skip_evidence.h"
#include "link/time_budget.h"

namespace {

using Clock = std::chrono::steady_clock;

// Longest single wait of the main loop, so that an interrupt or the time limit is seen soon.
constexpr uint32_t LOOP_WAIT_MS = 50;

// The command line as a face of the operation controller: it calls the intents a technician
// would press, prints the log and the progress, and keeps the report. Main thread only.
class CDeviceCommand final : public IOperationView {
  public:
    CDeviceCommand(const DeviceCommandOptions& options, CConsole& console);
    CommandReport Run();

    void AppendLogLine(const std::string& line, LogLevel level) override;
    void ClearLog() override {}
    void ShowControls(const ControlStates&) override {}
    void SetFilePath(const std::string&) override {}
    // The window's boxes repeat what the log and the result say; the command line prints those.
    void ShowMessageBox(const std::string&, const std::string&, MessageIcon) override {}
    void ShowProgress(const ProgressInfo& progress) override;
    void StartProgressTimer(uint32_t periodMs) override { m_timerPeriodMs = periodMs; }
    void OnConnected(uint8_t major, uint8_t minor) override;
    void OnProgrammingStarted(const UpdatePlan& plan, uint64_t bytesWrittenBefore) override;
    void OnResult(const OperationResult& result) override;
    void OnLinkClosed() override;
    void Trace(const std::string& line) override;

  private:
    bool LoadFile();
    // Sets the command's bound: the user's, or the one derived from the file and the line.
    void SetTimeLimit(const UpdatePlan* plan);
    void Pump();
    // Acts on what the events asked for, outside the controller's own calls.
    void Act();
    void EndProgress();
    double Seconds() const;

    const DeviceCommandOptions& m_options;
    CConsole& m_console;
    CNotifyQueue m_queue;
    COperationController m_controller;
    CommandReport m_report;
    Clock::time_point m_start;
    Clock::time_point m_deadline;
    uint32_t m_timerPeriodMs = 0;
    bool m_bConnectedPending = false;
    bool m_bFailurePending = false;
    bool m_bDone = false;
    bool m_bProgramming = false;
    uint64_t m_bytesAtProgramStart = 0;
};

CDeviceCommand::CDeviceCommand(const DeviceCommandOptions& options, CConsole& console)
    : m_options(options), m_console(console), m_controller(*this, m_queue) {
    if (options.trace) {
        m_controller.SetFrameTrace([this](bool outgoing, const uint8_t* bytes, size_t count) {
            m_console.Trace(Seconds(), outgoing, bytes, count);
        });
    }
}

double CDeviceCommand::Seconds() const {
    return std::chrono::duration<double>(Clock::now() - m_start).count();
}

void CDeviceCommand::AppendLogLine(const std::string& line, LogLevel level) {
    m_report.log.push_back(line);
    if (m_console.JsonLines()) {
        m_console.Event(LogEventJson(line, level, m_console.Label()));
        return;
    }
    switch (level) {
        case LogLevel::Normal:
            EndProgress();
            m_console.LogLine(line);
            break;
        case LogLevel::Warning:
            m_console.Note(line);
            break;
        case LogLevel::Problem:
            break;  // the result's error line says it once, at the end
    }
}

void CDeviceCommand::ShowProgress(const ProgressInfo& progress) {
    if (!m_bProgramming || !progress.image) {
        return;
    }
    if (m_console.JsonLines()) {
        m_console.Event(ProgressEventJson(progress, progress.bytesWritten - m_bytesAtProgramStart,
                                          m_console.Label()));
    } else if (m_console.Style() == ProgressStyle::Redraw) {
        m_console.Progress(ProgressBarLine(*progress.image, m_console.ProgressWidth()));
    } else {
        m_console.Progress(progress.text, progress.final);
    }
}

void CDeviceCommand::EndProgress() {
    if (m_bProgramming) {
        m_console.EndProgress();
    }
}

void CDeviceCommand::OnConnected(uint8_t major, uint8_t minor) {
    m_report.version = std::to_string(major) + "." + std::to_string(minor);
    m_bConnectedPending = true;
}

void CDeviceCommand::OnProgrammingStarted(const UpdatePlan& /*plan*/, uint64_t bytesWrittenBefore) {
    m_bProgramming = true;
    // The bytes on the wire count from the first batch, not from the connect.
    m_bytesAtProgramStart = bytesWrittenBefore;
}

void CDeviceCommand::OnResult(const OperationResult& result) {
    EndProgress();
    m_bProgramming = false;
    if (result.deviceCrc) {
        m_report.deviceCrc = result.deviceCrc;
    }
    m_report.Decide(result.outcome, result.Succeeded() ? "" : result.text);
    if (result.programmed && result.Succeeded() && !m_console.JsonLines()) {
        m_console.Note(result.text);  // the lasting line of a run that programmed the file
    }
    if (!result.Succeeded()) {
        m_bFailurePending = true;
    }
}

void CDeviceCommand::OnLinkClosed() {
    m_bDone = true;
}

void CDeviceCommand::Trace(const std::string& line) {
    if (m_options.trace) {
        m_console.Note(line);
    }
}

bool CDeviceCommand::LoadFile() {
    SnapshotLimits limits;
    limits.deadline = m_deadline;
    limits.shouldStop = [] { return InterruptRequested(); };
    const FileVerdict verdict = m_controller.LoadHexFile(m_options.file, limits);
    if (!verdict.Usable()) {
        m_report.Decide(InterruptRequested() ? Outcome::Interrupted : Outcome::FileRefused,
                        verdict.Message());
        return false;
    }
    m_report.TakeFile(*verdict.file);
    return true;
}

void CDeviceCommand::SetTimeLimit(const UpdatePlan* plan) {
    if (m_options.timeLimitSeconds) {
        m_deadline = m_start + std::chrono::milliseconds(
                                   static_cast<int64_t>(*m_options.timeLimitSeconds * 1000));
        return;
    }
    const uint32_t comparisons =
        plan != nullptr && m_options.onlyIfDifferent ? 1 + SKIP_EVIDENCE_PARTS : 0;
    const TimeBudget budget = DefaultTimeBudget(m_options.target, plan, comparisons);
    // From now: reading the file had a bound of its own.
    m_deadline =
        Clock::now() + std::chrono::milliseconds(static_cast<int64_t>(budget.seconds * 1000));
    if (m_options.trace) {
        char text[300];
        const int used = std::snprintf(
            text, sizeof(text),
            "Time limit %.0f s: the worst case of %u requests, each answered just before its "
            "last try",
            budget.seconds, budget.requests);
        if (budget.wireSeconds > 0 && used > 0) {
            std::snprintf(text + used, sizeof(text) - static_cast<size_t>(used),
                          " (%.0f s of it the update needs on the line)", budget.wireSeconds);
        }
        m_console.Note(std::string(text) + "; --timeout sets another");
    }
}

CommandReport CDeviceCommand::Run() {
    m_start = Clock::now();
    m_report.command = m_options.command;
    m_report.transport = m_options.target.Describe();
    m_controller.InitControls();
    const bool needsFile =
        m_options.action == DeviceAction::Flash || m_options.action == DeviceAction::Verify;
    // The file is read within the user's limit, or a minute when the limit waits for it.
    const std::optional<double> readLimit = m_options.timeLimitSeconds;
    m_deadline =
        m_start + std::chrono::milliseconds(static_cast<int64_t>(readLimit.value_or(60) * 1000));
    // A file that cannot be used fails before the device is woken.
    if (needsFile && !LoadFile()) {
        m_report.elapsedSeconds = Seconds();
        return m_report;
    }
    const std::shared_ptr<const CFirmwareFile>& file = m_controller.File();
    SetTimeLimit(m_options.action == DeviceAction::Flash && file ? &file->Plan() : nullptr);
    if (m_controller.Connect(m_options.target)) {
        Pump();
    }
    EndProgress();
    m_report.elapsedSeconds = Seconds();
    return m_report;
}

void CDeviceCommand::Act() {
    if (m_bConnectedPending) {
        m_bConnectedPending = false;
        switch (m_options.action) {
            case DeviceAction::Flash:
                m_controller.Program(m_options.run, m_options.onlyIfDifferent);
                break;
            case DeviceAction::Verify:
                m_controller.Verify(m_options.run);
                break;
            case DeviceAction::Info:
            case DeviceAction::Run:
                m_controller.Disconnect(m_options.run);
                break;
        }
    }
    if (m_bFailurePending) {
        m_bFailurePending = false;
        // The technician's next press after a failure: Disconnect. Whether the application
        // may then be started is the controller's to decide.
        if (m_controller.LinkOpen()) {
            m_controller.Disconnect(m_options.run);
        }
    }
}

void CDeviceCommand::Pump() {
    Clock::time_point nextTick = Clock::now();
    while (!m_bDone) {
        if (InterruptRequested() || Clock::now() >= m_deadline) {
            m_controller.Abort(InterruptRequested() ? Outcome::Interrupted : Outcome::TimeLimit);
            break;
        }
        uint32_t waitMs = LOOP_WAIT_MS;
        if (m_timerPeriodMs > 0) {
            const Clock::time_point now = Clock::now();
            if (now >= nextTick) {
                m_controller.OnTimer();
                nextTick = now + std::chrono::milliseconds(m_timerPeriodMs);
            }
            const auto untilTick =
                std::chrono::duration_cast<std::chrono::milliseconds>(nextTick - now).count();
            waitMs = static_cast<uint32_t>(std::clamp<int64_t>(untilTick, 1, LOOP_WAIT_MS));
        }
        m_queue.DispatchOne(m_controller, waitMs);
        Act();
    }
}

}  // namespace

CommandReport RunDeviceCommand(const DeviceCommandOptions& options, CConsole& console) {
    CDeviceCommand command(options, console);
    return command.Run();
}
