// The command line's text on Windows. A console gets it as UTF-16 through WriteConsoleW, so that
// every character of the process's code page shows as itself whatever code page the console
// uses, and with escape sequences on, which the progress line redraws itself with. Files and
// pipes get the bytes as they are.

#include <io.h>
#include <windows.h>

#include <cerrno>

#include "cli/console.h"
#include "platform/win_text.h"

namespace {

bool IsConsole(HANDLE handle, DWORD& mode) {
    return handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode) != 0;
}

bool WriteConsoleText(HANDLE console, DWORD mode, const std::string& text) {
    if ((mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) == 0) {
        // Consoles before Windows 10 refuse; the line then shows the sequence's text.
        SetConsoleMode(console, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
    }
    const std::wstring wide = WideFromCodePage(text);
    size_t done = 0;
    while (done < wide.size()) {
        DWORD written = 0;
        if (!WriteConsoleW(console, wide.data() + done, static_cast<DWORD>(wide.size() - done),
                           &written, nullptr) ||
            written == 0) {
            return false;
        }
        done += written;
    }
    return true;
}

}  // namespace

bool WriteAll(int fd, const std::string& text) {
    DWORD mode = 0;
    const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    if (IsConsole(handle, mode)) {
        return WriteConsoleText(handle, mode, text);
    }
    size_t done = 0;
    while (done < text.size()) {
        const int written =
            _write(fd, text.data() + done, static_cast<unsigned>(text.size() - done));
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        done += static_cast<size_t>(written);
    }
    return true;
}

size_t TerminalColumns(int fd) {
    CONSOLE_SCREEN_BUFFER_INFO screen{};
    const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    if (handle == INVALID_HANDLE_VALUE || !GetConsoleScreenBufferInfo(handle, &screen)) {
        return 0;
    }
    return static_cast<size_t>(screen.srWindow.Right - screen.srWindow.Left + 1);
}
