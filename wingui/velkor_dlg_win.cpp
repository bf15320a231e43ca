#include "wingui/velkor_dlg_win.h"

#include <commctrl.h>
#include <commdlg.h>
#include <dbt.h>
#include <shellapi.h>

#include <algorithm>
#include <utility>

#include "channels/serial_channel.h"
#include "channels/win/com_ports.h"
#include "controller/result_tone.h"
#include "link/channel_target.h"
#include "wingui/resource.h"
#include "wingui/wide_text.h"

namespace {

// The worker's wake-up: its notices wait in CWindowNotify's queue.
constexpr UINT WM_APP_NOTICE = WM_APP + 1;
// Loads the command line's file once the window shows (its boxes then have a window over which
// to appear).
constexpr UINT WM_APP_LOAD_FILE = WM_APP + 2;
constexpr UINT_PTR IDT_PROGRESS = 2;

// The device interfaces whose removal the window hears of: COM ports and HID devices.
constexpr GUID GUID_DEVINTERFACE_COMPORT_ = {
    0x86e0d1e0, 0x8089, 0x11d0, {0x9c, 0xe4, 0x08, 0x00, 0x3e, 0x30, 0x1f, 0x73}};

UINT BoxIcon(MessageIcon icon) {
    switch (icon) {
        case MessageIcon::Error:
            return MB_ICONERROR;
        case MessageIcon::Question:
            return MB_ICONQUESTION;
        case MessageIcon::Warning:
            return MB_ICONWARNING;
        case MessageIcon::Information:
            return MB_ICONINFORMATION;
        case MessageIcon::None:
            break;
    }
    return 0;
}

// A box with an OK button over `owner`; an empty caption takes the program's name.
void ShowModalMessage(HWND owner, const std::string& text, const std::string& boxCaption,
                      MessageIcon icon) {
    const std::string caption = boxCaption.empty() ? "velkor-gui" : boxCaption;
    MessageBoxW(owner, Widen(text).c_str(), Widen(caption).c_str(), MB_OK | BoxIcon(icon));
}

// How a tone is drawn here: the status line's colour and the progress bar's state.
COLORREF ToneColor(Tone tone) {
    switch (tone) {
        case Tone::Good:
            return RGB(0x2e, 0x7d, 0x32);
        case Tone::Attention:
            return RGB(0xb2, 0x6a, 0x00);
        case Tone::Failed:
            return RGB(0xc6, 0x28, 0x28);
        case Tone::None:
            break;
    }
    return GetSysColor(COLOR_WINDOWTEXT);
}

int ToneBarState(Tone tone) {
    switch (tone) {
        case Tone::Attention:
            return PBST_PAUSED;
        case Tone::Failed:
            return PBST_ERROR;
        case Tone::Good:
        case Tone::None:
            break;
    }
    return PBST_NORMAL;
}

bool IsHexFileName(const std::wstring& path) {
    const size_t dot = path.find_last_of(L'.');
    return dot != std::wstring::npos && lstrcmpiW(path.c_str() + dot, L".hex") == 0;
}

}  // namespace

CWinVelkorDlg::CWinVelkorDlg(WinGuiOptions options)
    : m_options(std::move(options)), m_notify(WM_APP_NOTICE), m_controller(*this, m_notify) {}

CWinVelkorDlg::~CWinVelkorDlg() {
    // No notice may be posted to a window that is gone: the link stops first.
    m_controller.Abort(Outcome::Interrupted);
    m_notify.Attach(nullptr);
}

INT_PTR CWinVelkorDlg::Run(HINSTANCE instance) {
    m_instance = instance;
    return DialogBoxParamW(instance, MAKEINTRESOURCEW(IDD_MAIN), nullptr, DialogProc,
                           reinterpret_cast<LPARAM>(this));
}

