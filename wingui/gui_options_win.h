#pragma once

#include <cstdint>
#include <string>
#include <vector>

// What velkor-gui.exe was started with:  velkor-gui [--port COMn]... [FILE]
struct WinGuiOptions {
    std::vector<uint32_t> ports;  // --port COMn, in the order given; the first is selected
    std::string hexFile;          // FILE, as a full path (UTF-8): loaded at start ("" none)
};

// The reading of the command line: run the window, or answer with a text and an exit code.
struct WinGuiCommandLine {
    enum class Action { RunWindow, Answer };
    Action action = Action::RunWindow;
    WinGuiOptions options;
    std::string answer;  // --help, --version, or the mistake on the line
    int exitCode = 0;
};

// Reads `arguments` (the program's name first).
WinGuiCommandLine ReadWinGuiCommandLine(const std::vector<std::wstring>& arguments);
// The program's own arguments, as the system split them.
std::vector<std::wstring> ProgramArguments();
// Shows an answer: on the console the program was started from, if any, else in a box.
void ShowAnswer(const std::string& text, bool isMistake);
