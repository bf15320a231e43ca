/*
 * Drives a firmware update as a chain of requests and replies. The handlers build requests in the
 * session, and the worker's outcome comes back through the face to OnLoaderResponse,
 * OnLoaderTimeout or OnLoaderError, which picks the next step. ProgramSequence carries the chain
 * from erase to program to verify, while DeviceConnected makes the Connect button a toggle.
 * Closing a link keeps one order: a run request if wanted, then the worker is stopped, then the
 * channel is closed.
 */
#include "app/operation_controller.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The version request follows directly on the reopening of the channel, so it gets ten times the
// tries of erase, program and verify, with a shorter timeout.
constexpr uint16_t VERSION_TRIES = 30;
constexpr uint16_t VERSION_TIMEOUT_MS = 200;
constexpr uint16_t ERASE_TRIES = 3;
constexpr uint16_t ERASE_TIMEOUT_MS = 5000;
constexpr uint16_t PROGRAM_TRIES = 3;
constexpr uint16_t PROGRAM_TIMEOUT_MS = 500;
constexpr uint16_t VERIFY_TRIES = 3;
constexpr uint16_t VERIFY_TIMEOUT_MS = 5000;
constexpr uint32_t RUN_SETTLE_MS = 500;
// How long past the settle time a run request may still wait for the worker to write it.
constexpr uint32_t RUN_SEND_GRACE_MS = 2000;
constexpr uint32_t RUN_SEND_POLL_MS = 10;

// Both bounds are inclusive in OnDeviceChange, so 0x8004 passes and 0x8000 does not.
constexpr uint32_t DBT_QUERYREMOVE = 0x8001;
constexpr uint32_t DBT_DEVICETYPESPECIFIC = 0x8005;

// The port number that follows the first "COM" in a port list entry: leading digits only,
// none giving 0.
uint32_t PortNumberOf(const std::string& entry) {
    // The caller must have checked that "COM" occurs. For "COM12 (/dev/ttyS1)" the scan starts at
    // the '1', makes 1, then 12, and stops at the space.
    const size_t at = entry.find("COM");
    uint32_t number = 0;
    for (size_t i = at + 3; i < entry.size() && entry[i] >= '0' && entry[i] <= '9'; ++i) {
        number = number * 10 + static_cast<uint32_t>(entry[i] - '0');
        if (number > 0xFFFFFF) {
            break;  // no port has such a number; stop before it can overflow
        }
    }
    return number;
}

// Hexadecimal text with an optional "0x" prefix.
uint32_t ParseHexId(const std::string& text) {
    // Base 16 accepts the prefix itself: "0x4D8" and "4D8" both give 1240. Text without leading
    // hex digits gives 0.
    return static_cast<uint32_t>(std::strtoul(text.c_str(), nullptr, 16));
}

// Lays the address out in memory with its highest byte first, whatever the machine's byte order.
// 0xC0A8010B becomes the bytes C0 A8 01 0B, which a little-endian machine reads as 0x0B01A8C0.
uint32_t HostToNetwork(uint32_t address) {
    const uint8_t bytes[4] = {static_cast<uint8_t>(address >> 24),
                              static_cast<uint8_t>(address >> 16),
                              static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address)};
    uint32_t network = 0;
    std::memcpy(&network, bytes, sizeof(network));
    return network;
}

}  // namespace

// A null clock is replaced for the controller's own waits only; the session receives the pointer
// as it was given.
COperationController::COperationController(IOperationView& view, ILoaderNotify& notify,
                                           ITickClock* clock)
    : m_view(view),
      m_notify(notify),
      m_pClock(clock != nullptr ? clock : &SystemTickClock()),
      m_session(clock) {}

// The worker posts to m_notify, which the controller does not own, so it is stopped before the
// members go.
COperationController::~COperationController() {
    m_session.StopWorker();
}