INT_PTR CALLBACK CWinVelkorDlg::DialogProc(HWND window, UINT message, WPARAM wParam,
                                           LPARAM lParam) {
    if (message == WM_INITDIALOG) {
        auto* self = reinterpret_cast<CWinVelkorDlg*>(lParam);
        SetWindowLongPtrW(window, DWLP_USER, lParam);
        self->m_window = window;
    }
    auto* self = reinterpret_cast<CWinVelkorDlg*>(GetWindowLongPtrW(window, DWLP_USER));
    return self != nullptr ? self->OnMessage(message, wParam, lParam) : FALSE;
}

INT_PTR CWinVelkorDlg::OnMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_INITDIALOG:
            return OnInitDialog();
        case WM_COMMAND:
            OnCommand(LOWORD(wParam), HIWORD(wParam));
            return TRUE;
        case WM_SYSCOMMAND:
            return OnSysCommand(wParam);
        case WM_HELP:
            ShowAbout();
            return TRUE;
        case WM_TIMER:
            OnTimer(wParam);
            return TRUE;
        case WM_APP_NOTICE:
            OnAppNotice();
            return TRUE;
        case WM_APP_LOAD_FILE:
            OpenHexFile(m_options.hexFile);
            return TRUE;
        case WM_DROPFILES:
            OnDropFiles(reinterpret_cast<HDROP>(wParam));
            return TRUE;
        case WM_CTLCOLORSTATIC:
            return OnCtlColorStatic(reinterpret_cast<HDC>(wParam), reinterpret_cast<HWND>(lParam));
        case WM_DEVICECHANGE:
            OnDeviceChange(wParam, lParam);
            SetWindowLongPtrW(m_window, DWLP_MSGRESULT, TRUE);
            return TRUE;
        case WM_DESTROY:
            if (m_deviceNotice != nullptr) {
                UnregisterDeviceNotification(m_deviceNotice);
                m_deviceNotice = nullptr;
            }
            m_notify.Attach(nullptr);
            return FALSE;
        default:
            return FALSE;
    }
}

BOOL CWinVelkorDlg::OnInitDialog() {
    m_notify.Attach(m_window);
    AddAboutToSystemMenu();
    SetIcons();
    // The path box and the status line may show only a part of their text: the tooltip shows it
    // whole.
    m_tooltip = CreateWindowExW(
        0, TOOLTIPS_CLASSW, nullptr, WS_POPUP | TTS_ALWAYSTIP | TTS_NOPREFIX, CW_USEDEFAULT,
        CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, m_window, nullptr, m_instance, nullptr);
    for (int id : {IDC_FILE_PATH, IDC_STATUS_LINE}) {
        TTTOOLINFOW tool = {};
        tool.cbSize = sizeof(tool);
        tool.uFlags = TTF_IDISHWND | TTF_SUBCLASS;
        tool.hwnd = m_window;
        tool.uId = reinterpret_cast<UINT_PTR>(Item(id));
        tool.lpszText = const_cast<wchar_t*>(L"");
        SendMessageW(m_tooltip, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&tool));
    }
    // The log holds every line of a long session, not only the control's default 32K.
    SendMessageW(Item(IDC_LOG_VIEW), EM_SETLIMITTEXT, 0, 0);
    CheckDlgButton(m_window, IDC_SERIAL_ENABLE, BST_CHECKED);
    FillLists();
    m_controller.InitControls();
    RegisterDeviceNotices();
    DragAcceptFiles(m_window, TRUE);
    if (!m_options.hexFile.empty()) {
        PostMessageW(m_window, WM_APP_LOAD_FILE, 0, 0);
    }
    // The system puts the focus on the first control that takes it: Load Hex File.
    return TRUE;
}

void CWinVelkorDlg::AddAboutToSystemMenu() {
    HMENU menu = GetSystemMenu(m_window, FALSE);
    wchar_t text[64] = {};
    if (menu != nullptr && LoadStringW(m_instance, IDS_ABOUT_MENU, text, 64) > 0) {
        AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
        AppendMenuW(menu, MF_STRING, IDM_ABOUT, text);
    }
}

