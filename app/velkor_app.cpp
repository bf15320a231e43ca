// velkor-gui: the QZ417 Firmware Manager window.

#include <QApplication>
#include <QCommandLineParser>
#include <QIcon>
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "app/velkor_dlg.h"
#include "channels/serial_channel.h"

// The application: one modal window, and the application ends when it closes.
class CVelkorApp {
  public:
    // Takes argc by reference because QApplication keeps referring to it and to argv; both must
    // outlive this object.
    CVelkorApp(int& argc, char** argv);
    // Runs the main window modally; returns the process exit code.
    int InitInstance();

  private:
    // The ports found on the system plus those named with --port, by ascending number.
    std::vector<PortEntry> CollectPorts(const QStringList& extraPaths) const;

    // Constructed before any widget exists; the dialog is local to InitInstance, so it is gone
    // before this is destroyed.
    QApplication m_app;
};

CVelkorApp::CVelkorApp(int& argc, char** argv) : m_app(argc, argv) {
    QApplication::setApplicationName("velkor-gui");
    QApplication::setApplicationDisplayName("QZ417 Firmware Manager");
    QApplication::setApplicationVersion("1.0");
    QApplication::setDesktopFileName("velkor-gui");
}

std::vector<PortEntry> CVelkorApp::CollectPorts(const QStringList& extraPaths) const {
    std::vector<PortEntry> ports;
    for (const SerialPortInfo& info : CSerialChannel::ListPorts()) {
        ports.push_back({info.number, info.path});
    }
    for (const QString& path : extraPaths) {
        const std::string text = path.toStdString();
        // Zero means that no number could be given: the path is reported and skipped, and the rest
        // are still added.
        const uint32_t number = CSerialPortRegistry::Instance().NumberForPath(text);
        if (number == 0) {
            std::fprintf(stderr, "velkor-gui: no port number left for %s\n", text.c_str());
            continue;
        }
        // Ports are compared by number, so a path the system already listed, or one named twice,
        // appears once.
        const bool known = std::any_of(ports.begin(), ports.end(),
                                       [number](const PortEntry& p) { return p.number == number; });
        if (!known) {
            ports.push_back({number, text});
        }
    }
    // Sorting by number puts COM3 before COM10, which a sort by text would not.
    std::sort(ports.begin(), ports.end(),
              [](const PortEntry& a, const PortEntry& b) { return a.number < b.number; });
    return ports;
}

int CVelkorApp::InitInstance() {
    QCommandLineParser parser;
    parser.setApplicationDescription(
        "QZ417 Firmware Manager: replaces the firmware of a QZ417 "
        "device through its bootloader.");
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption portOption(
        "port", "Adds the serial port at PATH (any tty, a pseudo-terminal too) to the port list.",
        "PATH");
    parser.addOption(portOption);
    // With --help, --version or an unknown option this ends the process, so no window is created.
    parser.process(m_app);

    CVelkorDlg dialog(CollectPorts(parser.values(portOption)));
    QApplication::setWindowIcon(dialog.windowIcon());
    // The dialog's result is not used: the exit code is 0 however the window was closed.
    dialog.exec();
    return 0;
}

int main(int argc, char** argv) {
    CVelkorApp app(argc, argv);
    return app.InitInstance();
}
