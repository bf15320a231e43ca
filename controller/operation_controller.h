#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "controller/operation_view.h"
#include "link/channel_target.h"
#include "link/firmware_file.h"
#include "link/loader_session.h"
#include "link/skip_evidence.h"

// The firmware update as both faces drive it: connect, load a hex file, program (erase,
// program, verify, run), verify alone, disconnect, with the console texts, the enabled states,
// the message boxes and every decision of the sequence: which file may be programmed, when the
// application may be started, what a failure leaves the device doing. The faces call the
// intents below and show the events that come back; the worker's notices reach the controller
// through the face's queue (OnLoaderResponse, OnLoaderTimeout) and its timer (OnTimer).
//
// Threads: every method runs on the face's thread.
class COperationController {
  public:
    static constexpr uint32_t PROGRESS_PERIOD_MS = 300;

    // `notify` is the face's queue for the worker's notices; `clock` paces the waits after a
    // run request and the worker (null: the system clock); `hidBackend` null: the system's.
    COperationController(IOperationView& view, ILoaderNotify& notify, ITickClock* clock = nullptr,
                         IHidBackend* hidBackend = nullptr);
    ~COperationController();
    COperationController(const COperationController&) = delete;
    COperationController& operator=(const COperationController&) = delete;

    // The state right after start-up: shows the controls and the file path box.
    void InitControls();

    // Wakes the device at `target` and asks its bootloader for its version. False when it
    // could not start (already connected, or the channel did not open: a result says why).
    bool Connect(const ChannelTarget& target);
    // Reads and judges `path` (within `limits`). A usable file becomes the one that Program and
    // Verify use; a refused one leaves no file loaded, and its reason is logged and shown. While
    // a run programs or verifies, no file is loaded: the run keeps the one it started with.
    FileVerdict LoadHexFile(const std::string& path, const SnapshotLimits& limits = {});
    // The operator cancelled the file choice: no file is loaded any more.
    void LoadCancelled();
    // Erases, programs, verifies and, when `runAfterVerify` and the flash matches, starts the
    // application; then disconnects. With `onlyIfDifferent` the device is first asked for the
    // CRC of the file's range, and a device that already holds the file is left as it is (the
    // result is UpToDate). False when it cannot start (not connected, no file, busy).
    bool Program(bool runAfterVerify = true, bool onlyIfDifferent = false);
    // Asks the device for the CRC of the loaded file's range; starts the application when it
    // matches and `runOnMatch`; then disconnects. False when it cannot start.
    bool Verify(bool runOnMatch = true);
    // Ends the link: with `runApplication`, tells the bootloader to start the application,
    // unless what this tool did left the flash unverified (then the log says why). Without a
    // connection it only releases the channel.
    void Disconnect(bool runApplication = true);
    // Stops whatever runs at once, without a run request: the link is stopped, the channel
    // released, and the log and the result say what the device was left doing. `outcome` is
    // Interrupted or TimeLimit.
    void Abort(Outcome outcome);

    // The worker's notices, in the order posted. A notice for a connection that has been
    // closed since, or for a run that a newer one replaced, changes nothing: it is dropped here
    // and said in the view's trace.
    void OnNotice(const LoaderNotice& notice);
    // The identity a notice must carry to be acted on now (tests feed notices by hand).
    NoticeStamp CurrentStamp() const { return m_stamp; }
    // The progress timer's tick.
    void OnTimer();
    // A device notice: `eventCode` 0x8001 to 0x8005 for the removal family, `path` the device's
    // node. When it names the open USB HID device, acts as the Connect/Disconnect button would.
    void OnDeviceChange(uint32_t eventCode, const char* path);

    bool DeviceConnected() const { return m_phase >= Phase::Connected; }
    // True while a run goes, or the run request is on its way before the link closes.
    bool ProgramSequence() const { return m_phase > Phase::Connected; }
    bool HexLoaded() const { return m_file != nullptr; }
    // True while a request of an operation is outstanding (waking or a running chain).
    bool Busy() const { return m_phase == Phase::Waking || ProgramSequence(); }
    // True while the worker runs or the channel is held.
    bool LinkOpen() const;
    DeviceState CurrentDeviceState() const;
    ControlStates Controls() const;
    const std::string& LogText() const { return m_logText; }
    // The loaded file's verdict, null when none is loaded.
    const std::shared_ptr<const CFirmwareFile>& File() const { return m_file; }
    // Installs a trace of every chunk the link writes and reads; only while no link is open.
    void SetFrameTrace(FrameTrace trace) { m_session.SetFrameTrace(std::move(trace)); }

