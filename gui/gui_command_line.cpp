/*
 * Turns the argument list into GuiOptions and answers, before any application object exists,
 * whether the line asks for text or a window system is named. One parser serves both the early
 * look and the full reading, and each reading replaces the results of the one before.
 */
#include "gui/gui_command_line.h"

#include <QFileInfo>
#include <cstdio>

// The parser is declared ahead of the options in the class, so it is already constructed when its
// help and version options are added here.
CGuiCommandLine::CGuiCommandLine()
    : m_helpOption(m_parser.addHelpOption()),
      m_versionOption(m_parser.addVersionOption()),
      m_portOption("port",
                   "Adds the serial port at PATH (any tty, a pseudo-terminal too) to the port "
                   "list and selects it.",
                   "PATH") {
    m_parser.setApplicationDescription(
        "QZ417 Firmware Manager: replaces the firmware of a QZ417 device through its "
        "bootloader.");
    m_parser.addOption(m_portOption);
    m_parser.addPositionalArgument("FILE", "Intel HEX file to load at start.", "[FILE]");
}

bool CGuiCommandLine::AsksForTextOnly(const QStringList& arguments) {
    // A mistake elsewhere on the line is reported by Process, after the text is asked for.
    m_parser.parse(arguments);
    // addHelpOption returns one option for help, so the help-all it also registers is looked up by
    // name.
    return m_parser.isSet(m_helpOption) || m_parser.isSet("help-all") ||
           m_parser.isSet(m_versionOption);
}

bool CGuiCommandLine::NamesAWindowSystem(const QStringList& arguments) {
    // One variable with a value is enough; a variable set to an empty string counts as absent.
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
        if (!qEnvironmentVariableIsEmpty(name)) {
            return true;
        }
    }
    return arguments.contains("-platform") || arguments.contains("--platform");
}

std::optional<GuiOptions> CGuiCommandLine::Process(const QStringList& arguments) {
    m_parser.process(arguments);
    const QStringList files = m_parser.positionalArguments();
    if (files.size() > 1) {
        std::fprintf(stderr, "velkor-gui: one FILE at most, not %lld (%s)\n",
                     static_cast<long long>(files.size()), qPrintable(files.join(", ")));
        return std::nullopt;
    }
    GuiOptions options;
    // A repeated --port yields one value per use, so none overrides another.
    for (const QString& path : m_parser.values(m_portOption)) {
        options.ports.push_back(path.toStdString());
    }
    if (!files.isEmpty()) {
        // A relative name is resolved against the current directory now: fw.hex in /tmp becomes
        // /tmp/fw.hex.
        options.hexFile = QFileInfo(files.first()).absoluteFilePath().toStdString();
    }
    return options;
}
