/*
 * Runs a device through connecting, comparing, erasing, programming, verifying and starting its
 * application, as a state machine driven by notices. A command such as Connect or Program sets the
 * phase and hands the session one request; the reply or time-out comes back through OnNotice,
 * which picks the next step. m_phase says what is in progress, while m_flash says what the flash
 * is known to hold and is remembered per target. Results reach the view through OnResult. Each
 * notice carries a connection and run number, so that late ones are recognised and dropped.
 */
#include "controller/operation_controller.h"

#include <cstdio>

namespace {

constexpr const char* LOAD_WHILE_BUSY_TEXT =
    "not loaded: the device is being programmed or verified with the file loaded before; load "
    "it when that has ended";

std::string Hex16(uint16_t value) {
    char text[8];
    // Six characters and the closing null fit the buffer: 2623 gives "0x0A3F".
    std::snprintf(text, sizeof(text), "0x%04X", value);
    return text;
}

// "the erase request (3 tries of 5000 ms)": the request that ran out of tries.
std::string RequestName(uint8_t code) {
    switch (code) {
        case CMD_VERSION:
            return "the version request (" + std::to_string(VERSION_TRIES) + " tries of " +
                   std::to_string(VERSION_TIMEOUT_MS) + " ms)";
        case CMD_ERASE:
            return "the erase request (" + std::to_string(ERASE_TRIES) + " tries of " +
                   std::to_string(ERASE_TIMEOUT_MS) + " ms)";
        case CMD_PROGRAM:
            return "a programming request (" + std::to_string(PROGRAM_TRIES) + " tries of " +
                   std::to_string(PROGRAM_TIMEOUT_MS) + " ms)";
        case CMD_VERIFY:
            return "the verify request (" + std::to_string(VERIFY_TRIES) + " tries of " +
                   std::to_string(VERIFY_TIMEOUT_MS) + " ms)";
        default:
            return "a request";
    }
}

// "the reply to the erase request (connection 3, run 2)": a notice, for the trace.
std::string DescribeNotice(const LoaderNotice& notice) {
    // Stays in place for a code without a case below, which then reads "the reply to the unknown
    // request".
    const char* name = "unknown";
    switch (notice.code) {
        case CMD_VERSION:
            name = "version";
            break;
        case CMD_ERASE:
            name = "erase";
            break;
        case CMD_PROGRAM:
            name = "programming";
            break;
        case CMD_VERIFY:
            name = "verify";
            break;
        case CMD_RUN:
            name = "run";
            break;
        case CMD_WAKE:
            name = "wake";
            break;
    }
    const std::string request = std::string("the ") + name + " request";
    std::string text;
    switch (notice.kind) {
        case NoticeKind::Response:
            text = "the reply to " + request;
            break;
        case NoticeKind::Timeout:
            text = "the time-out of " + request;
            break;
        case NoticeKind::RunRequestWritten:
            text = "the notice that " + request + " was written";
            break;
    }
    return text + " (connection " + std::to_string(notice.stamp.connection) + ", run " +
           std::to_string(notice.stamp.run) + ")";
}

// What to check when the device never answered: the usual causes, for the channel in use.
std::string UnansweredAdvice(const ChannelTarget& target) {
    switch (target.kind) {
        case CHANNEL_SERIAL:
            return "check that the device is powered, that " + target.Describe() +
                   " is its port and that its bootloader runs at " +
                   std::to_string(CSerialChannel::BaudRate(target.baudIndex)) + " baud";
        case CHANNEL_UDP:
            return "check that the device is powered and that " + target.Describe() +
                   " is its address";
        // Any kind other than serial and UDP is described by its USB id.
        default:
            return "check that the device is powered and that " + target.Describe() +
                   " is its bootloader's USB id";
    }
}

}  // namespace

// Each text is a clause without a capital or full stop, because callers join it to a sentence
// after ": " or "; ". The switch has no default, so a compiler that checks enum switches can point
// out a state without a text.
std::string DescribeDeviceState(DeviceState state) {
    switch (state) {
        case DeviceState::NotConnected:
            return "the device was not changed";
        case DeviceState::NotAnswered:
            return "the device had not answered yet; it may be waiting in its bootloader";
        case DeviceState::InBootloader:
            return "the device is in its bootloader";
        case DeviceState::MayBeErased:
            return "the device is in its bootloader and its flash may be partly erased";
        case DeviceState::PartlyProgrammed:
            return "the device is in its bootloader with its flash partly programmed";
        case DeviceState::ProgrammedNotVerified:
            return "the device is in its bootloader with its flash programmed but not verified";
        case DeviceState::NotVerified:
            return "the device is in its bootloader; whether its flash matches the file is not "
                   "known";
        case DeviceState::DoesNotMatch:
            return "the device is in its bootloader and its flash does not match the file";
        case DeviceState::Verified:
            return "the device is in its bootloader with the file's firmware verified";
        case DeviceState::Running:
            return "the application was started";
    }
    return "";
}

