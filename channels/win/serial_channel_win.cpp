// CSerialChannel on Windows: a COM port through the Win32 communications calls. A COM port opens
// exclusively by nature: while one program holds it, another's CreateFile fails with "Access is
// denied".

#include <windows.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include "channels/serial_channel.h"
#include "channels/win/com_ports.h"
#include "channels/win/fine_timer.h"
#include "platform/win_error.h"

namespace {

using Clock = std::chrono::steady_clock;

// Why the port did not open with `error`, with what the user can do about the common reasons.
OpenFailure OpenError(DWORD error) {
    OpenFailureKind kind = OpenFailureKind::System;
    std::string detail = WindowsErrorText(error);
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
        kind = OpenFailureKind::NotFound;
    } else if (error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION) {
        // The system opens a COM port for one program at a time.
        kind = OpenFailureKind::Busy;
        detail += "; the port is in use by another program";
    }
    if (kind == OpenFailureKind::NotFound) {
        detail += "; there is no such port now (see `velkor ports`; unplugged?)";
    }
    return MakeOpenFailure(kind, static_cast<int>(error), CSerialChannel::OPEN_FAILED_TEXT, detail);
}

// Transparent 8N1: every byte value passes unchanged and no flow control of any kind holds the
// line (the bootloader's frames use all 256 values, XON and XOFF included); RTS raised while the
// port is open. DTR stays as the port has it. A line error must not stop all later reads and
// writes until someone clears it, so abort-on-error is off.
void MakeTransparent(DCB& settings, DWORD baudRate) {
    settings.BaudRate = baudRate;
    settings.ByteSize = 8;
    settings.Parity = NOPARITY;
    settings.StopBits = ONESTOPBIT;
    settings.fBinary = TRUE;
    settings.fParity = FALSE;
    settings.fOutxCtsFlow = FALSE;
    settings.fOutxDsrFlow = FALSE;
    settings.fDsrSensitivity = FALSE;
    settings.fOutX = FALSE;
    settings.fInX = FALSE;
    settings.fErrorChar = FALSE;
    settings.fNull = FALSE;
    settings.fRtsControl = RTS_CONTROL_ENABLE;
    settings.fAbortOnError = FALSE;
}

// Drivers may round or ignore a setting; only what they report back counts.
bool SettingsTook(const DCB& wanted, const DCB& actual) {
    return actual.BaudRate == wanted.BaudRate && actual.ByteSize == wanted.ByteSize &&
           actual.Parity == wanted.Parity && actual.StopBits == wanted.StopBits && !actual.fOutX &&
           !actual.fInX && !actual.fOutxCtsFlow && !actual.fNull;
}

}  // namespace

CSerialChannel::CSerialChannel() = default;

CSerialChannel::~CSerialChannel() {
    Close();
}

const std::string& CSerialChannel::Path() const {
    return m_path;
}

bool CSerialChannel::IsOpen() const {
    return m_hPort != nullptr;
}

bool CSerialChannel::MatchesDevicePath(const std::string& path) const {
    const uint32_t number = ComPortNumber(path);
    return IsOpen() && number != 0 && number == ComPortNumber(m_path);
}

