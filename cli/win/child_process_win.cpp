// A parallel run's children on Windows: this program again through CreateProcessW, sharing the
// console and the standard handles. The report comes back on an anonymous pipe, and an interrupt
// is passed on by an event; the child learns both handles from its command line
// ("--report-pipe PIPE:EVENT") and inherits exactly these and its standard handles.

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <csignal>
#include <cstdlib>

#include "cli/child_process.h"
#include "cli/interrupt.h"
#include "platform/win_error.h"
#include "platform/win_text.h"

namespace {

// The pipe holds a whole report of a device, so that the child rarely waits for the parent.
constexpr DWORD PIPE_BUFFER = 64 * 1024;

// `argument` as the C runtime's parser of the child reads it back: quoted when it holds a blank
// or a quote, a quote escaped by a backslash, and the backslashes before a quote doubled.
std::wstring Quoted(const std::wstring& argument) {
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        return argument;
    }
    std::wstring quoted = L"\"";
    size_t backslashes = 0;
    for (const wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        quoted.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
        backslashes = 0;
        quoted.push_back(c);
    }
    quoted.append(2 * backslashes, L'\\');
    quoted.push_back(L'"');
    return quoted;
}

std::string HandleText(HANDLE handle) {
    return std::to_string(reinterpret_cast<uintptr_t>(handle));
}

HANDLE HandleOf(const std::string& text) {
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text.c_str(), &end, 10);
    return text.empty() || *end != '\0' || value == 0 ? nullptr : reinterpret_cast<HANDLE>(value);
}

// An inheritable copy of standard handle `which`; nullptr when the process has none.
HANDLE InheritableStdHandle(DWORD which) {
    const HANDLE handle = GetStdHandle(which);
    HANDLE copy = nullptr;
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE ||
        !DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &copy, 0, TRUE,
                         DUPLICATE_SAME_ACCESS)) {
        return nullptr;
    }
    return copy;
}

void CloseAll(std::initializer_list<HANDLE> handles) {
    for (const HANDLE handle : handles) {
        if (handle != nullptr) {
            CloseHandle(handle);
        }
    }
}

void CALLBACK OnParentInterrupt(void* /*context*/, BOOLEAN /*timedOut*/) {
    RequestInterrupt(SIGINT);
}

}  // namespace

CChildProcess::~CChildProcess() {
    if (m_hProcess != nullptr) {
        if (!Ended()) {
            Interrupt(SIGTERM);
            WaitForSingleObject(m_hProcess, INFINITE);
        }
        CloseHandle(m_hProcess);
    }
    CloseAll({m_hPipe, m_hInterrupt});
}

bool CChildProcess::Start(const std::string& program, std::vector<std::string> arguments, Kind kind,
                          std::string& error) {
    if (kind != Kind::Report) {
        error = "a station's units run on Linux only";
        return false;
    }
    std::wstring path;
    if (program.empty()) {
        wchar_t self[MAX_PATH * 4];
        const DWORD length = GetModuleFileNameW(nullptr, self, MAX_PATH * 4);
        if (length == 0 || length >= MAX_PATH * 4) {
            error = "cannot find this program's file: " + WindowsErrorText(GetLastError());
            return false;
        }
        path.assign(self, length);
    } else {
        path = WideFromCodePage(program);
    }

    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, &inheritable, PIPE_BUFFER)) {
        error = "cannot create a pipe: " + WindowsErrorText(GetLastError());
        return false;
    }
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    const HANDLE interrupt = CreateEventW(&inheritable, TRUE, FALSE, nullptr);
    if (interrupt == nullptr) {
        error = "cannot create an event: " + WindowsErrorText(GetLastError());
        CloseAll({readEnd, writeEnd});
        return false;
    }
    arguments.insert(arguments.end(),
                     {REPORT_PIPE_OPTION, HandleText(writeEnd) + ":" + HandleText(interrupt)});
    std::wstring commandLine = Quoted(path);
    for (const std::string& argument : arguments) {
        commandLine += L" " + Quoted(WideFromCodePage(argument));
    }

    // The child inherits its standard handles, the pipe's write end and the event: no more.
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof(startup);
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = InheritableStdHandle(STD_INPUT_HANDLE);
    startup.StartupInfo.hStdOutput = InheritableStdHandle(STD_OUTPUT_HANDLE);
    startup.StartupInfo.hStdError = InheritableStdHandle(STD_ERROR_HANDLE);
    std::vector<HANDLE> inherited = {writeEnd, interrupt};
    for (const HANDLE handle : {startup.StartupInfo.hStdInput, startup.StartupInfo.hStdOutput,
                                startup.StartupInfo.hStdError}) {
        if (handle != nullptr) {
            inherited.push_back(handle);
        }
    }
    SIZE_T listSize = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &listSize);
    std::vector<char> list(listSize);
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list.data());
    DWORD flags = 0;
    if (InitializeProcThreadAttributeList(attributes, 1, 0, &listSize) &&
        UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                  inherited.data(), inherited.size() * sizeof(HANDLE), nullptr,
                                  nullptr)) {
        startup.lpAttributeList = attributes;
        flags |= EXTENDED_STARTUPINFO_PRESENT;
    }
    PROCESS_INFORMATION process{};
    const BOOL started = CreateProcessW(path.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                                        flags, nullptr, nullptr, &startup.StartupInfo, &process);
    const DWORD startError = GetLastError();
    if (startup.lpAttributeList != nullptr) {
        DeleteProcThreadAttributeList(attributes);
    }
    CloseAll({writeEnd, startup.StartupInfo.hStdInput, startup.StartupInfo.hStdOutput,
              startup.StartupInfo.hStdError});
    if (!started) {
        error = "cannot start a process: " + WindowsErrorText(startError);
        CloseAll({readEnd, interrupt});
        return false;
    }
    CloseHandle(process.hThread);
    m_hProcess = process.hProcess;
    m_hPipe = readEnd;
    m_hInterrupt = interrupt;
    return true;
}

