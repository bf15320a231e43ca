#include "cli/offline_commands.h"

#include <cstdio>
#include <nlohmann/json.hpp>

#include "channels/hid_backend.h"
#include "channels/serial_channel.h"
#include "link/firmware_file.h"

namespace {

std::string HexId(uint16_t id) {
    char text[8];
    std::snprintf(text, sizeof(text), "%04X", id);
    return text;
}

}  // namespace

int ListPortsCommand(bool json, CConsole& console) {
    const std::vector<SerialPortInfo> ports = CSerialChannel::ListPorts();
    const std::vector<HidDeviceInfo> hids = SystemHidBackend().Enumerate();
    if (json) {
        nlohmann::json object;
        object["serial"] = nlohmann::json::array();
        for (const SerialPortInfo& port : ports) {
            object["serial"].push_back({{"name", "COM" + std::to_string(port.number)},
                                        {"number", port.number},
                                        {"path", port.path},
                                        {"description", port.description},
                                        {"serial", port.serial},
                                        {"problem", port.problem}});
        }
        object["hid"] = nlohmann::json::array();
        for (const HidDeviceInfo& hid : hids) {
            object["hid"].push_back({{"path", hid.path},
                                     {"vendor_id", HexId(hid.vendorId)},
                                     {"product_id", HexId(hid.productId)},
                                     {"product", hid.product},
                                     {"serial", hid.serial}});
        }
        console.Result(object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
        return 0;
    }
    console.Result("Serial ports:");
    if (ports.empty()) {
        console.Result("  none found");
    }
    for (const SerialPortInfo& port : ports) {
        char head[64];
        std::snprintf(head, sizeof(head), "  COM%-4u %-22s", port.number, port.path.c_str());
        std::string line = head;
        if (!port.description.empty()) {
            line += " " + port.description;
        }
        if (!port.serial.empty()) {
            line += " (serial " + port.serial + ")";
        }
        if (!port.problem.empty()) {
            line += "  [cannot open now: " + port.problem + "]";
        }
        console.Result(line.substr(0, line.find_last_not_of(' ') + 1));
    }
    console.Result("HID devices:");
    if (hids.empty()) {
        console.Result("  none found");
    }
    for (const HidDeviceInfo& hid : hids) {
        std::string line =
            "  " + HexId(hid.vendorId) + ":" + HexId(hid.productId) + "  " + hid.path;
        if (!hid.product.empty()) {
            line += "  " + hid.product;
        }
        if (!hid.serial.empty()) {
            line += " (serial " + hid.serial + ")";
        }
        console.Result(line);
    }
    return 0;
}

CommandReport ImageCommand(const std::string& file, const SnapshotLimits& limits, CConsole& console,
                           bool json) {
    CommandReport report;
    report.command = "image";
    const FileVerdict verdict = JudgeHexFile(file, limits);
    if (!verdict.Usable()) {
        report.Decide(Outcome::FileRefused, verdict.Message());
        return report;
    }
    const UpdatePlan& plan = verdict.file->Plan();
    report.start = plan.start;
    report.length = plan.length;
    report.crc = plan.crc;
    report.warnings = verdict.file->Warnings();
    for (const std::string& warning : report.warnings) {
        console.Note("Warning: " + warning);
    }
    if (!json) {
        char line[80];
        std::snprintf(line, sizeof(line), "start=0x%08X length=%u crc=0x%04X", plan.start,
                      plan.length, plan.crc);
        console.Result(line);
    }
    return report;
}
