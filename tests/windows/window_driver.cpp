// velkor_window_driver.exe: drives velkor-gui.exe as a technician would, for the window table
// under Wine. It starts the window, finds it by its caption and its controls by id, presses
// buttons with BM_CLICK, answers message boxes, and prints what the window shows.
//
//   velkor_window_driver GUI_EXE [GUI_ARGUMENT]... -- STEP...
//
// Steps (each waits, within a bounded time, for what it needs):
//   click=ID          press the button ID once it is enabled
//   log=TEXT          wait until the console log holds TEXT
//   bar-full          wait until the progress bar stands at its range (it follows a 300 ms timer)
//   box=ANSWER        wait for a message box over the window, print it, answer ok|yes|no
//   file=PATH         wait for the file dialog, type PATH, press Open
//   esc               post the Esc key to the window
//   about-menu        open the About box from the system menu (Alt+Space, the last item)
//   f1                press F1 with the window in front
//   about             wait for the About box, print its caption, press OK
//   show              print the log, the progress bar, the status line and the controls
//   exit              wait for the window's process to end, print its exit code
//   port=COMn         print whether COMn opens (after the window has gone)
//   snap=PATH         save the window as it shows on the screen, a 24-bit BMP at PATH
// A dialog control that never comes, or a wait that ends, makes the exit code 1.
#include <windows.h>
// windows.h first: commctrl.h needs its types.
#include <commctrl.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr const wchar_t* MAIN_CAPTION = L"QZ417 Firmware Manager V1.0";
constexpr int IDC_LOG_VIEW = 1006;
constexpr int IDC_PROGRESS_BAR = 1005;
constexpr int IDC_STATUS_LINE = 1030;
constexpr int IDC_FILE_PATH = 1027;
constexpr int IDC_PORT_LIST = 1007;
constexpr int CONTROLS[] = {1000, 1012, 1016, 1007, 1008, 1022};
constexpr int FILE_NAME_COMBO = 0x47C;
constexpr int MESSAGE_TEXT = 0xFFFF;
constexpr auto WAIT_LIMIT = std::chrono::seconds(60);
constexpr auto POLL = std::chrono::milliseconds(50);

PROCESS_INFORMATION g_gui = {};
HWND g_main = nullptr;

std::string Narrow(const std::wstring& text) {
    if (text.empty()) {
        return {};
    }
    const int length = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                           nullptr, 0, nullptr, nullptr);
    std::string narrow(static_cast<size_t>(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), narrow.data(),
                        length, nullptr, nullptr);
    return narrow;
}

std::wstring Widen(const std::string& text) {
    const int length =
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(),
                        length);
    return wide;
}

// The text of a window in another process (WM_GETTEXT is carried across processes).
std::wstring Text(HWND window) {
    const auto length = SendMessageW(window, WM_GETTEXTLENGTH, 0, 0);
    std::wstring text(static_cast<size_t>(length) + 1, L'\0');
    const auto copied = SendMessageW(window, WM_GETTEXT, static_cast<WPARAM>(text.size()),
                                     reinterpret_cast<LPARAM>(text.data()));
    text.resize(static_cast<size_t>(copied));
    return text;
}

void Say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

void Show();

// Says what did not come and what the window showed then, and ends the window and the driver.
[[noreturn]] void Fail(const std::string& why) {
    Say("driver-error: " + why);
    if (g_main != nullptr && IsWindow(g_main)) {
        Show();
    }
    if (g_gui.hProcess != nullptr) {
        TerminateProcess(g_gui.hProcess, 99);
    }
    std::exit(1);
}

// Polls `ready` until it holds or the wait limit ends.
template <typename Ready>
void WaitFor(const std::string& what, Ready ready) {
    const auto deadline = std::chrono::steady_clock::now() + WAIT_LIMIT;
    while (!ready()) {
        if (std::chrono::steady_clock::now() > deadline) {
            Fail("no " + what);
        }
        std::this_thread::sleep_for(POLL);
    }
}