// A null clock selects the system clock for the controller's own timing; the session is given the
// pointer as it came.
COperationController::COperationController(IOperationView& view, ILoaderNotify& notify,
                                           ITickClock* clock, IHidBackend* hidBackend)
    : m_view(view),
      m_notify(notify),
      m_pClock(clock != nullptr ? clock : &SystemTickClock()),
      m_session(clock, hidBackend) {}

COperationController::~COperationController() {
    // The worker is stopped while the session and the other members still exist.
    m_session.StopWorker();
}

void COperationController::InitControls() {
    m_view.ShowControls(Controls());
    m_view.SetFilePath(m_filePath);
}

// Derives the controls from the phase and the loaded file alone, so whatever changes either must
// show them again. States not set here keep the defaults of ControlStates.
ControlStates COperationController::Controls() const {
    ControlStates states;
    states.baudList = false;  // the bootloader's rate is fixed in the window
    switch (m_phase) {
        case Phase::Idle:
            break;
        case Phase::Waking:
            states.connect = false;
            break;
        case Phase::Connected:
            states.connectCaption = "Disconnect";
            states.portList = false;
            // Programming is offered only with a file loaded, which is why loading or dropping a
            // file also refreshes the controls.
            states.program = HexLoaded();
            break;
        case Phase::Comparing:
        case Phase::Erasing:
        case Phase::Programming:
        case Phase::Verifying:
        case Phase::Starting:
            // During a run neither the file nor the link may be changed from the window; the
            // caption still says Disconnect because the device remains connected.
            states.loadFile = false;
            states.connect = false;
            states.connectCaption = "Disconnect";
            states.portList = false;
            break;
    }
    return states;
}

// Not the same as being connected: after an unanswered version request the phase is Idle, yet the
// worker may still run and the channel may still be open.
bool COperationController::LinkOpen() const {
    return m_session.IsWorkerRunning() || m_session.IsChannelOpen(m_target.kind);
}

DeviceState COperationController::CurrentDeviceState() const {
    // Tested before m_flash, which may hold a state remembered from an earlier connection while
    // this device has yet to answer.
    if (m_phase == Phase::Waking) {
        return DeviceState::NotAnswered;
    }
    switch (m_flash) {
        case FlashState::EraseAsked:
            return DeviceState::MayBeErased;
        case FlashState::Erased:
        case FlashState::Programming:
            return DeviceState::PartlyProgrammed;
        case FlashState::Programmed:
            return DeviceState::ProgrammedNotVerified;
        case FlashState::Unknown:
            return DeviceState::NotVerified;
        case FlashState::Mismatch:
            return DeviceState::DoesNotMatch;
        case FlashState::Verified:
            return DeviceConnected() ? DeviceState::Verified : DeviceState::Running;
        case FlashState::Untouched:
            break;
    }
    // Reached only with an untouched flash, where the link alone decides: connected, open but
    // unanswered, or closed.
    if (DeviceConnected()) {
        return DeviceState::InBootloader;
    }
    return LinkOpen() ? DeviceState::NotAnswered : DeviceState::NotConnected;
}

void COperationController::AppendLog(const std::string& text, LogLevel level) {
    // The kept copy ends each line with CR LF, while the view gets the bare line and its level.
    // ClearLog empties both, so they stay in step.
    m_logText += text;
    m_logText += "\r\n";
    m_view.AppendLogLine(text, level);
}

void COperationController::ClearLog() {
    m_logText.clear();
    m_view.ClearLog();
}

// Phase changes go through here so that the controls never lag behind the phase. The phase is
// stored first because Controls() reads it.
void COperationController::SetPhase(Phase phase) {
    m_phase = phase;
    m_view.ShowControls(Controls());
}

std::string COperationController::RemovedText(std::optional<DeviceState> left) const {
    std::string text = m_target.Describe() + " is gone: the device was removed";
    // The state is added only for a device that had answered. Callers that append the state
    // themselves, or have no use for it here, pass no value.
    if (left && DeviceConnected()) {
        text += "; " + DescribeDeviceState(*left);
    }
    return text;
}