// Overwrites the channel choice and the USB and UDP settings, so a face that wants other values
// must set them after this call. HexLoaded and m_filePath keep their values.
void COperationController::InitControls() {
    ProgramSequence = false;
    DeviceConnected = false;
    m_view.EnableControl(ControlId::LoadFile, true);
    m_view.EnableControl(ControlId::Connect, true);
    m_view.EnableControl(ControlId::Program, false);
    m_usbVendorId = "0x4D8";
    m_usbProductId = "0x03C";
    m_selectedChannel = CHANNEL_SERIAL;
    m_view.EnableControl(ControlId::BaudList, false);
    m_view.EnableControl(ControlId::PortList, true);
    m_udpAddress = 0xC0A8010B;  // 192.168.1.11
    m_udpPort = 6234;
    m_view.SetConnectCaption("Connect");
    m_view.SetFilePath(m_filePath);
}

// The kept text ends each entry with CR LF; the view gets the bare line and separates entries
// itself.
void COperationController::AppendLog(const std::string& text) {
    m_logText += text;
    m_logText += "\r\n";
    m_view.AppendLogLine(text);
}

void COperationController::ClearLog() {
    m_logText.clear();
    m_view.ClearLog();
}

// Connects in two stages: it opens the channel to wake the device, then closes and reopens it for
// the bootloader. DeviceConnected stays false until OnLoaderResponse gets the version reply, so
// success is not known on return.
void COperationController::OnBnClickedConnect() {
    if (DeviceConnected) {
        Disconnect();
        return;
    }
    const int count = m_view.PortCount();
    if (m_selectedChannel == CHANNEL_SERIAL && count <= 0) {
        m_view.ShowMessageBox("No COM Port avaliable...", "Error", MessageIcon::None);
        return;
    }
    uint32_t port = 0;
    if (m_selectedChannel == CHANNEL_SERIAL) {
        // No selection (-1) or an index past the list gives an empty entry, which then fails the
        // "COM" test below.
        const int selected = m_view.SelectedPortIndex();
        const std::string entry =
            selected >= 0 && selected < count ? m_view.PortText(selected) : "";
        if (entry.find("COM") == std::string::npos) {
            m_view.ShowMessageBox("No COM Port selected...", "Error", MessageIcon::None);
            return;
        }
        port = PortNumberOf(entry);
    }
    const int baudIndex = m_view.SelectedBaudIndex();
    const uint32_t vendorId = ParseHexId(m_usbVendorId);
    const uint32_t productId = ParseHexId(m_usbProductId);
    const uint32_t udpAddress = HostToNetwork(m_udpAddress);

    // A version request that timed out leaves the worker and the channel as they were, so a new
    // attempt clears both before it opens anything.
    m_session.StopWorker();
    if (m_session.IsChannelOpen(m_selectedChannel)) {
        m_session.CloseChannel();
    }
    // The running application listens at 9600 baud, whatever the bootloader's rate.
    m_session.OpenChannel(m_selectedChannel, port, 0, vendorId, productId, m_udpPort, udpAddress);
    if (!m_session.IsChannelOpen(m_selectedChannel)) {
        m_view.OnOperationEvent(OperationEvent::ConnectFailed);
        return;
    }
    // Stays off while the device starts, so a second click cannot restart the attempt; the version
    // reply, a timeout or a failed reopen turns it on again.
    m_view.EnableControl(ControlId::Connect, false);
    m_session.SendWakeString();
    AppendLog("Booting device...");
    m_session.BuildRequest(CMD_WAKE, 1, 10);
    m_session.CloseChannel();
    m_session.OpenChannel(m_selectedChannel, port, static_cast<uint32_t>(baudIndex), vendorId,
                          productId, m_udpPort, udpAddress);
    if (!m_session.IsChannelOpen(m_selectedChannel)) {
        // The channel has shown why; give Connect back so that the operator can try again.
        AppendLog("Could not reopen the channel for the bootloader. Operation failed");
        m_view.EnableControl(ControlId::Connect, true);
        m_view.OnOperationEvent(OperationEvent::ConnectFailed);
        return;
    }
    // The worker starts only once the channel is open at the bootloader's settings, and before the
    // version request is built.
    m_session.StartWorker(&m_notify);
    m_session.BuildRequest(CMD_VERSION, VERSION_TRIES, VERSION_TIMEOUT_MS);
    m_view.StartProgressTimer(PROGRESS_PERIOD_MS);
    AppendLog("Invoking bootloader...");
}

