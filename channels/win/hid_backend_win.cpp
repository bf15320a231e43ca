// The HID back end on Windows: SetupAPI lists the present HID interfaces, hid.dll tells their
// ids and names, and each device is opened twice, once for synchronous writes and once for
// overlapped reads that wait with a bound. hid.dll is loaded when HID is first used, so that
// velkor.exe starts on a system whose HID library is missing and only HID fails there.

// windows.h first: the headers below build on its types.
// clang-format off
#include <windows.h>
#include <hidsdi.h>
#include <setupapi.h>
// clang-format on

#include <vector>

#include "channels/hid_backend.h"
#include "channels/hid_open_failure.h"
#include "platform/win_error.h"

namespace {

// Why IHidBackend::Open last failed on this thread (0 when it did not or nothing said why).
thread_local DWORD t_lastOpenError = 0;

// USB string descriptors hold at most 126 characters.
constexpr ULONG STRING_CHARACTERS = 127;

using GetStringEntry = BOOLEAN(WINAPI*)(HANDLE, PVOID, ULONG);

// The entries of hid.dll used here; null where the library or an entry is missing.
struct HidEntries {
    void(WINAPI* getHidGuid)(GUID*) = nullptr;
    BOOLEAN(WINAPI* getAttributes)(HANDLE, HIDD_ATTRIBUTES*) = nullptr;
    GetStringEntry getProduct = nullptr;
    GetStringEntry getSerialNumber = nullptr;

    bool Available() const { return getHidGuid != nullptr && getAttributes != nullptr; }
};

template <typename Entry>
void FindEntry(HMODULE module, const char* name, Entry& entry) {
    entry = reinterpret_cast<Entry>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

// Loads hid.dll on first use; it stays loaded until the process ends.
const HidEntries& HidLibrary() {
    static const HidEntries s_entries = [] {
        HidEntries entries;
        if (HMODULE module = LoadLibraryA("HID.DLL")) {
            FindEntry(module, "HidD_GetHidGuid", entries.getHidGuid);
            FindEntry(module, "HidD_GetAttributes", entries.getAttributes);
            FindEntry(module, "HidD_GetProductString", entries.getProduct);
            FindEntry(module, "HidD_GetSerialNumberString", entries.getSerialNumber);
        }
        return entries;
    }();
    return s_entries;
}

// A device string (product, serial number) in the process's code page; "" when it has none.
std::string DeviceString(GetStringEntry entry, HANDLE device) {
    wchar_t wide[STRING_CHARACTERS + 1] = {};
    if (entry == nullptr || !entry(device, wide, sizeof(wchar_t) * STRING_CHARACTERS)) {
        return "";
    }
    char text[4 * STRING_CHARACTERS + 1] = {};
    WideCharToMultiByte(CP_ACP, 0, wide, -1, text, sizeof(text) - 1, nullptr, nullptr);
    return text;
}

// The path through which CreateFile opens the interface.
std::string InterfacePath(HDEVINFO set, SP_DEVICE_INTERFACE_DATA& interfaceData) {
    DWORD size = 0;
    SetupDiGetDeviceInterfaceDetailA(set, &interfaceData, nullptr, 0, &size, nullptr);
    if (size < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A)) {
        return "";
    }
    std::vector<char> storage(size);
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(storage.data());
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
    if (!SetupDiGetDeviceInterfaceDetailA(set, &interfaceData, detail, size, nullptr, nullptr)) {
        return "";
    }
    return detail->DevicePath;
}

class CWinHidDevice final : public IHidDevice {
  public:
    CWinHidDevice(HANDLE writeHandle, HANDLE readHandle, HANDLE readDone)
        : m_hWrite(writeHandle), m_hRead(readHandle), m_hReadDone(readDone) {}
    ~CWinHidDevice() override {
        CloseHandle(m_hReadDone);
        CloseHandle(m_hRead);
        CloseHandle(m_hWrite);
    }
    CWinHidDevice(const CWinHidDevice&) = delete;
    CWinHidDevice& operator=(const CWinHidDevice&) = delete;

    int Write(const uint8_t* report, size_t length) override {
        DWORD written = 0;
        if (!WriteFile(m_hWrite, report, static_cast<DWORD>(length), &written, nullptr)) {
            return -1;
        }
        return static_cast<int>(written);
    }