void COperationController::ReportOpenFailure() {
    const OpenFailure& failure = m_session.LastOpenFailure();
    // "Cannot open /dev/ttyUSB0: held by minicom (PID 812); close that program and try again":
    // the one sentence, in the box over the window and as the result every face shows.
    const std::string sentence = "Cannot open " + m_target.Describe() + ": " + failure.reason;
    m_view.ShowMessageBox(sentence, failure.headline, MessageIcon::Error);
    Report(Outcome::CannotOpen, sentence);
}

// Sends a result without touching the link. The device state is read here, so callers set the
// phase and the flash state first; otherwise the result would describe the step before.
void COperationController::Report(Outcome outcome, const std::string& text,
                                  std::optional<uint16_t> deviceCrc,
                                  std::optional<uint16_t> fileCrc) {
    OperationResult result;
    result.outcome = outcome;
    result.text = text;
    result.device = CurrentDeviceState();
    result.deviceCrc = deviceCrc;
    result.fileCrc = fileCrc;
    m_view.OnResult(result);
}

// Separates an empty list from a list without a selection, each with its own message. In both
// cases no attempt is made and an open link is left alone.
bool COperationController::ConnectFromPortList(size_t entries,
                                               const std::optional<ChannelTarget>& selected) {
    if (entries == 0) {
        m_view.ShowMessageBox("No COM Port avaliable...", "Error", MessageIcon::None);
        return false;
    }
    if (!selected) {
        m_view.ShowMessageBox("No COM Port selected...", "Error", MessageIcon::None);
        return false;
    }
    return Connect(*selected);
}

std::optional<ExitQuestion> COperationController::ExitQuestionFor(bool alwaysAsk) const {
    // Busy or merely open both count, so a link left over from a time-out also brings up the
    // question.
    const bool linkOpen = Busy() || LinkOpen();
    if (!alwaysAsk && !linkOpen) {
        return std::nullopt;
    }
    ExitQuestion question;
    if (linkOpen) {
        question.detail =
            "Closing now stops the link to the device without starting its application.";
        // With a link open, pressing Enter must not close the program by accident, so the default
        // answer is no.
        question.defaultYes = false;
    }
    return question;
}

// Returns true once the version request is handed to the session, not when the device has
// answered; the connection is made in OnVersionReply or given up in OnLoaderTimeout. False means
// already connected, or that the channel could not be opened.
bool COperationController::Connect(const ChannelTarget& target) {
    if (DeviceConnected()) {
        return false;
    }
    // A worker left running by an earlier attempt (after a time-out) ends here.
    ReleaseLink();
    // Assigned only after ReleaseLink, which needs the previous target's kind to find and close
    // the old channel.
    m_target = target;
    // What this tool left this device's flash as; a device it has not touched is untouched.
    const auto known = m_flashByTarget.find(TargetKey(m_target));
    m_flash = known != m_flashByTarget.end() ? known->second : FlashState::Untouched;
    // The running application listens at 9600 baud, whatever the bootloader's rate.
    m_session.OpenChannel(m_target, WAKE_BAUD_INDEX);
    if (!m_session.IsChannelOpen(m_target.kind)) {
        // The phase goes back to Idle before the report, so that the result and the controls show
        // a device that can be connected again.
        SetPhase(Phase::Idle);
        ReportOpenFailure();
        return false;
    }
    SetPhase(Phase::Waking);
    m_session.SendWakeString();
    AppendLog("Booting device...");
    // The wake string goes out at the application's rate and the bootloader is spoken to at the
    // target's own, so the channel is closed and opened again in between.
    m_session.CloseChannel();
    m_session.OpenChannel(m_target, m_target.baudIndex);
    if (!m_session.IsChannelOpen(m_target.kind)) {
        // Connect is given back so that the operator can try again.
        AppendLog("Could not reopen the channel for the bootloader. Operation failed");
        SetPhase(Phase::Idle);
        ReportOpenFailure();
        return false;
    }
    // The worker starts only now, on the reopened channel; the wake string was sent without it.
    m_session.StartWorker(&m_notify);
    m_session.BuildRequest(CMD_VERSION, VERSION_TRIES, VERSION_TIMEOUT_MS);
    m_view.StartProgressTimer(PROGRESS_PERIOD_MS);
    AppendLog("Invoking bootloader...");
    return true;
}

