#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/operation_view.h"
#include "link/loader_session.h"

// The firmware update as the operator drives it: Connect, Load Hex File, Program (erase,
// program, verify, run) and Disconnect, with the console texts, the enabled states and the
// message boxes. Written once for every face; the face forwards clicks, the worker's notices
// (on its own thread, in the order posted) and timer ticks to the handlers below.
//
// Threads: every method runs on the face's thread. The session's worker reaches the
// controller only through the face, which queues the notices it gets as an ILoaderNotify.
class COperationController {
  public:
    static constexpr uint32_t IDT_PROGRESS = 2;
    static constexpr uint32_t PROGRESS_PERIOD_MS = 300;

    // `notify` is the face's queue for the worker's notices; `clock` paces the waits after
    // a run request (null: the system clock).
    COperationController(IOperationView& view, ILoaderNotify& notify, ITickClock* clock = nullptr);
    ~COperationController();

    // The window's state right after start-up; fills nothing but the controller's own state and
    // the enabled states (the face fills its port and baud lists).
    void InitControls();

    // Handlers.
    void OnBnClickedConnect();
    void OnBnClickedLoadFile();
    void OnBnClickedProgram();
    void OnBnClickedSerialEnable();
    void OnLoaderResponse(uint8_t code, const std::vector<uint8_t>& reply);
    void OnLoaderTimeout(uint8_t code);
    void OnLoaderError(uint8_t code, const std::string& message);
    void OnTimer(uint32_t timerId);
    // A device notice: `eventCode` 0x8001 to 0x8005 for the removal family, `path` the device's
    // node. Runs Connect/Disconnect when it names the open USB HID device.
    void OnDeviceChange(uint32_t eventCode, const char* path);

    // Sends the verification request alone for the loaded file (the command line's verify).
    // False, with a log line, when the file cannot be verified.
    bool StartVerify();

    void AppendLog(const std::string& text);
    void ClearLog();

    CLoaderSession& Session() { return m_session; }
    const std::string& LogText() const { return m_logText; }

    // Settings handed to the channels on Connect (only the selected channel uses its own).
    ChannelKind m_selectedChannel = CHANNEL_SERIAL;
    std::string m_usbVendorId;
    std::string m_usbProductId;
    uint32_t m_udpAddress = 0;  // IPv4, host order
    uint32_t m_udpPort = 0;
    // Face options: a run request after a good verification, and on Disconnect.
    bool m_bRunAfterVerify = true;
    bool m_bRunOnDisconnect = true;

    // State.
    bool ProgramSequence = false;
    bool DeviceConnected = false;
    bool HexLoaded = false;
    std::string m_filePath = "No file selected!";
    uint8_t m_versionMajor = 0;
    uint8_t m_versionMinor = 0;
    uint8_t m_lastTimeoutCode = 0;
    uint16_t m_deviceCrc = 0;
    uint16_t m_imageCrc = 0;

  private:
    void Disconnect();
    // Sends the run request and waits until the worker has written it (at least 500 ms).
    void SendRunRequest();
    void EndOfVerify();
    void GiveControlsBackAfterFailure();
    // Checks the loaded file before anything is erased: a record at its first line and data for
    // the image. Shows why not and returns false when it cannot be programmed.
    bool CheckFileProgrammable();

    IOperationView& m_view;
    ILoaderNotify& m_notify;
    ITickClock* m_pClock;
    CLoaderSession m_session;
    std::string m_logText;
};
