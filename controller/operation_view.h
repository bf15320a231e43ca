#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "controller/progress_words.h"
#include "link/firmware_file.h"

// The enabled state of every control the controller switches, and the Connect button's caption.
struct ControlStates {
    bool loadFile = true;
    bool connect = true;
    std::string connectCaption = "Connect";
    bool program = false;
    bool portList = true;
    bool baudList = false;

    bool operator==(const ControlStates&) const = default;
};

// What closing the window asks the operator, the same in every window.
struct ExitQuestion {
    std::string caption = "Exit";
    std::string text = "Confirm Exit?";
    std::string detail;      // "" unless closing now would stop an open link
    bool defaultYes = true;  // No while a link is open: a stray Enter keeps the update running

    bool operator==(const ExitQuestion&) const = default;
};

// How an operation ended. The command line maps these to its exit codes.
enum class Outcome {
    Success,
    UpToDate,       // the device already holds the file: nothing was erased or programmed
    CannotOpen,     // the channel could not be opened
    FileRefused,    // the file cannot be programmed whole (or could not be read)
    VerifyFailed,   // the device's CRC differs from the file's
    NoResponse,     // the device did not answer within the tries of a request
    DeviceRemoved,  // the device went away during the operation
    Interrupted,    // stopped on request (Ctrl-C, SIGTERM, the window closed)
    TimeLimit,      // the operation's time bound ran out
    Failed,         // any other failure
};

// What the device was left doing, as far as the tool can tell.
enum class DeviceState {
    NotConnected,           // no link was made, or it is closed and nothing was changed
    NotAnswered,            // woken, but the bootloader has not answered
    InBootloader,           // connected, flash untouched by this tool
    MayBeErased,            // an erase was asked for
    PartlyProgrammed,       // erased, and programming began but did not finish
    ProgrammedNotVerified,  // every record written, no verification yet
    NotVerified,            // a verification got no answer: whether the flash matches is unknown
    DoesNotMatch,           // verified, and the flash differs from the file
    Verified,               // verified, and the flash holds the file
    Running,                // the run request was sent
};

// The sentence that says what a device in `state` is doing, for example "the device is in its
// bootloader with its flash partly programmed".
std::string DescribeDeviceState(DeviceState state);

// The end of one operation (a connect, a programming run, a verification, a disconnect, an
// interruption), with the one sentence both faces show for it.
struct OperationResult {
    Outcome outcome = Outcome::Success;
    std::string text;  // "Verified: CRC 0x3835", "No response from the device to the ..."
    DeviceState device = DeviceState::NotConnected;
    std::optional<uint16_t> deviceCrc;  // set when the device answered a verification
    std::optional<uint16_t> fileCrc;
    // Set when the operation programmed the file whole: how much, and how fast.
    std::optional<ProgressFigures> programmed;

    bool Succeeded() const { return outcome == Outcome::Success || outcome == Outcome::UpToDate; }
};

// The progress of the request last built: records sent of the file's records while
// programming, tries used otherwise; and the bytes written to the channel so far.
struct ProgressInfo {
    uint8_t code = 0;
    uint32_t position = 0;
    uint32_t range = 0;
    uint64_t bytesWritten = 0;
    // While programming: where the image stands, and the words every face shows for it
    // (ProgressText); the last report of a run says 100%.
    std::optional<ProgressFigures> image;
    std::string text;
    bool final = false;  // the run's last report: every batch acknowledged
};

// How much a console line matters: every line belongs to the log; a face may show problems
// and warnings apart (the command line prints a problem once, as its error line).
enum class LogLevel { Normal, Warning, Problem };

enum class MessageIcon { None, Error, Question, Warning, Information };

// The face of the operation controller: the window's widgets, or the command line's output.
// Every call comes on the face's own thread (the one that calls the controller).
class IOperationView {
  public:
    virtual ~IOperationView() = default;

    // Console log: one entry per call, in order.
    virtual void AppendLogLine(const std::string& line, LogLevel level) = 0;
    virtual void ClearLog() = 0;
    // The controls' states after every change of the controller's state.
    virtual void ShowControls(const ControlStates& states) = 0;
    virtual void SetFilePath(const std::string& path) = 0;
    // A modal box; an empty caption takes the face's name.
    virtual void ShowMessageBox(const std::string& text, const std::string& caption,
                                MessageIcon icon) = 0;
    virtual void ShowProgress(const ProgressInfo& progress) = 0;
    // Starts (or restarts) the periodic progress timer; each tick calls the controller's OnTimer.
    virtual void StartProgressTimer(uint32_t periodMs) = 0;

    // The bootloader answered the version request.
    virtual void OnConnected(uint8_t /*major*/, uint8_t /*minor*/) {}
    // The first programming batch is on its way: `plan` is what the run sends; the channel
    // has carried `bytesWrittenBefore` bytes before it.
    virtual void OnProgrammingStarted(const UpdatePlan& /*plan*/, uint64_t /*bytesWrittenBefore*/) {
    }
    // An operation ended.
    virtual void OnResult(const OperationResult& /*result*/) {}
    // The worker is stopped and the channel released.
    virtual void OnLinkClosed() {}
    // A line for diagnosis only, not for the log: a worker notice that answered a connection
    // or a run that is over and was dropped. The command line prints it with --trace.
    virtual void Trace(const std::string& /*line*/) {}
};
