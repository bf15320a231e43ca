#pragma once

#include <QDialog>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "channels/device_monitor.h"
#include "controller/operation_controller.h"
#include "controller/operation_view.h"
#include "gui/status_line.h"
#include "link/loader_notify.h"

class CMiddleElidedComboBox;
class CPathEdit;
class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QMimeData;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QSocketNotifier;
class QTimer;

// One entry of the port list: the port number the serial channel opens and its device path.
struct PortEntry {
    uint32_t number = 0;
    std::string path;
};

// The main window: the "Serial Port" group, the three buttons, the file path, the progress bar,
// the console log, the logo and the status line. It owns the operation controller (and through
// it the loader session), shows what the controller asks for, and forwards every click, timer
// tick, worker notice and device removal to it. The window can be made larger: the progress
// bar, the log and the status line take the room.
//
// Closing never cuts an update silently: while the link is open, every way of closing (Esc,
// the close box, Alt+F4, Enter on a control other than a button) asks "Confirm Exit?" first,
// and Yes stops the link through the controller before the window goes.
//
// Threads: everything runs on the window's thread except the ILoaderNotify calls, which the
// worker makes; they only queue an event carrying the notice and return.
class CVelkorDlg final : public QDialog, public IOperationView, public ILoaderNotify {
    Q_OBJECT

  public:
    // `ports` fill the port list in the order given (entries "COMn (path)"); the first is
    // selected.
    explicit CVelkorDlg(std::vector<PortEntry> ports, QWidget* parent = nullptr);
    ~CVelkorDlg() override;

    // Selects the port list's entry for port `number`; false when the list has none.
    bool SelectPort(uint32_t number);
    // Loads the hex file at `path` as the Load Hex File button does with a chosen file (the
    // command line's FILE, a dropped file).
    void OpenHexFile(const std::string& path);

    // Replaces the open-file dialog (tests). An empty function restores the dialog.
    using HexFileChooser = std::function<std::optional<std::string>()>;
    void SetHexFileChooser(HexFileChooser chooser);

    COperationController& Controller() { return m_controller; }

    // The button handlers: each reads its widgets and calls one intent of the controller.
    void OnBnClickedConnect();
    void OnBnClickedLoadFile();
    void OnBnClickedProgram();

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

    // ILoaderNotify: worker thread.
    void Post(LoaderNotice notice) override;

    // Converts dialog units (x: quarters of the average character width, y: eighths of the
    // character height of the window's font) into pixels.
    QRect DialogUnitsToPixels(int x, int y, int width, int height) const;

    // Shows the About box, modal over this window.
    void ShowAbout();

    // The controls, for tests and the screenshot harness.
    QPushButton* m_loadButton = nullptr;
    QProgressBar* m_progress = nullptr;
    QPlainTextEdit* m_logView = nullptr;
    CMiddleElidedComboBox* m_portList = nullptr;
    QComboBox* m_baudList = nullptr;
    QLabel* m_baudLabel = nullptr;
    QPushButton* m_connectButton = nullptr;
    QPushButton* m_programButton = nullptr;
    QGroupBox* m_serialGroup = nullptr;
    QLabel* m_portLabel = nullptr;
    QCheckBox* m_serialEnableButton = nullptr;
    CPathEdit* m_filePathEdit = nullptr;
    QLabel* m_logo = nullptr;
    CStatusLine* m_statusLine = nullptr;

  public slots:
    // Esc, the close box and the window manager's close ask "Confirm Exit?" first.
    void reject() override;

  protected:
    void keyPressEvent(QKeyEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;

  private:
    void CreateControls();
    QGroupBox* CreateSerialGroup();
    void SetTabOrder();
    // Places what grows with the window: the progress bar, the log and the status line.
    void LayOutGrowingControls();
    void FillLists();
    std::optional<std::string> ChooseHexFile();
    // The one local hex file that `mime` carries, while a file may be loaded.
    std::optional<std::string> DroppedHexFile(const QMimeData* mime) const;
    // Asks "Confirm Exit?" when `ask` or while the link is open; on Yes (or without asking)
    // stops any open link through the controller and returns true.
    bool MayClose(bool ask);
    // Marks the progress bar with `tone` (its normal colour for Tone::None).
    void ShowProgressTone(Tone tone);
    void StartDeviceMonitor();
    void OnDeviceEvents();

    std::vector<PortEntry> m_ports;  // the port list's entries, in its order
    COperationController m_controller;
    HexFileChooser m_chooser;
    QTimer* m_progressTimer = nullptr;
    CDeviceMonitor m_deviceMonitor;
    QSocketNotifier* m_deviceNotifier = nullptr;
};
