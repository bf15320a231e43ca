// The HID back end over hidapi's hidraw flavour: the device nodes are /dev/hidrawN.

#include <hidapi.h>

#include <cwchar>
#include <mutex>

#include "channels/hid_backend.h"

namespace {

// hidapi hands out wide strings; the faces want UTF-8.
std::string ToUtf8(const wchar_t* text) {
    std::string out;
    // A device without a product or serial string gives null here, which becomes "".
    if (text == nullptr) {
        return out;
    }
    for (; *text != L'\0'; ++text) {
        // On Linux a wchar_t holds a whole code point, so there are no surrogate pairs to join.
        const auto c = static_cast<uint32_t>(*text);
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            // Two bytes: U+00E9 gives 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9.
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            // Three bytes: U+20AC gives E2 82 AC. Values from 0x110000 up match no branch and are
            // dropped.
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x110000) {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// Owns one open hidapi handle and closes it on destruction. Copying is deleted because two owners
// would close the same handle twice.
class CHidapiDevice : public IHidDevice {
  public:
    // The handle must not be null; Open below checks that before it constructs one.
    explicit CHidapiDevice(hid_device* device) : m_pDevice(device) {}
    ~CHidapiDevice() override { hid_close(m_pDevice); }
    CHidapiDevice(const CHidapiDevice&) = delete;
    CHidapiDevice& operator=(const CHidapiDevice&) = delete;

    int Write(const uint8_t* report, size_t length) override {
        return hid_write(m_pDevice, report, length);
    }
    int Read(uint8_t* buffer, size_t capacity, int timeoutMs) override {
        return hid_read_timeout(m_pDevice, buffer, capacity, timeoutMs);
    }

  private:
    hid_device* m_pDevice;
};

// Both public calls go through Initialised first, so the library starts on the first real use and
// not when this object is built.
class CHidapiBackend : public IHidBackend {
  public:
    std::vector<HidDeviceInfo> Enumerate() override {
        std::vector<HidDeviceInfo> devices;
        // A failed hid_init looks to the caller just like a system without HID devices.
        if (!Initialised()) {
            return devices;
        }
        // Zero for both ids is hidapi's wildcard: every vendor and product is listed.
        hid_device_info* list = hid_enumerate(0, 0);
        for (const hid_device_info* item = list; item != nullptr; item = item->next) {
            HidDeviceInfo info;
            // The list owns its strings, so each is copied before hid_free_enumeration releases
            // them.
            info.path = item->path != nullptr ? item->path : "";
            info.vendorId = item->vendor_id;
            info.productId = item->product_id;
            info.product = ToUtf8(item->product_string);
            info.serial = ToUtf8(item->serial_number);
            devices.push_back(std::move(info));
        }
        hid_free_enumeration(list);
        return devices;
    }

    std::unique_ptr<IHidDevice> Open(const std::string& path) override {
        if (!Initialised()) {
            return nullptr;
        }
        hid_device* device = hid_open_path(path.c_str());
        if (device == nullptr) {
            return nullptr;
        }
        return std::make_unique<CHidapiDevice>(device);
    }

  private:
    // hidapi wants one hid_init per process before any other call; hid_exit is left to the
    // process's end because the channel may be reopened at any time.
    bool Initialised() {
        // A failed hid_init is remembered too: the lambda returns normally, so call_once counts it
        // as done and later calls get false without another try.
        std::call_once(m_initOnce, [this] { m_bInitialised = hid_init() == 0; });
        return m_bInitialised;
    }

    std::once_flag m_initOnce;
    bool m_bInitialised = false;
};

}  // namespace

IHidBackend& SystemHidBackend() {
    // Built on the first call and shared by every channel that has no back end of its own.
    static CHidapiBackend s_backend;
    return s_backend;
}