// Blocks the face's thread while it waits. It needs a running worker, so callers use it before
// StopWorker.
void COperationController::SendRunRequest() {
    m_session.BuildRequest(CMD_RUN, 1, 200);
    m_pClock->SleepMs(RUN_SETTLE_MS);
    // The worker writes it within one loop round; on a starved machine it may need longer, and
    // stopping the worker first would lose the request while the log claims the application runs.
    for (uint32_t waited = 0; !m_session.IsRequestSent() && waited < RUN_SEND_GRACE_MS;
         waited += RUN_SEND_POLL_MS) {
        m_pClock->SleepMs(RUN_SEND_POLL_MS);
    }
    AppendLog("Running application");
}

// The run request must come first, because the worker that writes it is stopped right after.
// HexLoaded is kept, so the same file can be programmed after the next Connect.
void COperationController::Disconnect() {
    if (m_bRunOnDisconnect) {
        SendRunRequest();
    }
    DeviceConnected = false;
    m_session.StopWorker();
    if (m_session.IsChannelOpen(m_selectedChannel)) {
        m_session.CloseChannel();
    }
    AppendLog("Device disconnected");
    m_view.EnableControl(ControlId::LoadFile, true);
    m_view.EnableControl(ControlId::Connect, true);
    m_view.SetConnectCaption("Connect");
    m_view.EnableControl(ControlId::Program, false);
    m_view.EnableControl(ControlId::PortList, true);
    m_view.OnOperationEvent(OperationEvent::Disconnected);
}

void COperationController::OnBnClickedLoadFile() {
    m_session.m_hexSource.SetFileChooser([this] { return m_view.ChooseHexFile(); });
    if (m_session.LoadHexFile()) {
        AppendLog("Hex file loaded successfully");
        HexLoaded = true;
        m_filePath = m_session.m_hexPath;
        m_view.SetFilePath(m_filePath);
        // A file loaded before connecting leaves Program off; the version reply then enables it
        // from HexLoaded.
        m_view.EnableControl(ControlId::Program, DeviceConnected);
    } else {
        AppendLog("Hex file loading failed");
        HexLoaded = false;
        m_view.EnableControl(ControlId::Program, false);
    }
}

// The tests run from the file to its content and only the first failure is reported. An empty
// `problem` means that all of them passed.
bool COperationController::CheckFileProgrammable() {
    const HexFileCheck check = m_session.CheckHexFile();
    std::string problem;
    if (!check.readable) {
        problem = "The hex file cannot be read: " + m_session.m_hexSource.Path();
    } else if (!check.hasRecord) {
        problem = "The hex file has no record at its first line: nothing to program";
    } else if (!check.image.hasData) {
        problem = "The hex file holds no data for the program flash: nothing to program";
    }
    if (problem.empty()) {
        return true;
    }
    AppendLog(problem);
    m_view.ShowMessageBox(problem, "Error", MessageIcon::Error);
    m_view.OnOperationEvent(OperationEvent::ProgramRefused);
    return false;
}

// A refused file returns before any control or flag changes, so the operator can load another one
// at once.
void COperationController::OnBnClickedProgram() {
    if (!CheckFileProgrammable()) {
        return;
    }
    m_view.EnableControl(ControlId::LoadFile, false);
    m_view.EnableControl(ControlId::Connect, false);
    m_view.EnableControl(ControlId::Program, false);
    // Makes the erase reply go on to programming and the program reply go on to verifying; without
    // it those replies are only logged.
    ProgramSequence = true;
    m_session.BuildRequest(CMD_ERASE, ERASE_TRIES, ERASE_TIMEOUT_MS);
}

