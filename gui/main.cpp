// velkor-gui: the QZ417 Firmware Manager window.

#include <QApplication>
#include <QCoreApplication>
#include <QStringList>
#include <cstdio>
#include <optional>

#include "gui/gui_command_line.h"
#include "gui/velkor_app.h"

int main(int argc, char** argv) {
    CVelkorApp::SetIdentity();
    QStringList arguments;
    for (int i = 0; i < argc; ++i) {
        arguments << QString::fromLocal8Bit(argv[i]);
    }
    CGuiCommandLine commandLine;
    if (commandLine.AsksForTextOnly(arguments) || !CGuiCommandLine::NamesAWindowSystem(arguments)) {
        // Answered without a display by a console application object: --help, --version and a
        // mistake on the line end the process in Process; else there is no display to open.
        QCoreApplication console(argc, argv);
        if (commandLine.Process(QCoreApplication::arguments())) {
            std::fprintf(stderr,
                         "velkor-gui: no display to show the window on (neither DISPLAY nor "
                         "WAYLAND_DISPLAY is set); without one, use the command line: velkor "
                         "--help\n");
        }
        return 1;
    }
    QApplication application(argc, argv);
    // The window system's own options (-platform, -display) are gone from these arguments.
    const std::optional<GuiOptions> options = commandLine.Process(QApplication::arguments());
    if (!options) {
        return 1;
    }
    CVelkorApp app(*options);
    return app.InitInstance();
}