// Judges a file and makes it the current one. Warnings do not stop a file from being used; they
// are logged one by one and then shown together in one box.
FileVerdict COperationController::LoadHexFile(const std::string& path,
                                              const SnapshotLimits& limits) {
    // Starting is exempt because verification is over by then and the file is no longer needed by
    // the run.
    if (ProgramSequence() && m_phase != Phase::Starting) {
        // The run sends and verifies the file it started with, to its end.
        FileVerdict refused;
        refused.path = path;
        refused.refusal = FileRefusal{0, LOAD_WHILE_BUSY_TEXT};
        AppendLog(refused.Message(), LogLevel::Problem);
        m_view.ShowMessageBox(refused.Message(), "Hex file not loaded", MessageIcon::Warning);
        return refused;
    }
    FileVerdict verdict = JudgeHexFile(path, limits);
    // Replaces the earlier file before the verdict is looked at, in the controller and the session
    // alike, so the two never work from different files and a refusal does not leave the earlier
    // one in use.
    m_file = verdict.file;
    m_session.SetHexFile(m_file);
    if (!verdict.Usable()) {
        AppendLog("Hex file loading failed");
        AppendLog(verdict.Message(), LogLevel::Problem);
        m_view.ShowMessageBox(verdict.Message(), "Hex file refused", MessageIcon::Error);
        m_view.ShowControls(Controls());
        return verdict;
    }
    AppendLog("Hex file loaded successfully");
    // Updated for a usable file only, so after a refusal the path shown is still that of the last
    // file accepted.
    m_filePath = m_file->Path();
    m_view.SetFilePath(m_filePath);
    for (const std::string& warning : m_file->Warnings()) {
        AppendLog("Warning: " + warning, LogLevel::Warning);
    }
    if (!m_file->Warnings().empty()) {
        std::string text;
        for (const std::string& warning : m_file->Warnings()) {
            text += (text.empty() ? "" : "\n") + warning;
        }
        m_view.ShowMessageBox(m_file->Path() + ":\n" + text, "Hex file warning",
                              MessageIcon::Warning);
    }
    m_view.ShowControls(Controls());
    return verdict;
}

void COperationController::LoadCancelled() {
    if (ProgramSequence() && m_phase != Phase::Starting) {
        return;  // the run keeps its file; nothing was chosen
    }
    AppendLog("Hex file loading failed");
    // Cancelling outside a run also drops the file loaded before, in both places that hold it, and
    // the refreshed controls withdraw Program.
    m_file = nullptr;
    m_session.SetHexFile(nullptr);
    m_view.ShowControls(Controls());
}

// Starts a run and returns at once; the outcome follows through OnResult. False means that nothing
// was started, because the device is not in the plain connected phase or no file is loaded. With
// onlyIfDifferent the flash is first compared by CRC, and it is erased only at the first
// difference.
bool COperationController::Program(bool runAfterVerify, bool onlyIfDifferent) {
    if (m_phase != Phase::Connected || !HexLoaded()) {
        return false;
    }
    // Kept until the verify or compare reply, since that is where the decision to start the
    // application is made.
    m_bRunAfterVerify = runAfterVerify;
    BeginRun();
    if (onlyIfDifferent) {
        m_skipEvidence = SkipEvidenceOf(*m_file);
        // Without ranges to compare there is no proof that the device is up to date, so the file
        // is programmed and the log says why.
        if (m_skipEvidence.ranges.empty()) {
            AppendLog("Not compared: " + m_skipEvidence.whyNot + "; programming the file");
            StartErase();
            return true;
        }
        // Index of the range being asked about. It must be 0 before the first RequestComparison,
        // and OnCompareReply moves it on.
        m_compared = 0;
        SetPhase(Phase::Comparing);
        RequestComparison();
        return true;
    }
    StartErase();
    return true;
}

void COperationController::RequestComparison() {
    // One range per request: the next is asked for only after the reply to this one matched. The
    // reply arrives as an ordinary CMD_VERIFY response, and the Comparing phase tells the two uses
    // apart.
    m_session.BuildVerifyRequest(m_skipEvidence.ranges[m_compared], VERIFY_TRIES,
                                 VERIFY_TIMEOUT_MS);
}

void COperationController::StartErase() {
    // Recorded before the request is built: from here on the device may have begun to erase even
    // if no reply comes, so a stop or a time-out must not report the flash as untouched.
    SetFlash(FlashState::EraseAsked);
    m_programmed.reset();
    SetPhase(Phase::Erasing);
    m_session.BuildRequest(CMD_ERASE, ERASE_TRIES, ERASE_TIMEOUT_MS);
}

bool COperationController::Verify(bool runOnMatch) {
    if (m_phase != Phase::Connected || !HexLoaded()) {
        return false;
    }
    m_bRunAfterVerify = runOnMatch;
    BeginRun();
    // Clears the figures of an earlier programming run; with them left in place, a plain
    // verification would be reported as if it had programmed the file.
    m_programmed.reset();
    SetPhase(Phase::Verifying);
    m_session.BuildRequest(CMD_VERIFY, VERIFY_TRIES, VERIFY_TIMEOUT_MS);
    return true;
}