void CWinVelkorDlg::SetIcons() {
    m_bigIcon = static_cast<HICON>(LoadImageW(m_instance, MAKEINTRESOURCEW(IDI_MAIN), IMAGE_ICON,
                                              GetSystemMetrics(SM_CXICON),
                                              GetSystemMetrics(SM_CYICON), LR_DEFAULTCOLOR));
    m_smallIcon = static_cast<HICON>(LoadImageW(m_instance, MAKEINTRESOURCEW(IDI_MAIN), IMAGE_ICON,
                                                GetSystemMetrics(SM_CXSMICON),
                                                GetSystemMetrics(SM_CYSMICON), LR_DEFAULTCOLOR));
    SendMessageW(m_window, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(m_bigIcon));
    SendMessageW(m_window, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(m_smallIcon));
}

void CWinVelkorDlg::FillLists() {
    for (const ComPort& port : ListComPorts()) {
        // "USB Serial Device (COM5)" where the system names the port, else "COM5".
        const std::string name = "COM" + std::to_string(port.number);
        std::string text = port.description.empty() ? name : port.description;
        if (text.find(name) == std::string::npos) {
            text += " (" + name + ")";
        }
        m_ports.push_back({port.number, Widen(text)});
    }
    // A port named on the command line is offered even when the system does not list it.
    for (uint32_t number : m_options.ports) {
        if (std::none_of(m_ports.begin(), m_ports.end(),
                         [number](const PortEntry& entry) { return entry.number == number; })) {
            m_ports.push_back({number, Widen("COM" + std::to_string(number))});
        }
    }
    std::sort(m_ports.begin(), m_ports.end(),
              [](const PortEntry& a, const PortEntry& b) { return a.number < b.number; });
    HWND portList = Item(IDC_PORT_LIST);
    int selected = m_ports.empty() ? -1 : 0;
    for (size_t i = 0; i < m_ports.size(); ++i) {
        SendMessageW(portList, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(m_ports[i].text.c_str()));
        if (!m_options.ports.empty() && m_ports[i].number == m_options.ports.front()) {
            selected = static_cast<int>(i);
        }
    }
    SendMessageW(portList, CB_SETCURSEL, static_cast<WPARAM>(selected), 0);
    // The drop-down list is wide enough for the system's names of the ports.
    SendMessageW(portList, CB_SETDROPPEDWIDTH, 240, 0);

    // The list index is the serial channel's baud index.
    HWND baudList = Item(IDC_BAUD_LIST);
    for (uint32_t index = 0; index < CSerialChannel::BAUD_COUNT; ++index) {
        SendMessageW(
            baudList, CB_ADDSTRING, 0,
            reinterpret_cast<LPARAM>(std::to_wstring(CSerialChannel::BaudRate(index)).c_str()));
    }
    SendMessageW(baudList, CB_SETCURSEL, DEFAULT_BAUD_INDEX, 0);
}

void CWinVelkorDlg::RegisterDeviceNotices() {
    DEV_BROADCAST_DEVICEINTERFACE_W filter = {};
    filter.dbcc_size = sizeof(filter);
    filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    filter.dbcc_classguid = GUID_DEVINTERFACE_COMPORT_;
    // Every interface class: the COM ports and the HID devices the channels open.
    m_deviceNotice = RegisterDeviceNotificationW(
        m_window, &filter, DEVICE_NOTIFY_WINDOW_HANDLE | DEVICE_NOTIFY_ALL_INTERFACE_CLASSES);
}

