#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "channels/message_box.h"

// The controls the operation controller switches.
enum class ControlId { LoadFile, Connect, Program, PortList, BaudList, SerialEnable };

// What happened, for faces that act on outcomes (the command line's exit code, tests). The log
// lines say the same to a person.
enum class OperationEvent {
    Connected,        // a version reply arrived (major/minor in the controller)
    ConnectFailed,    // the channel could not be opened or reopened
    TimedOut,         // a request ran out of tries (code in the controller)
    ProgramRefused,   // Program refused before anything was erased (file unusable)
    ProgramAborted,   // the run stopped after the erase (file changed, record too long)
    VerifySucceeded,  // device CRC equals the image CRC
    VerifyFailed,     // device CRC differs
    Disconnected,     // the channel was closed at the end of an operation
};

// The face of the operation controller: the window's widgets, or the command line's output.
// Every call comes on the face's own thread (the one that calls the controller's handlers).
class IOperationView {
  public:
    virtual ~IOperationView() = default;

    // Console log: one entry per call, in order.
    virtual void AppendLogLine(const std::string& line) = 0;
    virtual void ClearLog() = 0;

    virtual void EnableControl(ControlId control, bool enabled) = 0;
    virtual void SetConnectCaption(const std::string& caption) = 0;
    virtual void SetFilePath(const std::string& path) = 0;
    virtual void ShowMessageBox(const std::string& text, const std::string& caption,
                                MessageIcon icon) = 0;
    // Progress bar: `position` of `range`.
    virtual void SetProgress(uint32_t position, uint32_t range) = 0;
    // Starts (or restarts) the periodic progress timer; each tick calls the controller's OnTimer.
    virtual void StartProgressTimer(uint32_t periodMs) = 0;

    // The port list: entries read "COMn" or "COMn (path ...)"; -1 for no selection.
    virtual int PortCount() = 0;
    virtual std::string PortText(int index) = 0;
    virtual int SelectedPortIndex() = 0;
    // The baud list's selection: the serial channel's baud index (0 to 4).
    virtual int SelectedBaudIndex() = 0;

    // Lets the user choose a hex file; nothing when cancelled.
    virtual std::optional<std::string> ChooseHexFile() = 0;

    virtual void OnOperationEvent(OperationEvent /*event*/) {}
};