std::string COperationController::TargetKey(const ChannelTarget& target) {
    // The HID serial number is added where there is one, so that two devices with the same USB id
    // do not share a remembered flash state.
    return target.Describe() + (target.hidSerial.empty() ? "" : " " + target.hidSerial);
}

// Changes the current state and the remembered one together, so that disconnecting and connecting
// again does not make a half-programmed device look untouched.
void COperationController::SetFlash(FlashState state) {
    m_flash = state;
    m_flashByTarget[TargetKey(m_target)] = state;
}

bool COperationController::MayStartApplication() const {
    // Only a flash this tool left alone, or one it verified, holds an application to start.
    return m_flash == FlashState::Untouched || m_flash == FlashState::Verified;
}

// True means only that the run request was handed over; the caller must then enter Starting and
// wait for its notice. False leaves the link as it is, with the reason in the log.
bool COperationController::StartApplicationIfAllowed() {
    if (!MayStartApplication()) {
        AppendLog("The application is not started: " + DescribeDeviceState(CurrentDeviceState()));
        return false;
    }
    // The face's thread does not wait for it: the worker says when it left (OnRunRequestWritten).
    m_session.BuildRequest(CMD_RUN, UNANSWERED_TRIES, RUN_SETTLE_MS);
    return true;
}

// Ends a run. When the application is to be started, the result is held back in m_afterRun until
// the run request has left; otherwise it is delivered now and the link closed.
void COperationController::Finish(OperationResult result, bool run) {
    if (run && StartApplicationIfAllowed()) {
        m_afterRun = std::move(result);
        SetPhase(Phase::Starting);
        return;
    }
    // Read before CloseConnection, because the phase and the link it depends on are reset there.
    result.device = CurrentDeviceState();
    CloseConnection(true, result);
}

void COperationController::OnRunRequestWritten() {
    if (m_phase != Phase::Starting || !m_afterRun) {
        return;
    }
    // A copy, since CloseConnection resets m_afterRun through ReleaseLink before it delivers the
    // result.
    OperationResult result = *m_afterRun;
    result.device = DeviceState::Running;
    AppendLog("Running application");
    CloseConnection(true, result);
}

// Replaces the held result, even one of a successful verification, because the application the
// caller asked for was not started. A lost channel is told as a removed device, anything else as a
// plain failure.
void COperationController::OnRunRequestLost() {
    if (m_phase != Phase::Starting) {
        return;
    }
    OperationResult result;
    result.device = CurrentDeviceState();
    result.outcome = Outcome::Failed;
    std::string why = "the channel did not take it";
    switch (m_session.ChannelLost()) {
        case ChannelLoss::Gone:
            result.outcome = Outcome::DeviceRemoved;
            why = RemovedText(std::nullopt);
            break;
        case ChannelLoss::Refused:
            result.outcome = Outcome::DeviceRemoved;
            why = m_target.Describe() + " stopped listening: the device went away";
            break;
        case ChannelLoss::None:
            break;
    }
    result.text =
        "The run request was not written: " + why + "; " + DescribeDeviceState(result.device);
    AppendLog(result.text, LogLevel::Problem);
    CloseConnection(true, result);
}

// Called before a run's first request, so that notices of the run before are told apart from those
// of this one.
void COperationController::BeginRun() {
    ++m_stamp.run;
    m_session.SetNoticeStamp(m_stamp);
}

// Stops the worker before closing the channel it uses. Calling it with nothing open is harmless
// apart from a new connection number.
void COperationController::ReleaseLink() {
    m_session.StopWorker();
    if (m_session.IsChannelOpen(m_target.kind)) {
        m_session.CloseChannel();
    }
    m_afterRun.reset();
    // A new connection number outdates whatever is still queued. After connection 3, run 2 comes
    // connection 4, run 0, and a waiting notice stamped 3 is dropped.
    m_stamp = NoticeStamp{m_stamp.connection + 1, 0};
    m_session.SetNoticeStamp(m_stamp);
}

// The order matters to the view: the link is released and the phase is Idle before the result
// arrives, and OnLinkClosed comes last, after the result.
void COperationController::CloseConnection(bool sayDisconnected,
                                           const std::optional<OperationResult>& result) {
    ReleaseLink();
    if (sayDisconnected) {
        AppendLog("Device disconnected");
    }
    SetPhase(Phase::Idle);
    if (result) {
        m_view.OnResult(*result);
    }
    m_view.OnLinkClosed();
}

