// velkor-gui: the QZ417 Firmware Manager window.

#include <QApplication>
#include <QCoreApplication>
#include <QStringList>
#include <optional>

#include "app/gui_command_line.h"
#include "app/velkor_app.h"

int main(int argc, char** argv) {
    CVelkorApp::SetIdentity();
    QStringList arguments;
    for (int i = 0; i < argc; ++i) {
        arguments << QString::fromLocal8Bit(argv[i]);
    }
    CGuiCommandLine commandLine;
    if (commandLine.AsksForTextOnly(arguments)) {
        // Text only: a console application object answers, and no display is needed.
        QCoreApplication console(argc, argv);
        commandLine.Process(QCoreApplication::arguments());
        return 0;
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
