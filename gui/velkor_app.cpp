/*
 * Merges the system's serial ports with those from the command line, builds the main window on the
 * result and runs it until it closes. The numbers of the named ports travel beside the merged
 * list, which lets the selection survive the sorting.
 */
#include "gui/velkor_app.h"

#include <QApplication>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <utility>

#include "channels/serial_channel.h"

void CVelkorApp::SetIdentity() {
    QApplication::setApplicationName("velkor-gui");
    QApplication::setApplicationVersion(VELKOR_VERSION);
    QApplication::setDesktopFileName("velkor-gui");
}

CVelkorApp::CVelkorApp(GuiOptions options) : m_options(std::move(options)) {}

std::vector<PortEntry> CVelkorApp::CollectPorts(std::vector<uint32_t>& named) const {
    std::vector<PortEntry> ports;
    for (const SerialPortInfo& info : CSerialChannel::ListPorts()) {
        ports.push_back({info.number, info.path});
    }
    for (const std::string& path : m_options.ports) {
        // Zero means no number could be given: the port is reported and skipped, and the start
        // goes on with the others.
        const uint32_t number = CSerialPortRegistry::Instance().NumberForPath(path);
        if (number == 0) {
            std::fprintf(stderr, "velkor-gui: no port number left for %s\n", path.c_str());
            continue;
        }
        named.push_back(number);
        // Ports are compared by number, so one that the system already listed is selectable
        // without appearing twice. With 1 and 3 listed and 7 and 3 named, the list is 1, 3, 7 and
        // `named` is 7, 3.
        const bool known = std::any_of(ports.begin(), ports.end(),
                                       [number](const PortEntry& p) { return p.number == number; });
        if (!known) {
            ports.push_back({number, path});
        }
    }
    std::sort(ports.begin(), ports.end(),
              [](const PortEntry& a, const PortEntry& b) { return a.number < b.number; });
    return ports;
}

std::unique_ptr<CVelkorDlg> CVelkorApp::CreateMainWindow() const {
    std::vector<uint32_t> named;
    auto dialog = std::make_unique<CVelkorDlg>(CollectPorts(named));
    if (!named.empty()) {
        // If the first named port was skipped, this is the next one that got a number.
        dialog->SelectPort(named.front());
    }
    if (!m_options.hexFile.empty()) {
        CVelkorDlg* window = dialog.get();
        // The window is the timer's context object, so the call is dropped if the window is
        // destroyed first; the lambda holds its own copy of the path.
        QTimer::singleShot(0, window,
                           [window, path = m_options.hexFile] { window->OpenHexFile(path); });
    }
    return dialog;
}

int CVelkorApp::InitInstance() {
    const std::unique_ptr<CVelkorDlg> dialog = CreateMainWindow();
    QApplication::setWindowIcon(dialog->windowIcon());
    dialog->exec();
    return 0;
}