// Leaves ProgramSequence alone, so it serves both as the last link of the chain and as a request
// of its own. The result arrives later in OnLoaderResponse.
bool COperationController::StartVerify() {
    if (!m_session.m_hexSource.IsOpen()) {
        AppendLog("No hex file loaded: nothing to verify");
        return false;
    }
    if (!m_session.BuildRequest(CMD_VERIFY, VERIFY_TRIES, VERIFY_TIMEOUT_MS)) {
        AppendLog("The hex file holds no data for the program flash: nothing to verify");
        return false;
    }
    return true;
}

void COperationController::OnBnClickedSerialEnable() {
    m_selectedChannel = CHANNEL_SERIAL;
    m_view.EnableControl(ControlId::BaudList, false);
    m_view.EnableControl(ControlId::PortList, true);
}

// Missing reply bytes count as 0, so a short or empty reply is never read past its end.
void COperationController::OnLoaderResponse(uint8_t code, const std::vector<uint8_t>& reply) {
    const uint8_t byte0 = reply.size() > 0 ? reply[0] : 0;
    const uint8_t byte1 = reply.size() > 1 ? reply[1] : 0;
    switch (code) {
        case CMD_VERSION: {
            // Only the first version reply of a connection clears the connecting messages; a later
            // one keeps the log.
            if (!DeviceConnected) {
                ClearLog();
                AppendLog("Device connected");
            }
            m_versionMajor = byte0;
            m_versionMinor = byte1;
            // The longest text, with "-128.-128", takes 38 characters. The bytes print as signed,
            // so 0xFF shows as -1 while m_versionMajor or m_versionMinor holds 255.
            char line[64];
            std::snprintf(line, sizeof(line), "Bootloader Firmware Version: %d.%d",
                          static_cast<int8_t>(byte0), static_cast<int8_t>(byte1));
            AppendLog(line);
            DeviceConnected = true;
            m_view.SetConnectCaption("Disconnect");
            m_view.EnableControl(ControlId::BaudList, false);
            m_view.EnableControl(ControlId::PortList, false);
            m_view.EnableControl(ControlId::LoadFile, true);
            m_view.EnableControl(ControlId::Connect, true);
            m_view.EnableControl(ControlId::Program, HexLoaded);
            m_view.OnOperationEvent(OperationEvent::Connected);
            break;
        }
        case CMD_ERASE:
            AppendLog("Flash Erased");
            if (ProgramSequence) {
                if (m_session.BuildRequest(CMD_PROGRAM, PROGRAM_TRIES, PROGRAM_TIMEOUT_MS)) {
                    AppendLog("Programming...");
                } else {
                    // The file changed on disk since it was checked: nothing is in flight, so
                    // nothing would ever end the chain. End it here and say what was left.
                    const bool tooLong =
                        m_session.LastBuildFailure() == BuildFailure::RecordTooLong;
                    AppendLog(tooLong ? "The first record of the hex file is too long to program."
                                      : "The hex file has no record to program.");
                    AppendLog("The flash is erased and nothing was programmed. Operation failed");
                    GiveControlsBackAfterFailure();
                    m_view.OnOperationEvent(OperationEvent::ProgramAborted);
                }
            }
            break;
        case CMD_PROGRAM:
            AppendLog("Programming completed");
            if (ProgramSequence && !StartVerify()) {
                AppendLog("The flash is programmed but could not be verified. Operation failed");
                GiveControlsBackAfterFailure();
                m_view.OnOperationEvent(OperationEvent::ProgramAborted);
            }
            break;
        case CMD_VERIFY:
            // The low byte comes first: a reply of 34 12 (hex) gives 0x34 + 256 * 0x12 = 0x1234.
            m_deviceCrc = static_cast<uint16_t>(byte0 + 256 * byte1);
            m_imageCrc = m_session.ComputeImageCrc();
            if (m_deviceCrc == m_imageCrc) {
                AppendLog("Verification successfull");
                // Must precede EndOfVerify, which stops the worker that has to write the request.
                if (m_bRunAfterVerify) {
                    SendRunRequest();
                }
                m_view.OnOperationEvent(OperationEvent::VerifySucceeded);
            } else {
                AppendLog("Verification failed");
                m_view.OnOperationEvent(OperationEvent::VerifyFailed);
            }
            // Runs after a mismatch too, so another attempt needs a new Connect. Faces see the
            // verify result before Disconnected.
            EndOfVerify();
            break;
        default:
            break;
    }
}