    // The report arrives with its id in front: the channel drops it.
    int Read(uint8_t* buffer, size_t capacity, int timeoutMs) override {
        OVERLAPPED pending{};
        pending.hEvent = m_hReadDone;
        DWORD got = 0;
        if (ReadFile(m_hRead, buffer, static_cast<DWORD>(capacity), &got, &pending)) {
            return static_cast<int>(got);
        }
        if (GetLastError() != ERROR_IO_PENDING) {
            return -1;  // the device is gone
        }
        if (WaitForSingleObject(m_hReadDone, static_cast<DWORD>(timeoutMs)) == WAIT_OBJECT_0) {
            return GetOverlappedResult(m_hRead, &pending, &got, FALSE) ? static_cast<int>(got) : -1;
        }
        // The read writes into `buffer` and `pending` until it has ended: cancel it and wait
        // for that. A report that came in just before the cancel is kept.
        CancelIo(m_hRead);
        if (GetOverlappedResult(m_hRead, &pending, &got, TRUE)) {
            return static_cast<int>(got);
        }
        return GetLastError() == ERROR_OPERATION_ABORTED ? 0 : -1;
    }

  private:
    HANDLE m_hWrite;
    HANDLE m_hRead;
    HANDLE m_hReadDone;  // manual reset, signalled when an overlapped read ends
};

class CWinHidBackend final : public IHidBackend {
  public:
    std::vector<HidDeviceInfo> Enumerate() override {
        std::vector<HidDeviceInfo> devices;
        const HidEntries& library = HidLibrary();
        if (!library.Available()) {
            return devices;
        }
        GUID hidClass{};
        library.getHidGuid(&hidClass);
        HDEVINFO set = SetupDiGetClassDevsA(&hidClass, nullptr, nullptr,
                                            DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
        if (set == INVALID_HANDLE_VALUE) {
            return devices;
        }
        for (DWORD index = 0;; ++index) {
            SP_DEVICE_INTERFACE_DATA interfaceData{};
            interfaceData.cbSize = sizeof(interfaceData);
            if (!SetupDiEnumDeviceInterfaces(set, nullptr, &hidClass, index, &interfaceData)) {
                break;
            }
            HidDeviceInfo info;
            info.path = InterfacePath(set, interfaceData);
            // No access rights: enough for the attributes and the strings, and granted also for
            // the devices the system keeps for itself (keyboards, mice).
            HANDLE device = info.path.empty() ? INVALID_HANDLE_VALUE
                                              : CreateFileA(info.path.c_str(), 0,
                                                            FILE_SHARE_READ | FILE_SHARE_WRITE,
                                                            nullptr, OPEN_EXISTING, 0, nullptr);
            if (device == INVALID_HANDLE_VALUE) {
                continue;
            }
            HIDD_ATTRIBUTES attributes{};
            attributes.Size = sizeof(attributes);
            if (library.getAttributes(device, &attributes)) {
                info.vendorId = attributes.VendorID;
                info.productId = attributes.ProductID;
                info.product = DeviceString(library.getProduct, device);
                info.serial = DeviceString(library.getSerialNumber, device);
                devices.push_back(std::move(info));
            }
            CloseHandle(device);
        }
        SetupDiDestroyDeviceInfoList(set);
        return devices;
    }

    std::unique_ptr<IHidDevice> Open(const std::string& path) override {
        t_lastOpenError = 0;
        auto open = [&](DWORD flags) {
            HANDLE handle = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                        flags, nullptr);
            if (handle == INVALID_HANDLE_VALUE && t_lastOpenError == 0) {
                t_lastOpenError = GetLastError();
            }
            return handle;
        };
        HANDLE writeHandle = open(0);
        HANDLE readHandle = open(FILE_FLAG_OVERLAPPED);
        HANDLE readDone = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        if (readDone == nullptr && t_lastOpenError == 0) {
            t_lastOpenError = GetLastError();
        }
        if (writeHandle != INVALID_HANDLE_VALUE && readHandle != INVALID_HANDLE_VALUE &&
            readDone != nullptr) {
            return std::make_unique<CWinHidDevice>(writeHandle, readHandle, readDone);
        }
        for (HANDLE handle : {writeHandle, readHandle}) {
            if (handle != INVALID_HANDLE_VALUE) {
                CloseHandle(handle);
            }
        }
        if (readDone != nullptr) {
            CloseHandle(readDone);
        }
        return nullptr;
    }
};

}  // namespace

IHidBackend& SystemHidBackend() {
    static CWinHidBackend s_backend;
    return s_backend;
}

std::string DescribeHidOpenFailure(const HidDeviceInfo& device) {
    const DWORD error = t_lastOpenError;
    if (error == 0) {
        return device.path +
               ": the system refused to open it; unplug the device and plug it in again";
    }
    std::string detail = device.path + ": " + WindowsErrorText(error);
    if (error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION) {
        return detail + "; another program holds the device: close it and try again";
    }
    return detail + "; unplug the device and plug it in again";
}
