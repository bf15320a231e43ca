// `velkor ports` on Windows: the COM ports with the names the system gives them, and the HID
// devices. Opens nothing.

#include <cstdio>
#include <nlohmann/json.hpp>

#include "channels/hid_backend.h"
#include "channels/win/com_ports.h"
#include "cli/device_text.h"
#include "cli/exit_codes.h"
#include "cli/offline_commands.h"

namespace {

// The "usb" key is left out for a port without a USB identity, so a reader of the JSON must test
// for the key.
nlohmann::json PortJson(const ComPort& port) {
    nlohmann::json object = {{"name", "COM" + std::to_string(port.number)},
                             {"number", port.number},
                             {"path", port.device},
                             {"description", port.description}};
    if (port.usb.present) {
        object["usb"] = UsbJson(port.usb);
    }
    return object;
}

}  // namespace

// Both lists are gathered before anything is printed, and finding no device still counts as
// success.
int ListPortsCommand(bool json, CConsole& console) {
    const std::vector<ComPort> ports = ListComPorts();
    const std::vector<HidDeviceInfo> hids = SystemHidBackend().Enumerate();
    if (json) {
        nlohmann::json object;
        // Set to an empty array first, so that a system without ports yields [] rather than a
        // missing key.
        object["serial"] = nlohmann::json::array();
        for (const ComPort& port : ports) {
            object["serial"].push_back(PortJson(port));
        }
        object["hid"] = nlohmann::json::array();
        for (const HidDeviceInfo& hid : hids) {
            object["hid"].push_back(HidJson(hid));
        }
        // Indent -1 keeps the report on one line. Bytes that are not valid UTF-8, as a device's
        // own strings may hold, become the replacement character; the default handler would throw
        // instead.
        console.Result(object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
        return 0;
    }
    console.Result("Serial ports:");
    if (ports.empty()) {
        console.Result("  none found");
    }
    for (const ComPort& port : ports) {
        char head[32];
        // The number is padded to four places so that descriptions line up: "  COM5    " and "
        // COM12   " are equally long.
        std::snprintf(head, sizeof(head), "  COM%-4u ", port.number);
        console.Result(port.description.empty() ? "  COM" + std::to_string(port.number)
                                                : head + port.description);
        if (port.usb.present) {
            console.Result("          usb " + UsbText(port.usb));
        }
    }
    console.Result("HID devices:");
    if (hids.empty()) {
        console.Result("  none found");
    }
    for (const HidDeviceInfo& hid : hids) {
        console.Result("  " + HidText(hid));
    }
    return 0;
}

// The ids are not checked, just repeated in the refusal.
int UdevRuleCommand(const std::string& ids, CConsole& console) {
    console.Error("velkor ports --udev-rule " + ids +
                  ": udev rules give users access to USB devices on Linux; Windows needs none");
    return EXIT_USAGE;
}