// Closes the link as Disconnect does but sends no run request of its own, so after a failed
// verification none goes out.
void COperationController::EndOfVerify() {
    ProgramSequence = false;
    DeviceConnected = false;
    m_session.StopWorker();
    if (m_session.IsChannelOpen(m_selectedChannel)) {
        m_session.CloseChannel();
    }
    AppendLog("Device disconnected");
    m_view.SetConnectCaption("Connect");
    m_view.EnableControl(ControlId::PortList, true);
    m_view.EnableControl(ControlId::LoadFile, true);
    m_view.EnableControl(ControlId::Connect, true);
    m_view.EnableControl(ControlId::Program, false);
    m_view.OnOperationEvent(OperationEvent::Disconnected);
}

// Leaves the worker and the channel alone, so while the device counts as connected Program can be
// tried again without a new Connect.
void COperationController::GiveControlsBackAfterFailure() {
    ProgramSequence = false;
    m_view.EnableControl(ControlId::LoadFile, true);
    m_view.EnableControl(ControlId::Connect, true);
    m_view.EnableControl(ControlId::Program, DeviceConnected && HexLoaded);
}

// Also ends a chain in progress. If the version request timed out, DeviceConnected is still false
// and the next click on Connect starts afresh.
void COperationController::OnLoaderTimeout(uint8_t code) {
    ProgramSequence = false;
    // Codes outside this range are neither logged nor recorded, yet the controls still come back
    // and the event is still raised.
    if (code >= CMD_VERSION && code <= CMD_VERIFY) {
        m_lastTimeoutCode = code;
        AppendLog("No Response from the device. Operation failed");
    }
    m_view.EnableControl(ControlId::LoadFile, true);
    m_view.EnableControl(ControlId::Connect, true);
    m_view.EnableControl(ControlId::Program, DeviceConnected);
    m_view.OnOperationEvent(OperationEvent::TimedOut);
}

// The worker's message is logged first, so the reason stands above the general line about the
// flash.
void COperationController::OnLoaderError(uint8_t /*code*/, const std::string& message) {
    AppendLog(message);
    AppendLog("Programming stopped: the flash is only partly programmed. Operation failed");
    GiveControlsBackAfterFailure();
    m_view.OnOperationEvent(OperationEvent::ProgramAborted);
}

void COperationController::OnTimer(uint32_t timerId) {
    if (timerId != IDT_PROGRESS) {
        return;
    }
    uint32_t position = 0;
    uint32_t range = 0;
    // When the session has no progress to give, the bar keeps its last position.
    if (m_session.GetProgress(position, range)) {
        m_view.SetProgress(position, range);
    }
}

void COperationController::OnDeviceChange(uint32_t eventCode, const char* path) {
    if (eventCode < DBT_QUERYREMOVE || eventCode > DBT_DEVICETYPESPECIFIC) {
        return;
    }
    if (m_session.IsChannelDevice(m_selectedChannel, path)) {
        // This is the button's toggle: a connected device is disconnected, otherwise a connection
        // attempt starts.
        OnBnClickedConnect();
    }
}