void COperationController::Disconnect(bool runApplication) {
    if (m_phase == Phase::Starting) {
        return;  // the link closes as soon as the run request has left
    }
    if (!DeviceConnected()) {
        // The device never answered, or the attempt timed out: the link is closed without a log
        // line or a result.
        if (LinkOpen()) {
            CloseConnection(false, std::nullopt);
        }
        return;
    }
    OperationResult result;
    // The text for the case that the application gets started; it is written again below when the
    // link closes without that.
    result.text = "Disconnected: " + DescribeDeviceState(DeviceState::Running);
    if (runApplication && StartApplicationIfAllowed()) {
        m_afterRun = result;
        SetPhase(Phase::Starting);
        return;
    }
    result.device = CurrentDeviceState();
    result.text = "Disconnected: " + DescribeDeviceState(result.device);
    CloseConnection(true, result);
}

void COperationController::Abort(Outcome outcome) {
    // An idle phase alone is not enough to return, since a timed-out attempt can leave the worker
    // or the channel behind.
    if (!LinkOpen() && m_phase == Phase::Idle) {
        return;
    }
    OperationResult result;
    result.outcome = outcome;
    // What the device was doing when the stop came.
    result.device = CurrentDeviceState();
    result.text =
        std::string(outcome == Outcome::TimeLimit ? "Time limit reached" : "Interrupted") + ": " +
        DescribeDeviceState(result.device);
    // Stops the worker before the lines are logged. CloseConnection releases once more, which only
    // raises the connection number again.
    ReleaseLink();
    AppendLog(result.text, LogLevel::Problem);
    CloseConnection(false, result);
}

// Gives the reason to drop a notice, or nullptr for a current one. Within a connection, run 0
// marks requests made before any run, such as the version request, and stays valid later: in run
// 2, a stamp with run 1 is stale and one with run 0 is not.
const char* COperationController::StaleReason(const NoticeStamp& stamp) const {
    if (stamp.connection != m_stamp.connection) {
        return "its connection is closed";
    }
    if (stamp.run != 0 && stamp.run != m_stamp.run) {
        return "its run has ended";
    }
    return nullptr;
}

void COperationController::OnNotice(const LoaderNotice& notice) {
    const char* stale = StaleReason(notice.stamp);
    if (stale == nullptr && m_phase == Phase::Starting && notice.code != CMD_RUN) {
        stale = "the link is closing";  // only the run request's end counts now
    }
    if (stale != nullptr) {
        // Dropped notices go to the trace, not to the log, and change no state.
        m_view.Trace("Dropped " + DescribeNotice(notice) + ": " + stale);
        return;
    }
    switch (notice.kind) {
        case NoticeKind::Response:
            OnLoaderResponse(notice.code, notice.reply);
            break;
        case NoticeKind::Timeout:
            // A time-out of the run request means that it was not written; the device is not
            // expected to reply to it.
            if (notice.code == CMD_RUN) {
                OnRunRequestLost();
            } else {
                OnLoaderTimeout(notice.code);
            }
            break;
        case NoticeKind::RunRequestWritten:
            OnRunRequestWritten();
            break;
    }
}

void COperationController::OnLoaderResponse(uint8_t code, const std::vector<uint8_t>& reply) {
    switch (code) {
        case CMD_VERSION:
            OnVersionReply(reply);
            break;
        case CMD_ERASE:
            OnEraseReply();
            break;
        case CMD_PROGRAM:
            OnProgrammingFinished();
            break;
        case CMD_VERIFY:
            OnVerifyReply(reply);
            break;
        default:
            break;
    }
}

void COperationController::OnVersionReply(const std::vector<uint8_t>& reply) {
    // A short reply reads as 0 for the part that is missing.
    const uint8_t major = reply.size() > 0 ? reply[0] : 0;
    const uint8_t minor = reply.size() > 1 ? reply[1] : 0;
    // Taken before the phase changes below. A further version reply logs the version and calls
    // OnConnected again, but neither clears the log nor reports a second result.
    const bool first = !DeviceConnected();
    if (first) {
        ClearLog();
        AppendLog("Device connected");
    }
    char line[64];
    // Unsigned, as every face and the JSON report show it: FF 80 is 255.128.
    std::snprintf(line, sizeof(line), "Bootloader Firmware Version: %u.%u", unsigned{major},
                  unsigned{minor});
    AppendLog(line);
    // Depends on the order in which Phase declares its values. A reply that comes in a later phase
    // must not throw the run back to Connected.
    if (m_phase < Phase::Connected) {
        SetPhase(Phase::Connected);
    }
    m_view.OnConnected(major, minor);
    if (first) {
        std::snprintf(line, sizeof(line), "Connected: bootloader version %u.%u", unsigned{major},
                      unsigned{minor});
        Report(Outcome::Success, line);
    }
}

