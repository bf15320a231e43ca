#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/operation_view.h"
#include "cli/console.h"
#include "cli/transport.h"

// The command line as a face of the operation controller: one port in the port list (the one
// given), the baud rate given, the file argument as the chosen file, log lines to the console,
// message boxes to stderr. Main thread only.
class CCliView final : public IOperationView {
  public:
    CCliView(CConsole& console, const Transport& transport, uint32_t baudIndex, std::string file);

    void AppendLogLine(const std::string& line) override;
    void ClearLog() override {}
    void EnableControl(ControlId, bool) override {}
    void SetConnectCaption(const std::string&) override {}
    void SetFilePath(const std::string&) override {}
    void ShowMessageBox(const std::string& text, const std::string& caption,
                        MessageIcon icon) override;
    void SetProgress(uint32_t position, uint32_t range) override;
    void StartProgressTimer(uint32_t periodMs) override { m_timerPeriodMs = periodMs; }
    int PortCount() override { return 1; }
    std::string PortText(int index) override;
    int SelectedPortIndex() override { return 0; }
    int SelectedBaudIndex() override { return static_cast<int>(m_baudIndex); }
    std::optional<std::string> ChooseHexFile() override;
    void OnOperationEvent(OperationEvent event) override;

    // Every log line written, in order (the log the JSON report carries; nothing is cleared).
    const std::vector<std::string>& Log() const { return m_log; }
    // The progress timer's period once the controller started it, else 0.
    uint32_t TimerPeriodMs() const { return m_timerPeriodMs; }
    // True between "Programming..." and the end of that run.
    bool Programming() const { return m_bProgramming; }

    std::function<void(OperationEvent)> m_onEvent;
    std::function<void(uint32_t position, uint32_t range)> m_onProgress;
    std::function<void()> m_onProgrammingStarted;

  private:
    CConsole& m_console;
    const Transport& m_transport;
    uint32_t m_baudIndex;
    std::string m_file;
    std::vector<std::string> m_log;
    uint32_t m_timerPeriodMs = 0;
    bool m_bProgramming = false;
};
