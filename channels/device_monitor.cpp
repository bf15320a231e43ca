/*
 * Listens for udev device events through a monitor socket and hands them out one at a time. Start
 * creates the udev context, then the monitor; Stop releases them in reverse, and a null monitor is
 * what Fd and ReadEvent take as "not started". A caller waits on the descriptor from Fd, then
 * calls ReadEvent.
 */
#include "channels/device_monitor.h"

#include <libudev.h>

CDeviceMonitor::~CDeviceMonitor() {
    Stop();
}

bool CDeviceMonitor::Start(const std::vector<std::string>& subsystems) {
    Stop();
    m_pUdev = udev_new();
    if (m_pUdev == nullptr) {
        return false;
    }
    // Events as udev publishes them, after its rules have run, so the node exists on "add".
    m_pMonitor = udev_monitor_new_from_netlink(m_pUdev, "udev");
    if (m_pMonitor == nullptr) {
        Stop();
        return false;
    }
    // Filters go in before receiving is enabled. An event passes when it matches one of them; an
    // empty list sets no filter, so events of every subsystem arrive.
    for (const std::string& subsystem : subsystems) {
        if (udev_monitor_filter_add_match_subsystem_devtype(m_pMonitor, subsystem.c_str(),
                                                            nullptr) < 0) {
            Stop();
            return false;
        }
    }
    if (udev_monitor_enable_receiving(m_pMonitor) < 0) {
        Stop();
        return false;
    }
    return true;
}

void CDeviceMonitor::Stop() {
    if (m_pMonitor != nullptr) {
        udev_monitor_unref(m_pMonitor);
        m_pMonitor = nullptr;
    }
    if (m_pUdev != nullptr) {
        udev_unref(m_pUdev);
        m_pUdev = nullptr;
    }
}

int CDeviceMonitor::Fd() const {
    return m_pMonitor != nullptr ? udev_monitor_get_fd(m_pMonitor) : -1;
}

std::optional<DeviceEvent> CDeviceMonitor::ReadEvent() {
    if (m_pMonitor == nullptr) {
        return std::nullopt;
    }
    // The monitor's socket is non-blocking: with nothing waiting this returns null at once.
    udev_device* device = udev_monitor_receive_device(m_pMonitor);
    if (device == nullptr) {
        return std::nullopt;
    }
    DeviceEvent event;
    const char* action = udev_device_get_action(device);
    const char* node = udev_device_get_devnode(device);
    // Both strings belong to the device, so they are copied before the unref below.
    event.action = action != nullptr ? action : "";
    event.devnode = node != nullptr ? node : "";
    udev_device_unref(device);
    return event;
}
