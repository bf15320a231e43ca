#include "channels/win/com_ports.h"

// windows.h comes first, and initguid.h before devguid.h: the Ports class GUID is defined in
// this file.
// clang-format off
#include <windows.h>
#include <initguid.h>
#include <devguid.h>
#include <cfgmgr32.h>
#include <setupapi.h>
// clang-format on

#include <cstdlib>
#include <cstring>
#include <map>

namespace {

constexpr const char* DEVICE_NAMESPACE = "\\\\.\\";
constexpr size_t MOST_COM_DIGITS = 4;  // the system numbers its COM ports up to 4096

// A value of type REG_SZ, "" when it is missing or of another type.
std::string RegistryText(HKEY key, const char* name) {
    char text[256] = {};
    DWORD size = sizeof(text) - 1;
    DWORD type = 0;
    if (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(text), &size) !=
            ERROR_SUCCESS ||
        type != REG_SZ) {
        return "";
    }
    return text;
}

// The first string of a device property (REG_SZ, or the first of a REG_MULTI_SZ).
std::string DeviceProperty(HDEVINFO set, SP_DEVINFO_DATA& device, DWORD property) {
    char text[512] = {};
    if (!SetupDiGetDeviceRegistryPropertyA(set, &device, property, nullptr,
                                           reinterpret_cast<BYTE*>(text), sizeof(text) - 2,
                                           nullptr)) {
        return "";
    }
    return text;
}

// The hexadecimal id after `key` ("VID_") in a hardware or instance id.
bool IdAfter(const std::string& id, const char* key, uint16_t& value) {
    const size_t at = id.find(key);
    if (at == std::string::npos || id.size() < at + std::strlen(key) + 4) {
        return false;
    }
    const std::string digits = id.substr(at + std::strlen(key), 4);
    if (digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
        return false;
    }
    value = static_cast<uint16_t>(std::strtoul(digits.c_str(), nullptr, 16));
    return true;
}

// The USB device's serial number from its instance id, "USB\VID_0403&PID_6001\A9XYZ0A". Only a
// whole USB device has it there (a function of a composite device ends in "&MI_nn"), and the
// system makes up an id with '&' in it for a device without a serial number.
std::string SerialOfInstance(const std::string& instance) {
    if (instance.compare(0, 8, "USB\\VID_") != 0 || instance.find("&MI_") != std::string::npos) {
        return "";
    }
    const size_t slash = instance.rfind('\\');
    const std::string serial = slash == std::string::npos ? "" : instance.substr(slash + 1);
    return serial.find('&') == std::string::npos ? serial : "";
}

// The instance ids of the port's device node and of its parent, which for a USB serial adapter
// or a composite device's function is the USB device itself.
std::vector<std::string> InstanceIds(DEVINST node) {
    std::vector<std::string> ids;
    for (int level = 0; level < 2; ++level) {
        char id[MAX_DEVICE_ID_LEN + 1] = {};
        if (CM_Get_Device_IDA(node, id, MAX_DEVICE_ID_LEN, 0) == CR_SUCCESS) {
            ids.push_back(id);
        }
        DEVINST parent = 0;
        if (CM_Get_Parent(&parent, node, 0) != CR_SUCCESS) {
            break;
        }
        node = parent;
    }
    return ids;
}

void AddFromSerialPortMap(std::map<uint32_t, ComPort>& ports) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key) !=
        ERROR_SUCCESS) {
        return;
    }
    for (DWORD index = 0;; ++index) {
        char name[256] = {};
        DWORD nameSize = sizeof(name);
        char data[64] = {};
        DWORD dataSize = sizeof(data) - 1;
        DWORD type = 0;
        const LONG result = RegEnumValueA(key, index, name, &nameSize, nullptr, &type,
                                          reinterpret_cast<BYTE*>(data), &dataSize);
        if (result == ERROR_NO_MORE_ITEMS) {
            break;
        }
        const uint32_t number = result == ERROR_SUCCESS && type == REG_SZ ? ComPortNumber(data) : 0;
        if (number != 0) {
            ports[number].number = number;
        }
    }
    RegCloseKey(key);
}

void AddFromPortsClass(std::map<uint32_t, ComPort>& ports) {
    HDEVINFO set = SetupDiGetClassDevsA(&GUID_DEVCLASS_PORTS, nullptr, nullptr, DIGCF_PRESENT);
    if (set == INVALID_HANDLE_VALUE) {
        return;
    }
    for (DWORD index = 0;; ++index) {
        SP_DEVINFO_DATA device{};
        device.cbSize = sizeof(device);
        if (!SetupDiEnumDeviceInfo(set, index, &device)) {
            break;
        }
        HKEY key = SetupDiOpenDevRegKey(set, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
        if (key == INVALID_HANDLE_VALUE) {
            continue;
        }
        // The Ports class holds printer ports as well: only "COMn" is ours.
        const uint32_t number = ComPortNumber(RegistryText(key, "PortName"));
        RegCloseKey(key);
        if (number == 0) {
            continue;
        }
        ComPort& port = ports[number];
        port.number = number;
        port.description = DeviceProperty(set, device, SPDRP_FRIENDLYNAME);
        const std::string hardwareId = DeviceProperty(set, device, SPDRP_HARDWAREID);
        UsbIdentity& usb = port.usb;
        usb.present =
            IdAfter(hardwareId, "VID_", usb.vendorId) && IdAfter(hardwareId, "PID_", usb.productId);
        if (usb.present) {
            usb.manufacturer = DeviceProperty(set, device, SPDRP_MFG);
            usb.product = DeviceProperty(set, device, SPDRP_DEVICEDESC);
            for (const std::string& instance : InstanceIds(device.DevInst)) {
                if (usb.serial.empty()) {
                    usb.serial = SerialOfInstance(instance);
                }
            }
        }
    }
    SetupDiDestroyDeviceInfoList(set);
}

}  // namespace

uint32_t ComPortNumber(const std::string& name) {
    std::string text = name;
    if (text.compare(0, std::strlen(DEVICE_NAMESPACE), DEVICE_NAMESPACE) == 0) {
        text = text.substr(std::strlen(DEVICE_NAMESPACE));
    }
    if (text.size() < 4 || text.size() > 3 + MOST_COM_DIGITS ||
        _strnicmp(text.c_str(), "COM", 3) != 0 ||
        text.find_first_not_of("0123456789", 3) != std::string::npos || text[3] == '0') {
        return 0;
    }
    return static_cast<uint32_t>(std::strtoul(text.c_str() + 3, nullptr, 10));
}

std::string ComPortDevice(uint32_t number) {
    return DEVICE_NAMESPACE + std::string("COM") + std::to_string(number);
}

std::vector<ComPort> ListComPorts() {
    std::map<uint32_t, ComPort> found;
    AddFromSerialPortMap(found);
    AddFromPortsClass(found);
    std::vector<ComPort> ports;
    for (auto& [number, port] : found) {
        port.device = ComPortDevice(number);
        ports.push_back(std::move(port));
    }
    return ports;
}