  private:
    // The order matters: from Connected on the device is connected, after it a chain runs.
    // Starting: the run request is on its way; the link closes when the worker says it left.
    enum class Phase {
        Idle,
        Waking,
        Connected,
        Comparing,
        Erasing,
        Programming,
        Verifying,
        Starting
    };
    // What this tool knows of the device's flash.
    enum class FlashState {
        Untouched,   // nothing erased, programmed or verified yet
        EraseAsked,  // an erase request went out
        Erased,
        Programming,
        Programmed,  // every record written
        Unknown,     // a verification of an untouched flash got no answer
        Mismatch,
        Verified,
    };

    void AppendLog(const std::string& text, LogLevel level = LogLevel::Normal);
    void ClearLog();
    void SetPhase(Phase phase);
    void Report(Outcome outcome, const std::string& text, std::optional<uint16_t> deviceCrc = {},
                std::optional<uint16_t> fileCrc = {});
    // Why `stamp` answers nothing now, or null when it answers the present connection and run.
    const char* StaleReason(const NoticeStamp& stamp) const;
    void OnLoaderResponse(uint8_t code, const std::vector<uint8_t>& reply);
    void OnLoaderTimeout(uint8_t code);
    // The run request left: the link closes with the result kept for it.
    void OnRunRequestWritten();
    // The run request could not be written: the link closes, saying so.
    void OnRunRequestLost();
    // Starts a new run on the connection: notices of the one before answer nothing now.
    void BeginRun();
    // Stops the worker and releases the channel, nothing more. Whatever the worker posted
    // before it stopped answers a connection that is over.
    void ReleaseLink();
    // Ends the connection: releases the link, logs "Device disconnected" when asked, goes Idle,
    // reports `result` when there is one, and tells the face the link is closed.
    void CloseConnection(bool sayDisconnected, const std::optional<OperationResult>& result);
    void OnVersionReply(const std::vector<uint8_t>& reply);
    void OnEraseReply();
    void OnProgrammingFinished();
    void OnVerifyReply(const std::vector<uint8_t>& reply);
    // The comparison before a programming run: leaves an identical flash alone. Asks for the
    // next range of the evidence.
    void OnCompareReply(uint16_t deviceCrc);
    void RequestComparison();
    void StartErase();
    // Where the programming run stands now.
    ProgressFigures ProgrammingFigures() const;
    // Shows the programming run's progress (`final`: its last report).
    void ShowProgrammingProgress(bool final);
    // Ends an operation with `result`: when the application may be started and `run`, sends the
    // run request and closes the link once the worker says it left (the result then says the
    // application was started); else closes the link now, the device left as it is.
    void Finish(OperationResult result, bool run);
    bool MayStartApplication() const;
    // The one way to the run request: arms it when MayStartApplication, else logs why not.
    // True when it was armed.
    bool StartApplicationIfAllowed();
    void SetFlash(FlashState state);
    // The key under which what this tool knows of a device's flash is kept.
    static std::string TargetKey(const ChannelTarget& target);

    IOperationView& m_view;
    ILoaderNotify& m_notify;
    ITickClock* m_pClock;
    CLoaderSession m_session;
    ChannelTarget m_target;
    Phase m_phase = Phase::Idle;
    NoticeStamp m_stamp;  // the connection and run notices must answer to be acted on
    std::optional<OperationResult> m_afterRun;   // the result shown once the run request left
    FlashState m_flash = FlashState::Untouched;  // the connected target's, below
    std::map<std::string, FlashState> m_flashByTarget;
    bool m_bRunAfterVerify = true;
    SkipEvidence m_skipEvidence;    // what the comparison asks the device, range by range
    size_t m_compared = 0;          // ranges of it that matched so far
    uint32_t m_programStartMs = 0;  // when the first batch of the run went out
    std::optional<ProgressFigures> m_programmed;  // the run's figures once every batch is in
    std::shared_ptr<const CFirmwareFile> m_file;
    std::string m_filePath = "No file selected!";
    std::string m_logText;
};