int CChildProcess::Fd() const {
    return -1;
}

bool CChildProcess::PipeOpen() const {
    return m_hPipe != nullptr;
}

bool CChildProcess::Read(std::string& text) {
    if (m_hPipe == nullptr) {
        return false;
    }
    DWORD waiting = 0;
    if (!PeekNamedPipe(m_hPipe, nullptr, 0, nullptr, &waiting, nullptr)) {
        // The write end is closed and all it wrote was read.
        CloseHandle(m_hPipe);
        m_hPipe = nullptr;
        return false;
    }
    while (waiting > 0) {
        char buffer[8192];
        DWORD got = 0;
        if (!ReadFile(m_hPipe, buffer, waiting < sizeof(buffer) ? waiting : sizeof(buffer), &got,
                      nullptr) ||
            got == 0) {
            break;
        }
        text.append(buffer, got);
        waiting -= got;
    }
    return true;
}

void CChildProcess::Interrupt(int /*signal*/) {
    if (m_hInterrupt != nullptr) {
        SetEvent(m_hInterrupt);
    }
}

std::optional<CChildProcess::End> CChildProcess::Ended() {
    if (!m_end && m_hProcess != nullptr && WaitForSingleObject(m_hProcess, 0) == WAIT_OBJECT_0) {
        DWORD code = 0;
        GetExitCodeProcess(m_hProcess, &code);
        End end;
        // velkor.exe ends an interrupted command with 128 + the signal it was told as.
        if (code == 128 + SIGINT || code == 128 + SIGTERM) {
            end.signal = static_cast<int>(code) - 128;
        } else {
            end.exitCode = static_cast<int>(code);
        }
        m_end = end;
    }
    return m_end;
}

void CChildProcess::WaitForAny(const std::vector<CChildProcess*>& children, int waitMs) {
    // An anonymous pipe cannot be waited on; a child writes its report just before it ends, so
    // its end is what wakes the wait. (A report larger than the pipe is read on the next look.)
    std::vector<HANDLE> running;
    for (const CChildProcess* child : children) {
        if (child->m_hProcess != nullptr && !child->m_end &&
            running.size() < MAXIMUM_WAIT_OBJECTS) {
            running.push_back(child->m_hProcess);
        }
    }
    if (running.empty()) {
        // Only pipes left to drain: look again soon.
        constexpr DWORD DRAIN_LOOK_MS = 10;
        Sleep(DRAIN_LOOK_MS);
        return;
    }
    WaitForMultipleObjects(static_cast<DWORD>(running.size()), running.data(), FALSE,
                           static_cast<DWORD>(waitMs));
}

int ConnectToParent(const std::string& name) {
    const size_t colon = name.find(':');
    const HANDLE pipe = HandleOf(name.substr(0, colon));
    const HANDLE interrupt =
        colon == std::string::npos ? nullptr : HandleOf(name.substr(colon + 1));
    if (interrupt != nullptr) {
        HANDLE wait = nullptr;
        RegisterWaitForSingleObject(&wait, interrupt, OnParentInterrupt, nullptr, INFINITE,
                                    WT_EXECUTEONLYONCE);
    }
    return pipe == nullptr
               ? -1
               : _open_osfhandle(reinterpret_cast<intptr_t>(pipe), _O_WRONLY | _O_BINARY);
}