void CWinVelkorDlg::OnCommand(int id, int notification) {
    switch (id) {
        case IDC_CONNECT:
            OnBnClickedConnect();
            break;
        case IDC_LOAD_FILE:
            OnBnClickedLoadFile();
            break;
        case IDC_PROGRAM:
            OnBnClickedProgram();
            break;
        case IDC_SERIAL_ENABLE:
            // The serial channel is the window's only one: the box stays checked.
            CheckDlgButton(m_window, IDC_SERIAL_ENABLE, BST_CHECKED);
            break;
        case IDCANCEL:
            OnBnClickedCancel();
            break;
        case IDOK:
            OnOk();
            break;
        default:
            (void)notification;
            break;
    }
}

bool CWinVelkorDlg::OnSysCommand(WPARAM command) {
    if ((command & 0xFFF0) == IDM_ABOUT) {
        ShowAbout();
        return true;
    }
    return false;  // moving and closing as usual
}

void CWinVelkorDlg::OnTimer(UINT_PTR id) {
    if (id == IDT_PROGRESS) {
        m_controller.OnTimer();
    }
}

void CWinVelkorDlg::OnAppNotice() {
    m_notify.Drain(m_controller);
}

void CWinVelkorDlg::OnDropFiles(HDROP drop) {
    std::wstring path;
    if (DragQueryFileW(drop, 0xFFFFFFFF, nullptr, 0) == 1) {
        path.resize(DragQueryFileW(drop, 0, nullptr, 0) + 1);
        path.resize(DragQueryFileW(drop, 0, path.data(), static_cast<UINT>(path.size())));
    }
    DragFinish(drop);
    // One .hex file, while a file may be loaded.
    if (!path.empty() && IsHexFileName(path) && IsWindowEnabled(Item(IDC_LOAD_FILE))) {
        OpenHexFile(Narrow(path));
    }
}

INT_PTR CWinVelkorDlg::OnCtlColorStatic(HDC dc, HWND control) {
    if (control != Item(IDC_STATUS_LINE) || !m_statusColored) {
        return FALSE;
    }
    SetTextColor(dc, m_statusColor);
    SetBkMode(dc, TRANSPARENT);
    return reinterpret_cast<INT_PTR>(GetSysColorBrush(COLOR_BTNFACE));
}

void CWinVelkorDlg::OnDeviceChange(WPARAM event, LPARAM data) {
    const auto* header = reinterpret_cast<const DEV_BROADCAST_HDR*>(data);
    // Gone, or going: a query or a failed query leaves the device where it is.
    if (header == nullptr ||
        (event != DBT_DEVICEREMOVEPENDING && event != DBT_DEVICEREMOVECOMPLETE)) {
        return;
    }
    // A device interface (a HID device) by its path; a COM port by its name, as the channel
    // opens it.
    std::string path;
    if (header->dbch_devicetype == DBT_DEVTYP_DEVICEINTERFACE) {
        path = Narrow(reinterpret_cast<const DEV_BROADCAST_DEVICEINTERFACE_W*>(header)->dbcc_name);
    } else if (header->dbch_devicetype == DBT_DEVTYP_PORT) {
        const uint32_t number =
            ComPortNumber(Narrow(reinterpret_cast<const DEV_BROADCAST_PORT_W*>(header)->dbcp_name));
        if (number == 0) {
            return;
        }
        path = ComPortDevice(number);
    } else {
        return;
    }
    m_controller.OnDeviceRemoved(path);
}

void CWinVelkorDlg::OnBnClickedConnect() {
    if (m_controller.DeviceConnected()) {
        m_controller.Disconnect(true);
        return;
    }
    std::optional<ChannelTarget> target;
    const LRESULT selected = SendMessageW(Item(IDC_PORT_LIST), CB_GETCURSEL, 0, 0);
    if (selected >= 0 && static_cast<size_t>(selected) < m_ports.size()) {
        target.emplace();
        target->kind = CHANNEL_SERIAL;
        target->serialPath = ComPortDevice(m_ports[static_cast<size_t>(selected)].number);
        // The list index is the serial channel's baud index.
        target->baudIndex =
            static_cast<uint32_t>(SendMessageW(Item(IDC_BAUD_LIST), CB_GETCURSEL, 0, 0));
        ShowStatus(Tone::None, "");
    }
    m_controller.ConnectFromPortList(m_ports.size(), target);
}

