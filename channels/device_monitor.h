#pragma once

#include <optional>
#include <string>
#include <vector>

struct udev;
struct udev_monitor;

// One device that came or went.
struct DeviceEvent {
    std::string action;   // "add", "remove", "change", ...
    std::string devnode;  // for example "/dev/hidraw3"; "" when the event carries none
};

// Watches the system's devices of some subsystems through udev: the window its hidraw devices, so
// that it can tell when the open HID device is unplugged (compare `devnode` of a "remove" event
// with CHidChannel::MatchesDevicePath); a station its ttys and hidraw devices, to see units
// arrive and leave. Owned and used by one thread.
class CDeviceMonitor {
  public:
    CDeviceMonitor() = default;
    ~CDeviceMonitor();
    CDeviceMonitor(const CDeviceMonitor&) = delete;
    CDeviceMonitor& operator=(const CDeviceMonitor&) = delete;

    // Starts listening to the events of `subsystems` ("hidraw", "tty"); false when udev is not
    // available (a container without udevd, say).
    bool Start(const std::vector<std::string>& subsystems = {"hidraw"});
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
