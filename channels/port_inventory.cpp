/*
 * Completes a list of serial ports with their stable by-id links and with whether each can be
 * opened now. The links are matched by resolving both link and port to the real node. The state
 * combines the holders found in /proc with the access diagnosis of each node.
 */
#include "channels/port_inventory.h"

#include <filesystem>
#include <map>

namespace fs = std::filesystem;

namespace {

// The links udev makes in /dev/serial/by-id, by the node each points to. The name carries the
// adapter's maker, product, serial number and interface, so it stays the same across plugs.
std::map<std::string, std::string> ByIdLinks(const std::string& devRoot) {
    std::map<std::string, std::string> links;
    std::error_code error;
    // A missing folder sets `error`, which ends the loop at once and leaves the map empty.
    for (fs::directory_iterator it(fs::path(devRoot) / "serial" / "by-id", error), end;
         !error && it != end; it.increment(error)) {
        std::error_code broken;
        const fs::path target = fs::canonical(it->path(), broken);
        // Dangling links are skipped, and when several links lead to one node the first one met is
        // kept.
        if (!broken && links.count(target.string()) == 0) {
            links[target.string()] = it->path().string();
        }
    }
    return links;
}

}  // namespace

void FindByIdPaths(std::vector<SerialPortInfo>& ports, const std::string& devRoot) {
    const std::map<std::string, std::string> byId = ByIdLinks(devRoot);
    for (SerialPortInfo& port : ports) {
        std::error_code error;
        const auto link = byId.find(fs::canonical(port.path, error).string());
        // A port whose path cannot be resolved gets "", which also clears an earlier value.
        port.byIdPath = !error && link != byId.end() ? link->second : "";
    }
}

void DescribePortStates(std::vector<SerialPortInfo>& ports) {
    std::vector<std::string> paths;
    for (const SerialPortInfo& port : ports) {
        paths.push_back(port.path);
    }
    // One call for all the paths, so the processes are walked once and not once per port.
    std::map<std::string, NodeHolders> holders = FindNodeHolders(paths);
    for (SerialPortInfo& port : ports) {
        port.holders = holders[port.path];
        port.access = DiagnoseNodeAccess(port.path, port.udevManaged ? &port.udev : nullptr);
        // Lack of access is tested first: a port that is both held and forbidden reads
        // NotAccessible, with its holders still filled in.
        if (!port.access.accessible) {
            port.state = PortState::NotAccessible;
        } else if (!port.holders.processes.empty()) {
            port.state = PortState::Busy;
        } else {
            port.state = PortState::Free;
        }
    }
}