void CWinVelkorDlg::OnBnClickedLoadFile() {
    const std::wstring path = ChooseHexFile();
    if (path.empty()) {
        m_controller.LoadCancelled();
    } else {
        OpenHexFile(Narrow(path));
    }
}

void CWinVelkorDlg::OnBnClickedProgram() {
    ShowStatus(Tone::None, "");
    m_controller.Program(true);
}

void CWinVelkorDlg::OnBnClickedCancel() {
    if (MayClose(true)) {
        EndDialog(m_window, IDCANCEL);
    }
}

void CWinVelkorDlg::OnOk() {
    // Enter on a control other than a button ends the dialog, as a dialog without a default
    // button does: at once while no link is open, else only after the operator confirmed.
    if (MayClose(false)) {
        EndDialog(m_window, IDOK);
    }
}

bool CWinVelkorDlg::MayClose(bool ask) {
    if (const std::optional<ExitQuestion> question = m_controller.ExitQuestionFor(ask)) {
        const std::string text =
            question->text + (question->detail.empty() ? "" : "\n\n" + question->detail);
        const UINT style =
            MB_YESNO | MB_ICONQUESTION | (question->defaultYes ? MB_DEFBUTTON1 : MB_DEFBUTTON2);
        if (MessageBoxW(m_window, Widen(text).c_str(), Widen(question->caption).c_str(), style) !=
            IDYES) {
            return false;
        }
    }
    // The worker is joined and the port released before the window goes; the log and the
    // status line say what the device was left doing.
    m_controller.Abort(Outcome::Interrupted);
    return true;
}

void CWinVelkorDlg::OpenHexFile(const std::string& path) {
    const FileVerdict verdict = m_controller.LoadHexFile(path);
    // The status line speaks of the file now loaded: a refused one names its line and reason.
    if (verdict.Usable()) {
        ShowStatus(Tone::None, "");
    } else {
        ShowStatus(Tone::Failed, verdict.Message());
    }
}

std::wstring CWinVelkorDlg::ChooseHexFile() {
    wchar_t file[MAX_PATH * 4] = {};
    OPENFILENAMEW dialog = {};
    dialog.lStructSize = sizeof(dialog);
    dialog.hwndOwner = m_window;
    dialog.lpstrFilter = L"Hex files (*.hex)\0*.hex\0All files (*.*)\0*.*\0";
    dialog.lpstrFile = file;
    dialog.nMaxFile = static_cast<DWORD>(std::size(file));
    dialog.Flags = OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST | OFN_HIDEREADONLY | OFN_EXPLORER;
    return GetOpenFileNameW(&dialog) ? std::wstring(file) : std::wstring();
}

void CWinVelkorDlg::ShowAbout() {
    DialogBoxParamW(
        m_instance, MAKEINTRESOURCEW(IDD_ABOUT), m_window,
        [](HWND about, UINT message, WPARAM wParam, LPARAM) -> INT_PTR {
            if (message == WM_INITDIALOG) {
                return TRUE;
            }
            if (message == WM_COMMAND && (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL)) {
                EndDialog(about, LOWORD(wParam));
                return TRUE;
            }
            return FALSE;
        },
        0);
}

void CWinVelkorDlg::ShowStatus(Tone tone, const std::string& text) {
    m_statusColor = ToneColor(tone);
    m_statusColored = tone != Tone::None;
    SetTextWithTip(IDC_STATUS_LINE, Widen(text));
    SendMessageW(Item(IDC_PROGRESS_BAR), PBM_SETSTATE, static_cast<WPARAM>(ToneBarState(tone)), 0);
}