bool CSerialChannel::OpenPath(const std::string& path, uint32_t baudIndex, HeldPort) {
    Close();
    m_openFailure = OpenFailure();
    const uint32_t number = ComPortNumber(path);
    const std::string device = number != 0 ? ComPortDevice(number) : path;
    const uint32_t baudRate = BaudRate(baudIndex);
    if (baudRate == 0) {
        m_openFailure = MakeOpenFailure(OpenFailureKind::Settings, 0, SETTINGS_FAILED_TEXT,
                                        "no bit rate for baud index " + std::to_string(baudIndex));
        return false;
    }

    // Exclusive (no sharing) and synchronous: the time-outs below bound every read and write.
    HANDLE port = CreateFileA(device.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (port == INVALID_HANDLE_VALUE) {
        m_openFailure = OpenError(GetLastError());
        return false;
    }

    // The caller passes GetLastError() as `error`: it is taken before the handle is closed.
    auto fail = [&](const std::string& what, DWORD error) {
        CloseHandle(port);
        m_openFailure =
            MakeOpenFailure(OpenFailureKind::Settings, static_cast<int>(error),
                            SETTINGS_FAILED_TEXT, what + ": " + WindowsErrorText(error));
        return false;
    };

    // A read returns at once with the bytes that are there, else with the first ones to arrive,
    // else after READ_WAIT_MS with none; a write gives up after its base plus its per-byte time.
    COMMTIMEOUTS timeouts{};
    timeouts.ReadIntervalTimeout = MAXDWORD;
    timeouts.ReadTotalTimeoutMultiplier = MAXDWORD;
    timeouts.ReadTotalTimeoutConstant = READ_WAIT_MS;
    timeouts.WriteTotalTimeoutMultiplier = WRITE_PER_BYTE_TIMEOUT_MS;
    timeouts.WriteTotalTimeoutConstant = WRITE_BASE_TIMEOUT_MS;
    if (!SetCommTimeouts(port, &timeouts)) {
        // Without them a read could wait for ever, and a stop would no longer be a join.
        return fail("installing the time-outs", GetLastError());
    }
    DCB settings{};
    settings.DCBlength = sizeof settings;
    if (!GetCommState(port, &settings)) {
        return fail("reading the line settings", GetLastError());
    }
    auto before = std::make_unique<DCB>(settings);
    MakeTransparent(settings, baudRate);
    if (!SetCommState(port, &settings)) {
        return fail("applying the line settings", GetLastError());
    }
    DCB actual{};
    actual.DCBlength = sizeof actual;
    if (!GetCommState(port, &actual)) {
        return fail("reading back the line settings", GetLastError());
    }
    if (!SettingsTook(settings, actual)) {
        return fail("the port did not take " + std::to_string(baudRate) + " 8N1 raw",
                    ERROR_INVALID_PARAMETER);
    }
    // Bytes that arrived before the open belong to no request of ours.
    PurgeComm(port, PURGE_RXCLEAR);

    m_hPort = port;
    m_settingsBefore = std::move(before);
    m_path = path;
    m_bGone = false;
    m_bytesRead = 0;
    RequestFineTimer();
    return true;
}

bool CSerialChannel::Close() {
    if (m_hPort == nullptr) {
        return false;
    }
    // The last bytes must leave at the rate they were written for (the wake string at 9600
    // before the port is reopened faster): drivers take a write into their buffer and return.
    // With no flow control on, the wait is bounded by the bytes queued at the line's rate.
    FlushFileBuffers(m_hPort);
    // The next program finds the port as this one found it.
    if (m_settingsBefore != nullptr) {
        SetCommState(m_hPort, m_settingsBefore.get());
        m_settingsBefore.reset();
    }
    CloseHandle(m_hPort);
    m_hPort = nullptr;
    m_path.clear();
    m_bGone = false;
    ReleaseFineTimer();
    return true;
}

bool CSerialChannel::Write(const uint8_t* data, uint32_t length) {
    if (m_hPort == nullptr || (data == nullptr && length > 0)) {
        return false;
    }
    // The write time-outs bound the call; a write they cut short counts as failed.
    DWORD written = 0;
    return WriteFile(m_hPort, data, length, &written, nullptr) && written == length;
}

uint16_t CSerialChannel::Read(uint8_t* buffer, uint32_t capacity) {
    m_bytesRead = 0;
    if (m_hPort == nullptr) {
        return 0;
    }
    const auto deadline = Clock::now() + std::chrono::milliseconds(READ_WAIT_MS);
    // A port whose adapter was unplugged fails every read at once; waiting out the read time
    // keeps the worker's loop from spinning until the face notices and closes it.
    auto goneWait = [&]() -> uint16_t {
        m_bGone = true;
        std::this_thread::sleep_until(deadline);
        return 0;
    };
    if (m_bGone) {
        return goneWait();
    }
    if (capacity == 0 || buffer == nullptr) {
        return 0;
    }
    DWORD count = 0;
    if (!ReadFile(m_hPort, buffer, capacity > UINT16_MAX ? UINT16_MAX : capacity, &count,
                  nullptr)) {
        return goneWait();
    }
    // Some ports whose device went away go on answering reads with nothing: asking for the
    // port's state tells them apart from a quiet line.
    COMSTAT state = {};
    DWORD errors = 0;
    if (count == 0 && !ClearCommError(m_hPort, &errors, &state)) {
        return goneWait();
    }
    m_bytesRead = count;
    return static_cast<uint16_t>(count);
}
