#pragma once

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QStringList>
#include <optional>
#include <string>
#include <vector>

// What velkor-gui was started with:  velkor-gui [--port PATH]... [FILE]
struct GuiOptions {
    std::vector<std::string> ports;  // --port PATH, in the order given; the first is selected
    std::string hexFile;             // FILE, as an absolute path: loaded at start ("" none)
};

// The command line of velkor-gui. It is read before the window system is touched, so that
// --help and --version answer on a machine without a display.
class CGuiCommandLine {
  public:
    CGuiCommandLine();

    // True when `arguments` (argv[0] first) ask for text only (--help, --help-all, --version).
    // The caller then answers with Process under a console application object, which needs no
    // display.
    bool AsksForTextOnly(const QStringList& arguments);
    // Reads `arguments`. --help and --version print their text and end the process with 0, an
    // unknown option prints the mistake and ends it with 1 (the parser's own behaviour); more
    // than one FILE prints the mistake and gives nothing. Needs an application object.
    std::optional<GuiOptions> Process(const QStringList& arguments);
    // False when nothing names a window system to show the window on: no DISPLAY, no
    // WAYLAND_DISPLAY, no QT_QPA_PLATFORM and no -platform option (a shell over ssh without X).
    // Qt would abort the process there.
    static bool NamesAWindowSystem(const QStringList& arguments);

  private:
    QCommandLineParser m_parser;
    QCommandLineOption m_helpOption;
    QCommandLineOption m_versionOption;
    QCommandLineOption m_portOption;
};