void CWinVelkorDlg::SetTextWithTip(int control, const std::wstring& text) {
    SetDlgItemTextW(m_window, control, text.c_str());
    TTTOOLINFOW tool = {};
    tool.cbSize = sizeof(tool);
    tool.hwnd = m_window;
    tool.uId = reinterpret_cast<UINT_PTR>(Item(control));
    tool.lpszText = const_cast<wchar_t*>(text.c_str());
    SendMessageW(m_tooltip, TTM_UPDATETIPTEXTW, 0, reinterpret_cast<LPARAM>(&tool));
}

void CWinVelkorDlg::AppendLogLine(const std::string& line, LogLevel /*level*/) {
    HWND log = Item(IDC_LOG_VIEW);
    const int length = GetWindowTextLengthW(log);
    const std::wstring text = (length > 0 ? L"\r\n" : L"") + Widen(line);
    // The caret at the end, the last entry in view.
    SendMessageW(log, EM_SETSEL, static_cast<WPARAM>(length), length);
    SendMessageW(log, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(text.c_str()));
    SendMessageW(log, EM_SCROLLCARET, 0, 0);
}

void CWinVelkorDlg::ClearLog() {
    SetDlgItemTextW(m_window, IDC_LOG_VIEW, L"");
}

void CWinVelkorDlg::ShowControls(const ControlStates& states) {
    const std::pair<int, bool> switched[] = {{IDC_LOAD_FILE, states.loadFile},
                                             {IDC_CONNECT, states.connect},
                                             {IDC_PROGRAM, states.program},
                                             {IDC_PORT_LIST, states.portList},
                                             {IDC_BAUD_LIST, states.baudList}};
    for (const auto& [id, enabled] : switched) {
        // A control that goes off hands the focus to the log, where the run shows.
        if (!enabled && GetFocus() == Item(id)) {
            SendMessageW(m_window, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(Item(IDC_LOG_VIEW)),
                         TRUE);
        }
        EnableWindow(Item(id), enabled ? TRUE : FALSE);
    }
    SetDlgItemTextW(m_window, IDC_CONNECT, Widen(states.connectCaption).c_str());
}

void CWinVelkorDlg::SetFilePath(const std::string& path) {
    HWND box = Item(IDC_FILE_PATH);
    SetTextWithTip(IDC_FILE_PATH, Widen(path));
    // The whole path in the box, its end in view.
    const int length = GetWindowTextLengthW(box);
    SendMessageW(box, EM_SETSEL, static_cast<WPARAM>(length), length);
    SendMessageW(box, EM_SCROLLCARET, 0, 0);
}

void CWinVelkorDlg::ShowMessageBox(const std::string& text, const std::string& caption,
                                   MessageIcon icon) {
    ShowModalMessage(m_window, text, caption, icon);
}

void CWinVelkorDlg::ShowProgress(const ProgressInfo& progress) {
    HWND bar = Item(IDC_PROGRESS_BAR);
    if (progress.image) {
        // Programming: the bar in percent of the image's bytes, the words on the status line.
        SendMessageW(bar, PBM_SETRANGE32, 0, 100);
        SendMessageW(bar, PBM_SETPOS, progress.image->Percent(), 0);
        ShowStatus(Tone::None, progress.text);
        return;
    }
    // The bar takes the whole range (32 bits), also past 65535 lines.
    const auto upper = static_cast<LPARAM>(std::clamp<uint32_t>(progress.range, 1, INT32_MAX));
    SendMessageW(bar, PBM_SETRANGE32, 0, upper);
    SendMessageW(
        bar, PBM_SETPOS,
        progress.range == 0 ? 0 : std::min<WPARAM>(progress.position, static_cast<WPARAM>(upper)),
        0);
}

void CWinVelkorDlg::StartProgressTimer(uint32_t periodMs) {
    SetTimer(m_window, IDT_PROGRESS, periodMs, nullptr);
}

void CWinVelkorDlg::OnResult(const OperationResult& result) {
    ShowStatus(ToneOf(result), result.text);
}