void COperationController::OnEraseReply() {
    AppendLog("Flash Erased");
    if (m_phase != Phase::Erasing) {
        return;  // a late reply: the chain was given up
    }
    // Set before the programming request is built, so that a failure to build it is reported with
    // the flash no longer intact.
    SetFlash(FlashState::Erased);
    if (!m_session.BuildRequest(CMD_PROGRAM, PROGRAM_TRIES, PROGRAM_TIMEOUT_MS)) {
        // A judged file always has a first record; nothing is in flight to end the chain.
        AppendLog("The first programming request could not be built. Operation failed",
                  LogLevel::Problem);
        SetPhase(Phase::Connected);
        Report(Outcome::Failed, "The first programming request could not be built: " +
                                    DescribeDeviceState(CurrentDeviceState()));
        return;
    }
    SetFlash(FlashState::Programming);
    // The start of the clock for the elapsed seconds in ProgrammingFigures.
    m_programStartMs = m_pClock->NowMs();
    SetPhase(Phase::Programming);
    AppendLog("Programming...");
    m_view.OnProgrammingStarted(m_file->Plan(), m_session.BytesWritten());
}

void COperationController::OnProgrammingFinished() {
    const bool running = m_phase == Phase::Programming;
    if (running) {
        // The run's last progress report, 100%, before the log moves on.
        m_programmed = ProgrammingFigures();
        ShowProgrammingProgress(true);
    }
    AppendLog("Programming completed");
    // A late notice leaves its line in the log but does not start a verification.
    if (!running) {
        return;
    }
    SetFlash(FlashState::Programmed);
    SetPhase(Phase::Verifying);
    m_session.BuildRequest(CMD_VERIFY, VERIFY_TRIES, VERIFY_TIMEOUT_MS);
}

void COperationController::OnVerifyReply(const std::vector<uint8_t>& reply) {
    // The session hands over only replies that hold the CRC; a short copy reads as 0.
    const uint16_t deviceCrc =
        reply.size() >= 2 ? static_cast<uint16_t>(reply[0] + 256 * reply[1]) : 0;
    if (m_phase == Phase::Comparing) {
        OnCompareReply(deviceCrc);
        return;
    }
    const uint16_t imageCrc = m_session.ComputeImageCrc();
    OperationResult result;
    result.deviceCrc = deviceCrc;
    result.fileCrc = imageCrc;
    bool run = false;
    // Equal numbers count only with a file loaded; without one there is nothing the flash could
    // have been verified against.
    if (deviceCrc == imageCrc && HexLoaded()) {
        SetFlash(FlashState::Verified);
        AppendLog("Verification successfull");
        result.text = "Verified: CRC " + Hex16(deviceCrc);
        // Present only when this run programmed the device; a plain verification keeps the short
        // text.
        if (m_programmed) {
            result.programmed = m_programmed;
            result.text = ProgrammedText(*m_programmed, deviceCrc);
        }
        run = m_bRunAfterVerify;
    } else {
        SetFlash(FlashState::Mismatch);
        AppendLog("Verification failed");
        // The run flag stays false here, so the application is not started whatever the caller
        // asked for.
        result.outcome = Outcome::VerifyFailed;
        result.text = "Verification failed: device CRC " + Hex16(deviceCrc) + ", file CRC " +
                      Hex16(imageCrc) + "; the device stays in its bootloader";
        AppendLog(result.text, LogLevel::Problem);
    }
    Finish(result, run);
}

// Handles the reply for ranges[m_compared]. The first difference ends the comparison and goes on
// to the erase within the same run; with three ranges, success takes three matching replies, the
// index then reaching 3.
void COperationController::OnCompareReply(uint16_t deviceCrc) {
    if (deviceCrc != m_skipEvidence.ranges[m_compared].crc) {
        AppendLog("The device holds other firmware: programming the file");
        StartErase();
        return;
    }
    if (++m_compared < m_skipEvidence.ranges.size()) {
        RequestComparison();
        return;
    }
    // The whole region an update would erase matched, and each of its parts.
    const uint16_t imageCrc = m_skipEvidence.ranges.front().crc;
    // The reply just received may belong to a later, smaller range, so the CRC reported is that of
    // the first range.
    deviceCrc = imageCrc;
    SetFlash(FlashState::Verified);
    AppendLog("The device already holds this file: nothing to program");
    OperationResult result;
    result.outcome = Outcome::UpToDate;
    result.text = "Already up to date: CRC " + Hex16(deviceCrc) + " over the whole program flash";
    result.deviceCrc = deviceCrc;
    result.fileCrc = imageCrc;
    Finish(result, m_bRunAfterVerify);
}

