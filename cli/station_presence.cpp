#include "cli/station_presence.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "channels/hid_backend.h"
#include "channels/port_selector.h"
#include "channels/serial_channel.h"
#include "cli/transport.h"

namespace {

// The node a path leads to (links followed), "" when none.
std::string NodeOf(const std::string& path) {
    char resolved[PATH_MAX];
    if (realpath(path.c_str(), resolved) == nullptr) {
        return "";
    }
    return resolved;
}

std::vector<HidDeviceInfo> MatchingUnits(const StationSlot& slot) {
    return MatchingHidDevices(SystemHidBackend().Enumerate(), slot.target.vendorId,
                              slot.target.productId, slot.target.hidSerial);
}

}  // namespace

bool UdevRuns() {
    return access("/run/udev/control", F_OK) == 0;
}

bool UdevAnnounces(const StationSlot& slot) {
    switch (slot.target.kind) {
        case CHANNEL_HID:
            return true;
        case CHANNEL_SERIAL:
            if (IsUsbPortSelector(slot.selector)) {
                return true;
            }
            // udev makes the nodes of real ports and their links below /dev; the kernel's
            // pseudo-terminals and links made elsewhere are nobody's to announce.
            return slot.selector.rfind("/dev/", 0) == 0 && slot.selector.rfind("/dev/pts/", 0) != 0;
        default:
            return false;
    }
}

bool CUnitWatch::TakeEvents() {
    bool any = false;
    while (m_monitor.ReadEvent()) {
        any = true;
    }
    return any;
}

std::string FindUnit(const StationSlot& slot, std::string& why) {
    if (slot.target.kind == CHANNEL_HID) {
        const std::vector<HidDeviceInfo> units = MatchingUnits(slot);
        why = units.empty() ? "no such HID device" : "";
        return units.empty() ? "" : units.front().path;
    }
    if (slot.target.kind != CHANNEL_SERIAL) {
        return "";
    }
    std::string path = slot.selector;
    if (IsUsbPortSelector(slot.selector)) {
        ChannelTarget target;
        if (ResolveSerialPort(slot.selector, target, why) != PortLookup::Found) {
            return "";
        }
        path = target.serialPath;
    }
    const std::string node = NodeOf(path);
    if (node.empty()) {
        why = path + ": not there";
        return "";
    }
    // The node is there; it is the unit's only once it can be opened (udev may still be
    // setting its group and mode).
    const int fd = open(node.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int code = errno;
        why = node + ": " + std::strerror(code);
        return "";
    }
    close(fd);
    why.clear();
    return node;
}

bool UnitLeft(const StationSlot& slot, const std::string& node) {
    if (slot.target.kind == CHANNEL_HID) {
        for (const HidDeviceInfo& unit : MatchingUnits(slot)) {
            if (unit.path == node) {
                return false;
            }
        }
        return true;
    }
    if (slot.target.kind != CHANNEL_SERIAL) {
        return true;
    }
    if (IsUsbPortSelector(slot.selector)) {
        ChannelTarget target;
        std::string error;
        return ResolveSerialPort(slot.selector, target, error) != PortLookup::Found ||
               NodeOf(target.serialPath) != node;
    }
    // A path that leads to another node is another unit (a test's link made anew): this one left.
    return NodeOf(slot.selector) != node;
}

UnitIdentity IdentifyUnit(const StationSlot& slot, const std::string& node) {
    UnitIdentity identity;
    identity.node = node;
    if (slot.target.kind == CHANNEL_HID) {
        for (const HidDeviceInfo& unit : MatchingUnits(slot)) {
            if (unit.path == node) {
                identity.usbSerial = unit.serial;
            }
        }
        return identity;
    }
    if (slot.target.kind != CHANNEL_SERIAL || node.empty()) {
        return identity;
    }
    for (const SerialPortInfo& port : CSerialChannel::ListPorts()) {
        if (NodeOf(port.path) == node) {
            identity.byIdPath = port.byIdPath;
            identity.usbSerial = port.usb.present ? port.usb.serial : "";
            break;
        }
    }
    return identity;
}
