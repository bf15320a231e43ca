#pragma once

#include <optional>
#include <string>

struct udev;
struct udev_monitor;

// One hidraw device that came or went.
struct DeviceEvent {
    std::string action;   // "add", "remove", "change", ...
    std::string devnode;  // for example "/dev/hidraw3"; "" when the event carries none
};

// Watches the system's hidraw devices through udev so that the window can tell when the open
// HID device is unplugged (compare `devnode` of a "remove" event with
// CHidChannel::MatchesDevicePath). Owned and used by one thread (the window's).
class CDeviceMonitor {
  public:
    CDeviceMonitor() = default;
    ~CDeviceMonitor();
    CDeviceMonitor(const CDeviceMonitor&) = delete;
    CDeviceMonitor& operator=(const CDeviceMonitor&) = delete;

    // Starts listening; false when udev is not available (a container without udevd, say).
    bool Start();
    void Stop();
    // The descriptor that becomes readable when an event waits (for poll or a QSocketNotifier);
    // -1 while not started. Owned by the monitor.
    int Fd() const;
    // Takes one waiting event without blocking; nullopt when none waits or not started.
    std::optional<DeviceEvent> ReadEvent();

  private:
    udev* m_pUdev = nullptr;
    udev_monitor* m_pMonitor = nullptr;
};
