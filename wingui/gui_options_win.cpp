/*
 * Turns the command line into either the options for the window or a text with an exit code, and
 * delivers that text. The arguments are split by the system, then read in one pass from left to
 * right, and the first help, version or mistake ends the pass. Reading shows nothing itself: it
 * returns a value, so the caller decides whether to open the window or pass the text on for
 * display. No state is kept between the calls.
 */
#include "wingui/gui_options_win.h"

#include <windows.h>
// windows.h first: shellapi.h needs its types.
#include <shellapi.h>

#include "channels/win/com_ports.h"
#include "wingui/wide_text.h"

namespace {

const char* const USAGE =
    "Usage: velkor-gui [--port COMn]... [FILE]\n"
    "The QZ417 Firmware Manager window.\n"
    "\n"
    "  FILE          the Intel HEX file to load at start\n"
    "  --port COMn   the COM port to select at start (listed even when Windows does not list it)\n"
    "  --help        this text\n"
    "  --version     the version\n";

// Builds a fresh result, so ports or a file read before the mistake are dropped. The nonzero code
// also makes wWinMain show the text as an error.
WinGuiCommandLine Mistake(const std::string& text) {
    WinGuiCommandLine line;
    line.action = WinGuiCommandLine::Action::Answer;
    line.answer = "velkor-gui: " + text + "\n" + USAGE;
    line.exitCode = 1;
    return line;
}

std::string FullPath(const std::wstring& path) {
    // With no buffer the call returns the size including the closing null, while the second call
    // returns the length without it. For C:\a.hex that is 9, then 8, so the resize cuts the null
    // off.
    const DWORD length = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    if (length == 0) {
        return Narrow(path);
    }
    std::wstring full(length, L'\0');
    const DWORD written = GetFullPathNameW(path.c_str(), length, full.data(), nullptr);
    full.resize(written);
    return Narrow(full);
}

}  // namespace

WinGuiCommandLine ReadWinGuiCommandLine(const std::vector<std::wstring>& arguments) {
    WinGuiCommandLine line;
    bool onlyFiles = false;
    for (size_t i = 1; i < arguments.size(); ++i) {
        const std::string argument = Narrow(arguments[i]);
        if (!onlyFiles && argument == "--") {
            onlyFiles = true;
        } else if (!onlyFiles && (argument == "--help" || argument == "-h" || argument == "/?")) {
            line.action = WinGuiCommandLine::Action::Answer;
            line.answer = USAGE;
            return line;
        } else if (!onlyFiles && argument == "--version") {
            line.action = WinGuiCommandLine::Action::Answer;
            line.answer = "velkor-gui " VELKOR_VERSION "\n";
            return line;
        } else if (!onlyFiles && (argument == "--port" || argument.rfind("--port=", 0) == 0)) {
            std::string name;
            if (argument == "--port") {
                // The next argument is taken as the value whatever it looks like: "--port --help"
                // is refused as a bad port name.
                if (++i == arguments.size()) {
                    return Mistake("--port needs a COM port, for example --port COM5");
                }
                name = Narrow(arguments[i]);
            } else {
                // Skips the 7 characters of "--port=".
                name = argument.substr(7);
            }
            const uint32_t number = ComPortNumber(name);
            if (number == 0) {
                return Mistake("--port " + name + ": not a COM port (COM1, COM2, ...)");
            }
            line.options.ports.push_back(number);
        } else if (!onlyFiles && argument.size() > 1 && argument[0] == '-') {
            // A lone "-" does not come here and counts as FILE, as does anything after "--".
            return Mistake("unknown option " + argument);
        } else if (!line.options.hexFile.empty()) {
            return Mistake("one FILE at most");
        } else {
            line.options.hexFile = FullPath(arguments[i]);
        }
    }
    return line;
}

std::vector<std::wstring> ProgramArguments() {
    int count = 0;
    LPWSTR* list = CommandLineToArgvW(GetCommandLineW(), &count);
    std::vector<std::wstring> arguments;
    // If the split fails the list stays empty, and the reader then returns its defaults: the
    // window opens without options.
    for (int i = 0; list != nullptr && i < count; ++i) {
        arguments.emplace_back(list[i]);
    }
    LocalFree(list);
    return arguments;
}

void ShowAnswer(const std::string& text, bool isMistake) {
    // A window program has no console of its own: it writes to the one it was started from, or
    // to where its output was sent.
    HANDLE output = GetStdHandle(isMistake ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE);
    if (output == nullptr || output == INVALID_HANDLE_VALUE) {
        if (AttachConsole(ATTACH_PARENT_PROCESS)) {
            // The handle is fetched again because attaching to a console can set the standard
            // handles.
            output = GetStdHandle(isMistake ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE);
        }
    }
    DWORD written = 0;
    if (output != nullptr && output != INVALID_HANDLE_VALUE &&
        WriteFile(output, text.data(), static_cast<DWORD>(text.size()), &written, nullptr)) {
        return;
    }
    // Reached when there is no usable output or the write failed, so the answer is still seen.
    MessageBoxW(nullptr, Widen(text).c_str(), L"velkor-gui",
                MB_OK | (isMistake ? MB_ICONERROR : MB_ICONINFORMATION));
}