struct Search {
    DWORD process = 0;
    HWND owner = nullptr;
    const wchar_t* caption = nullptr;
    bool needsFileName = false;
    HWND found = nullptr;
};

// A dialog window (#32770) of the window's process: the main one by its caption, the boxes and
// the file dialog by their owner.
HWND FindDialog(Search search) {
    EnumWindows(
        [](HWND window, LPARAM data) -> BOOL {
            auto* s = reinterpret_cast<Search*>(data);
            wchar_t className[64] = {};
            GetClassNameW(window, className, 64);
            DWORD process = 0;
            GetWindowThreadProcessId(window, &process);
            if (lstrcmpW(className, L"#32770") != 0 || process != s->process ||
                !IsWindowVisible(window)) {
                return TRUE;
            }
            if (s->owner != nullptr && GetWindow(window, GW_OWNER) != s->owner) {
                return TRUE;
            }
            if (s->caption != nullptr && Text(window) != s->caption) {
                return TRUE;
            }
            if (s->needsFileName && GetDlgItem(window, FILE_NAME_COMBO) == nullptr) {
                return TRUE;
            }
            s->found = window;
            return FALSE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.found;
}

HWND WaitForOwned(const std::string& what, bool fileDialog = false) {
    HWND found = nullptr;
    WaitFor(what, [&] {
        Search search;
        search.process = g_gui.dwProcessId;
        search.owner = g_main;
        search.needsFileName = fileDialog;
        found = FindDialog(search);
        return found != nullptr;
    });
    return found;
}

void Click(HWND button) {
    // Posted: a click that opens a modal box leaves the driver free.
    PostMessageW(button, BM_CLICK, 0, 0);
}

void Key(WORD key, bool alt = false) {
    std::vector<INPUT> inputs;
    auto add = [&inputs](WORD code, bool up) {
        INPUT input = {};
        input.type = INPUT_KEYBOARD;
        input.ki.wVk = code;
        input.ki.dwFlags = up ? KEYEVENTF_KEYUP : 0;
        inputs.push_back(input);
    };
    if (alt) {
        add(VK_MENU, false);
    }
    add(key, false);
    add(key, true);
    if (alt) {
        add(VK_MENU, true);
    }
    SendInput(static_cast<UINT>(inputs.size()), inputs.data(), sizeof(INPUT));
}

void BringToFront() {
    SetForegroundWindow(g_main);
    WaitFor("window in front", [] { return GetForegroundWindow() == g_main; });
}

void Show() {
    const std::wstring log = Text(GetDlgItem(g_main, IDC_LOG_VIEW));
    size_t start = 0;
    while (start < log.size()) {
        size_t end = log.find(L"\r\n", start);
        if (end == std::wstring::npos) {
            end = log.size();
        }
        Say("log: " + Narrow(log.substr(start, end - start)));
        start = end + 2;
    }
    HWND bar = GetDlgItem(g_main, IDC_PROGRESS_BAR);
    const auto position = SendMessageW(bar, PBM_GETPOS, 0, 0);
    const auto upper = SendMessageW(bar, PBM_GETRANGE, FALSE, 0);
    Say("progress: " + std::to_string(position) + " " + std::to_string(upper));
    Say("status: " + Narrow(Text(GetDlgItem(g_main, IDC_STATUS_LINE))));
    Say("path: " + Narrow(Text(GetDlgItem(g_main, IDC_FILE_PATH))));
    Say("port: " + Narrow(Text(GetDlgItem(g_main, IDC_PORT_LIST))));
    std::string enabled = "enabled:";
    for (int id : CONTROLS) {
        enabled += " " + std::to_string(id) + "=" +
                   (IsWindowEnabled(GetDlgItem(g_main, id)) ? "on" : "off");
    }
    Say(enabled);
    Say("connect: " + Narrow(Text(GetDlgItem(g_main, 1012))));
}

// A box's text on one line: each run of line breaks becomes one space.
std::string OneLine(const std::wstring& text) {
    std::string line;
    for (char c : Narrow(text)) {
        if (c == '\r' || c == '\n') {
            if (!line.empty() && line.back() != ' ') {
                line += ' ';
            }
        } else {
            line += c;
        }
    }
    return line;
}

void AnswerBox(const std::string& answer) {
    HWND box = WaitForOwned("message box");
    // A box may be shown before its buttons are.
    const int id = answer == "yes" ? IDYES : answer == "no" ? IDNO : IDOK;
    WaitFor("box button", [&] { return GetDlgItem(box, id) != nullptr; });
    Say("box: " + Narrow(Text(box)) + ": " + OneLine(Text(GetDlgItem(box, MESSAGE_TEXT))));
    Click(GetDlgItem(box, id));
    WaitFor("box closed", [&] { return !IsWindow(box); });
}

void TypeFileName(const std::string& path) {
    HWND dialog = WaitForOwned("file dialog", true);
    HWND combo = GetDlgItem(dialog, FILE_NAME_COMBO);
    WaitFor("Open button", [&] { return GetDlgItem(dialog, IDOK) != nullptr; });
    // The edit inside the combo box, at whatever depth the system nests it.
    HWND edit = nullptr;
    EnumChildWindows(
        combo,
        [](HWND child, LPARAM found) -> BOOL {
            wchar_t className[16] = {};
            GetClassNameW(child, className, 16);
            if (lstrcmpiW(className, L"Edit") != 0) {
                return TRUE;
            }
            *reinterpret_cast<HWND*>(found) = child;
            return FALSE;
        },
        reinterpret_cast<LPARAM>(&edit));
    SendMessageW(edit != nullptr ? edit : combo, WM_SETTEXT, 0,
                 reinterpret_cast<LPARAM>(Widen(path).c_str()));
    Click(GetDlgItem(dialog, IDOK));
    WaitFor("file dialog closed", [&] { return !IsWindow(dialog); });
}

// The window as the screen shows it, frame and all, as a 24-bit bitmap file.
void Snap(const std::string& path) {
    BringToFront();
    // Whatever the last notice changed is drawn before the picture is taken.
    RedrawWindow(g_main, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW | RDW_ALLCHILDREN);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    RECT area = {};
    GetWindowRect(g_main, &area);
    const int width = area.right - area.left;
    const int height = area.bottom - area.top;
    HDC screen = GetDC(nullptr);
    HDC memory = CreateCompatibleDC(screen);
    HBITMAP picture = CreateCompatibleBitmap(screen, width, height);
    HGDIOBJ previous = SelectObject(memory, picture);
    BitBlt(memory, 0, 0, width, height, screen, area.left, area.top, SRCCOPY);
    SelectObject(memory, previous);

    BITMAPINFOHEADER info = {};
    info.biSize = sizeof(info);
    info.biWidth = width;
    info.biHeight = height;
    info.biPlanes = 1;
    info.biBitCount = 24;
    info.biCompression = BI_RGB;
    const DWORD stride = (static_cast<DWORD>(width) * 3 + 3) & ~3u;
    std::vector<char> bits(stride * static_cast<DWORD>(height));
    GetDIBits(memory, picture, 0, static_cast<UINT>(height), bits.data(),
              reinterpret_cast<BITMAPINFO*>(&info), DIB_RGB_COLORS);
    BITMAPFILEHEADER header = {};
    header.bfType = 0x4D42;  // "BM"
    header.bfOffBits = sizeof(header) + sizeof(info);
    header.bfSize = header.bfOffBits + static_cast<DWORD>(bits.size());
    std::FILE* file = _wfopen(Widen(path).c_str(), L"wb");
    if (file == nullptr) {
        Fail("cannot write " + path);
    }
    std::fwrite(&header, sizeof(header), 1, file);
    std::fwrite(&info, sizeof(info), 1, file);
    std::fwrite(bits.data(), 1, bits.size(), file);
    std::fclose(file);
    DeleteObject(picture);
    DeleteDC(memory);
    ReleaseDC(nullptr, screen);
    Say("snap: " + path);
}

void Step(const std::string& step) {
    const size_t equals = step.find('=');
    const std::string name = step.substr(0, equals);
    const std::string value = equals == std::string::npos ? "" : step.substr(equals + 1);
    if (name == "click") {
        HWND button = GetDlgItem(g_main, std::stoi(value));
        WaitFor("enabled " + value, [&] { return button != nullptr && IsWindowEnabled(button); });
        Click(button);
    } else if (name == "log") {
        const std::wstring wanted = Widen(value);
        WaitFor("log line " + value, [&] {
            return Text(GetDlgItem(g_main, IDC_LOG_VIEW)).find(wanted) != std::wstring::npos;
        });
    } else if (name == "bar-full") {
        HWND bar = GetDlgItem(g_main, IDC_PROGRESS_BAR);
        WaitFor("full progress bar", [&] {
            const auto upper = SendMessageW(bar, PBM_GETRANGE, FALSE, 0);
            return upper > 0 && SendMessageW(bar, PBM_GETPOS, 0, 0) == upper;
        });
    } else if (name == "box") {
        AnswerBox(value);
    } else if (name == "file") {
        TypeFileName(value);
    } else if (name == "esc") {
        PostMessageW(g_main, WM_KEYDOWN, VK_ESCAPE, 0);
        PostMessageW(g_main, WM_KEYUP, VK_ESCAPE, 0);
    } else if (name == "about-menu") {
        BringToFront();
        Key(VK_SPACE, true);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        Key(VK_UP);
        Key(VK_RETURN);
    } else if (name == "f1") {
        BringToFront();
        Key(VK_F1);
    } else if (name == "about") {
        HWND about = WaitForOwned("About box");
        Say("about: " + Narrow(Text(about)));
        Click(GetDlgItem(about, IDOK));
        WaitFor("About box closed", [&] { return !IsWindow(about); });
    } else if (name == "snap") {
        Snap(value);
    } else if (name == "show") {
        Show();
    } else if (name == "exit") {
        if (WaitForSingleObject(g_gui.hProcess, 60000) != WAIT_OBJECT_0) {
            Fail("exit of the window");
        }
        DWORD code = 0;
        GetExitCodeProcess(g_gui.hProcess, &code);
        Say("exit: " + std::to_string(code));
    } else if (name == "port") {
        const std::wstring device = L"\\\\.\\" + Widen(value);
        HANDLE port = CreateFileW(device.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                  OPEN_EXISTING, 0, nullptr);
        Say(std::string("port-free: ") + (port != INVALID_HANDLE_VALUE ? "yes" : "no"));
        if (port != INVALID_HANDLE_VALUE) {
            CloseHandle(port);
        }
    } else {
        Fail("unknown step " + step);
    }
}

std::wstring Quoted(const std::wstring& argument) {
    return L"\"" + argument + L"\"";
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: velkor_window_driver GUI_EXE [ARGUMENT]... -- STEP...\n");
        return 2;
    }
    std::wstring commandLine = Quoted(argv[1]);
    int i = 2;
    for (; i < argc && std::wstring(argv[i]) != L"--"; ++i) {
        commandLine += L" " + Quoted(argv[i]);
    }
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    if (!CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &g_gui)) {
        Fail("velkor-gui.exe did not start");
    }
    WaitFor("main window", [] {
        Search search;
        search.process = g_gui.dwProcessId;
        search.caption = MAIN_CAPTION;
        g_main = FindDialog(search);
        return g_main != nullptr;
    });
    Say("caption: " + Narrow(Text(g_main)));
    for (++i; i < argc; ++i) {
        Step(Narrow(argv[i]));
    }
    if (WaitForSingleObject(g_gui.hProcess, 0) == WAIT_TIMEOUT) {
        // Left open by the steps: closed without asking anything of the table.
        TerminateProcess(g_gui.hProcess, 99);
    }
    return 0;
}
