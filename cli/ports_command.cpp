// `velkor ports` on Linux: the ports with their state, holders and the fix for a port that
// cannot be opened, from udev and /proc.

#include <cstdio>
#include <nlohmann/json.hpp>

#include "channels/hid_backend.h"
#include "channels/serial_channel.h"
#include "cli/device_text.h"
#include "cli/exit_codes.h"
#include "cli/offline_commands.h"
#include "cli/transport.h"
#include "diagnostics/node_access.h"
#include "diagnostics/udev_rule.h"

namespace {

const char* StateName(PortState state) {
    switch (state) {
        case PortState::Free:
            return "free";
        case PortState::Busy:
            return "busy";
        case PortState::NotAccessible:
            return "not accessible";
    }
    // Reached only by a value that no case names. Without a default label, compilers can warn when
    // a new state is left out of the switch.
    return "";
}

// Every line of `text` after the first indented by `indent`.
std::string Indented(const std::string& text, const std::string& indent) {
    // The indent follows each newline, so with two spaces "a\nb" becomes "a\n  b"; text without a
    // newline comes back unchanged.
    std::string out;
    for (char c : text) {
        out += c;
        if (c == '\n') {
            out += indent;
        }
    }
    return out;
}

// Examines the node anew at each call, whereas a serial port carries its access in its own record.
// Callers that need the result twice should keep it.
NodeAccess HidNodeAccess(const HidDeviceInfo& hid) {
    const UdevMatch udev = UdevMatch::Usb(hid.vendorId, hid.productId);
    return DiagnoseNodeAccess(hid.path, &udev);
}

// Writes the same keys whatever the state, so a reader can rely on them; only "usb" is left out
// when the port has no USB data. Expects a port that DescribePortStates has already seen to.
nlohmann::json PortJson(const SerialPortInfo& port) {
    nlohmann::json holders = nlohmann::json::array();
    for (const ProcessRef& holder : port.holders.processes) {
        holders.push_back({{"pid", holder.pid}, {"program", holder.program}});
    }
    nlohmann::json object = {{"name", "COM" + std::to_string(port.number)},
                             {"number", port.number},
                             {"path", port.path},
                             {"by_id", port.byIdPath},
                             {"state", StateName(port.state)},
                             {"holders", holders},
                             {"hidden_processes", port.holders.hiddenProcesses},
                             {"owner", port.access.owner},
                             {"group", port.access.group},
                             {"mode", ModeText(port.access)},
                             {"fix", NodeFixAdvice(port.access)}};
    if (port.usb.present) {
        object["usb"] = UsbJson(port.usb);
    }
    return object;
}

void PrintPort(const SerialPortInfo& port, CConsole& console) {
    const std::string indent = "          ";
    // The head is 33 characters wide for a number of up to four digits and a path of up to 22
    // characters, so the states line up. A longer path pushes the state to the right, and snprintf
    // cuts the head at 63 characters.
    char head[64];
    std::snprintf(head, sizeof(head), "  COM%-4u %-22s ", port.number, port.path.c_str());
    std::string state = StateName(port.state);
    // A busy port names its holders. A free one is qualified when some processes could not be
    // looked at, since one of those might hold it.
    if (port.state == PortState::Busy) {
        state += ": held by " + DescribeProcesses(port.holders.processes);
    } else if (port.state == PortState::Free && port.holders.hiddenProcesses > 0) {
        state += " as far as can be seen (" + std::to_string(port.holders.hiddenProcesses) +
                 " processes of other users were not looked at; run as root to see them)";
    }
    console.Result(head + state);
    if (port.usb.present) {
        console.Result(indent + "usb " + UsbText(port.usb));
    }
    if (!port.byIdPath.empty()) {
        console.Result(indent + "by-id " + port.byIdPath);
    }
    // The advice may run over several lines: the first follows the node's description, the others
    // start two columns further in than the detail lines.
    if (port.state == PortState::NotAccessible) {
        console.Result(indent + DescribeNode(port.path, port.access) + ": " +
                       Indented(NodeFixAdvice(port.access), indent + "  "));
    }
}

}  // namespace

int ListPortsCommand(bool json, CConsole& console) {
    std::vector<SerialPortInfo> ports = CSerialChannel::ListPorts();
    // Works on the list in place and has to come before either output, as both read the state from
    // it.
    DescribePortStates(ports);
    const std::vector<HidDeviceInfo> hids = SystemHidBackend().Enumerate();
    if (json) {
        nlohmann::json object;
        // Set to an empty array first, so that a machine without ports gives [] and not a missing
        // key or null.
        object["serial"] = nlohmann::json::array();
        for (const SerialPortInfo& port : ports) {
            object["serial"].push_back(PortJson(port));
        }
        object["hid"] = nlohmann::json::array();
        for (const HidDeviceInfo& hid : hids) {
            nlohmann::json entry = HidJson(hid);
            entry["accessible"] = HidNodeAccess(hid).accessible;
            object["hid"].push_back(entry);
        }
        // Names from devices and programs may not be valid UTF-8. The replace handler substitutes
        // such bytes, where the default one would throw; the -1 keeps the object on one line.
        console.Result(object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
        return 0;
    }
    console.Result("Serial ports:");
    if (ports.empty()) {
        console.Result("  none found");
    }
    for (const SerialPortInfo& port : ports) {
        PrintPort(port, console);
    }
    console.Result("HID devices:");
    if (hids.empty()) {
        console.Result("  none found");
    }
    for (const HidDeviceInfo& hid : hids) {
        // One look serves both the label and the advice, so the two cannot disagree.
        const NodeAccess access = HidNodeAccess(hid);
        console.Result("  " + HidText(hid) +
                       (access.accessible ? "  accessible" : "  not accessible"));
        if (!access.accessible) {
            const std::string indent = "          ";
            console.Result(indent + DescribeNode(hid.path, access) + ": " +
                           Indented(NodeFixAdvice(access), indent + "  "));
        }
    }
    // Finding no device, or one that cannot be opened, is a result of the listing and not a
    // failure, so the status is still 0.
    return 0;
}

int UdevRuleCommand(const std::string& ids, CConsole& console) {
    // The zero ids only give the parser somewhere to write; the match is used after parsing has
    // succeeded.
    UdevMatch match = UdevMatch::Usb(0, 0);
    std::string error;
    if (!ParseHidIds(ids, match.vendorId, match.productId, error)) {
        console.Error("velkor ports --udev-rule " + ids +
                      ": expected VID:PID in hexadecimal, for example " + DefaultHidIds());
        return EXIT_USAGE;
    }
    std::string rule = UdevRuleText(match, UdevFallbackGroup());
    // Relies on the rule text ending in a newline: without one this would cut off the last
    // character of the rule, and on an empty string pop_back is undefined.
    rule.pop_back();  // the console ends the line
    console.Result(rule);
    return 0;
}
