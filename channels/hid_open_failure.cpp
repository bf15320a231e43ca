/*
 * Turns a failed open into advice by testing the likely causes in order: the node is missing, this
 * process lacks permission, another process holds it. The first that applies decides the text; if
 * none does, the text falls back to replugging.
 */
#include "channels/hid_open_failure.h"

#include <cstring>
#include <map>
#include <string>

#include "diagnostics/node_access.h"
#include "diagnostics/port_holders.h"

std::string DescribeHidOpenFailure(const HidDeviceInfo& device) {
    // Gives the diagnosis the USB ids that a udev rule for this device would match on.
    const UdevMatch udev = UdevMatch::Usb(device.vendorId, device.productId);
    const NodeAccess access = DiagnoseNodeAccess(device.path, &udev);
    const std::string node = DescribeNode(device.path, access);
    if (!access.exists) {
        return node + ": " + std::strerror(access.error) + "; plug the device in again";
    }
    if (!access.accessible) {
        return node + ": no permission to open it; " + NodeFixAdvice(access);
    }
    const std::string holders =
        DescribeProcesses(FindNodeHolders({device.path})[device.path].processes);
    if (!holders.empty()) {
        return node + ": held by " + holders + "; close that program and try again";
    }
    return node + ": the system refused to open it; unplug the device and plug it in again";
}
