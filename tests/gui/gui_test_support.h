#pragma once

// What the window's tests share: velkor-sim as a child process, a window on chosen ports, its
// log as lines, and pictures of it.

#include <QApplication>
#include <QPlainTextEdit>
#include <QProcess>
#include <QScreen>
#include <QStringList>
#include <QtTest>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "channels/serial_channel.h"
#include "gui/velkor_app.h"
#include "gui/velkor_dlg.h"

inline const char* const SIM_PATH = VELKOR_BINARY_DIR "/sim/velkor-sim";
inline const char* const SAMPLE_HEX = VELKOR_SOURCE_DIR "/res/sample_firmware.hex";

// velkor-sim on a pseudo-terminal, stopped when the object goes (or by Stop).
class CSimProcess {
  public:
    explicit CSimProcess(const QStringList& extraArgs = {}) {
        m_process.start(SIM_PATH, QStringList{"--pty"} + extraArgs);
        if (m_process.waitForStarted(5000) && m_process.waitForReadyRead(5000)) {
            m_slavePath = QString::fromLocal8Bit(m_process.readLine()).trimmed().toStdString();
        }
    }
    ~CSimProcess() { Stop(); }
    CSimProcess(const CSimProcess&) = delete;
    CSimProcess& operator=(const CSimProcess&) = delete;

    const std::string& SlavePath() const { return m_slavePath; }

    // Ends the simulator (SIGTERM, as a user's Ctrl-C would) and gives what it wrote to stderr
    // (with --stats: its counters).
    QString Stop() {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.terminate();
            if (!m_process.waitForFinished(3000)) {
                m_process.kill();
                m_process.waitForFinished(3000);
            }
            m_errors += QString::fromLocal8Bit(m_process.readAllStandardError());
        }
        return m_errors;
    }

  private:
    QProcess m_process;
    std::string m_slavePath;
    QString m_errors;
};

// A window whose port list holds only `path`, with a file chooser that never opens a dialog.
inline std::unique_ptr<CVelkorDlg> MakeWindow(const std::string& path,
                                              std::optional<std::string> hexPath = {}) {
    std::vector<PortEntry> ports;
    if (!path.empty()) {
        ports.push_back({CSerialPortRegistry::Instance().NumberForPath(path), path});
    }
    auto window = std::make_unique<CVelkorDlg>(ports);
    window->SetHexFileChooser([hexPath]() { return hexPath; });
    return window;
}

inline QStringList LogLines(const CVelkorDlg& window) {
    return window.m_logView->toPlainText().split('\n', Qt::SkipEmptyParts);
}

inline bool ShowAndActivate(QWidget& window) {
    window.show();
    window.activateWindow();
    return QTest::qWaitForWindowExposed(&window) && QTest::qWaitForWindowActive(&window);
}

// Saves the window as the screen shows it when the test runs on a display (title bar and frame
// included under a window manager), else as it draws itself. Only when VELKOR_SCREENSHOT_DIR
// names a folder: the pictures of the documentation come from here.
inline bool SaveScreenshot(QWidget& window, const QString& name) {
    const QString folder = qEnvironmentVariable("VELKOR_SCREENSHOT_DIR");
    if (folder.isEmpty()) {
        return true;
    }
    const QString path = folder + "/" + name;
    if (QGuiApplication::platformName() == "xcb") {
        // The window manager frames the window in its own time (a display without one never:
        // the picture is then the window alone).
        const bool framed = QTest::qWaitFor(
            [&window] { return window.frameGeometry() != window.geometry(); }, 3000);
        if (!framed) {
            qWarning("No window manager framed the window");
        }
        // A grab taken while the frame is still being placed can come back empty: take it
        // again until it holds the whole window.
        for (int attempt = 0; attempt < 10; ++attempt) {
            QTest::qWait(500);
            const QRect frame = window.frameGeometry();
            const QPixmap picture =
                window.screen()->grabWindow(0, frame.x(), frame.y(), frame.width(), frame.height());
            if (picture.width() >= window.width() && picture.height() >= window.height()) {
                return picture.save(path);
            }
        }
        return false;
    }
    return window.grab().save(path);
}

// The QApplication of a window test, named as velkor-gui names its own.
#define VELKOR_GUI_TEST_MAIN(TestClass)                       \
    int main(int argc, char** argv) {                         \
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) { \
            qputenv("QT_QPA_PLATFORM", "offscreen");          \
        }                                                     \
        CVelkorApp::SetIdentity();                            \
        QApplication app(argc, argv);                         \
        TestClass tests;                                      \
        return QTest::qExec(&tests, argc, argv);              \
    }
