#pragma once

#include <windows.h>
// windows.h first: shellapi.h needs its types.
#include <shellapi.h>

#include <cstdint>
#include <string>
#include <vector>

#include "controller/operation_controller.h"
#include "controller/operation_view.h"
#include "controller/result_tone.h"
#include "wingui/gui_options_win.h"
#include "wingui/window_notify.h"

// The main window on Windows: the dialog template IDD_MAIN (the "Serial Port" group, the three
// buttons, the file path, the progress bar, the console log, the logo and the status line). It
// reads its controls, calls one intent of the operation controller, and shows what the
// controller hands it through IOperationView: texts with SetDlgItemTextW, enabled states with
// EnableWindow, progress with PBM_SETPOS. It decides nothing about the device.
//
// Closing never cuts an update silently: Esc, the close box, Alt+F4 and the system menu's Close
// ask "Confirm Exit?", and Yes stops the link through the controller before the window goes.
//
// Threads: everything runs on the window's thread. The worker reaches the window only through
// CWindowNotify, which queues the notice and posts WM_APP_NOTICE.
class CWinVelkorDlg final : public IOperationView {
  public:
    explicit CWinVelkorDlg(WinGuiOptions options);
    ~CWinVelkorDlg() override;
    CWinVelkorDlg(const CWinVelkorDlg&) = delete;
    CWinVelkorDlg& operator=(const CWinVelkorDlg&) = delete;

    // Shows the window modally until it closes; the dialog's end code.
    INT_PTR Run(HINSTANCE instance);

    // IOperationView.
    void AppendLogLine(const std::string& line, LogLevel level) override;
    void ClearLog() override;
    void ShowControls(const ControlStates& states) override;
    void SetFilePath(const std::string& path) override;
    void ShowMessageBox(const std::string& text, const std::string& caption,
                        MessageIcon icon) override;
    void ShowProgress(const ProgressInfo& progress) override;
    void StartProgressTimer(uint32_t periodMs) override;
    void OnResult(const OperationResult& result) override;

  private:
    // One entry of the port list: the port's number and the text the list shows.
    struct PortEntry {
        uint32_t number = 0;
        std::wstring text;
    };

    static INT_PTR CALLBACK DialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    INT_PTR OnMessage(UINT message, WPARAM wParam, LPARAM lParam);

    // The message handlers.
    BOOL OnInitDialog();
    void OnCommand(int id, int notification);
    bool OnSysCommand(WPARAM command);
    void OnTimer(UINT_PTR id);
    void OnAppNotice();
    void OnDropFiles(HDROP drop);
    INT_PTR OnCtlColorStatic(HDC dc, HWND control);
    // A device went away: its path (a COM port as the channel opens it) to the controller.
    void OnDeviceChange(WPARAM event, LPARAM data);

    // The button handlers: each reads its controls and calls one intent of the controller.
    void OnBnClickedConnect();
    void OnBnClickedLoadFile();
    void OnBnClickedProgram();
    void OnBnClickedCancel();
    void OnOk();

    void AddAboutToSystemMenu();
    void SetIcons();
    void FillLists();
    void RegisterDeviceNotices();
    void ShowAbout();
    // Loads the hex file at `path` as the Load Hex File button does with a chosen file.
    void OpenHexFile(const std::string& path);
    // The system's file dialog; empty when the operator cancelled it.
    std::wstring ChooseHexFile();
    // Asks "Confirm Exit?" when `ask` or while the link is open; on Yes (or without asking)
    // stops the link through the controller and returns true.
    bool MayClose(bool ask);
    // The status line's text and tone (its colour, and the progress bar's state).
    void ShowStatus(Tone tone, const std::string& text);
    // Shows `text` in `control` and, whole, in its tooltip (the control may show only a part).
    void SetTextWithTip(int control, const std::wstring& text);
    HWND Item(int id) const { return GetDlgItem(m_window, id); }

    WinGuiOptions m_options;
    std::vector<PortEntry> m_ports;  // the port list's entries, in its order
    CWindowNotify m_notify;
    COperationController m_controller;
    HINSTANCE m_instance = nullptr;
    HWND m_window = nullptr;
    HICON m_bigIcon = nullptr;
    HICON m_smallIcon = nullptr;
    HDEVNOTIFY m_deviceNotice = nullptr;
    HWND m_tooltip = nullptr;
    COLORREF m_statusColor = 0;
    bool m_statusColored = false;
};