void COperationController::OnLoaderTimeout(uint8_t code) {
    // Only requests from version to verify are handled; the run request's time-out goes to
    // OnRunRequestLost.
    if (code < CMD_VERSION || code > CMD_VERIFY) {
        return;
    }
    AppendLog("No Response from the device. Operation failed");
    // An unanswered verification of a flash not touched so far leaves its content in doubt, which
    // also keeps the application from being started.
    if (code == CMD_VERIFY && m_flash == FlashState::Untouched) {
        SetFlash(FlashState::Unknown);
    }
    const ChannelLoss loss = m_session.ChannelLost();
    // The phase is settled first because DeviceConnected() and the device state below depend on
    // it. A failed wake returns to Idle with the link not yet released, and a failed run returns
    // to Connected so that it can be tried again.
    if (m_phase == Phase::Waking) {
        SetPhase(Phase::Idle);
    } else if (ProgramSequence()) {
        SetPhase(Phase::Connected);
    } else {
        m_view.ShowControls(Controls());
    }
    Outcome outcome = Outcome::NoResponse;
    std::string text = "No response from the device to " + RequestName(code);
    if (loss == ChannelLoss::Gone) {
        outcome = Outcome::DeviceRemoved;
        text = RemovedText(std::nullopt);
    } else if (loss == ChannelLoss::Refused && !DeviceConnected()) {
        outcome = Outcome::CannotOpen;
        text = m_target.Describe() + " refused the connection: nothing listens on that port";
    } else if (loss == ChannelLoss::Refused) {
        // It answered before: the device went away rather than never being there.
        outcome = Outcome::DeviceRemoved;
        text = m_target.Describe() + " stopped listening: the device went away";
    }
    // A device that had answered gets its state added, one that never did gets advice on what to
    // check. A removed or refusing device that was not connected gets neither.
    if (DeviceConnected()) {
        text += "; " + DescribeDeviceState(CurrentDeviceState());
    } else if (outcome == Outcome::NoResponse) {
        text += "; " + UnansweredAdvice(m_target);
    }
    AppendLog(text, LogLevel::Problem);
    Report(outcome, text);
}

ProgressFigures COperationController::ProgrammingFigures() const {
    ProgressFigures figures;
    figures.imageBytes = m_session.ImageBytesProgrammed();
    if (m_file) {
        const UpdatePlan& plan = m_file->Plan();
        // Widened to 64 bits before adding, so that the sum cannot overflow 32 bits.
        figures.imageTotal = uint64_t{plan.dataBytes} + plan.unverifiedBytes;
    }
    // The difference is cut to 32 bits, so a 32-bit tick count may wrap in between: start
    // 4294967000 and now 704 give 1000 ms, or 1.0 s.
    figures.seconds = static_cast<uint32_t>(m_pClock->NowMs() - m_programStartMs) / 1000.0;
    return figures;
}

void COperationController::ShowProgrammingProgress(bool final) {
    ProgressInfo progress;
    m_session.GetProgress(progress.position, progress.range);
    progress.code = CMD_PROGRAM;
    progress.bytesWritten = m_session.BytesWritten();
    // The last report uses the stored figures; those before it are worked out afresh each time.
    progress.image = final && m_programmed ? *m_programmed : ProgrammingFigures();
    progress.text = ProgressText(*progress.image);
    progress.final = final;
    m_view.ShowProgress(progress);
}

void COperationController::OnTimer() {
    // Programming shows the image's own figures. Other requests are shown by position and range,
    // and only while the session has progress to give.
    if (m_phase == Phase::Programming) {
        ShowProgrammingProgress(false);
        return;
    }
    ProgressInfo progress;
    if (m_session.GetProgress(progress.position, progress.range)) {
        progress.code = m_session.PendingCode();
        progress.bytesWritten = m_session.BytesWritten();
        m_view.ShowProgress(progress);
    }
}

void COperationController::OnDeviceRemoved(const std::string& path) {
    // Removal of some other device, or with no link open, is ignored.
    if (!LinkOpen() || !m_session.IsChannelDevice(m_target.kind, path)) {
        return;
    }
    OperationResult result;
    result.outcome = Outcome::DeviceRemoved;
    // Read while the link is still open; once it is closed, an unanswered device would count as
    // not connected.
    result.device = CurrentDeviceState();
    result.text = RemovedText(result.device);
    AppendLog(result.text, LogLevel::Problem);
    // "Device disconnected" is logged only for a device that had been connected.
    CloseConnection(DeviceConnected(), result);
}
