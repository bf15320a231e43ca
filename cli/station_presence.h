#pragma once

#include <string>

#include "channels/device_monitor.h"
#include "cli/station.h"

// How a station sees units arrive and leave. Where udev announces a slot's node (a USB serial
// port by its node, by-id or by-path link, or usb: selector; a HID device) the station sleeps
// on udev's monitor and looks when an event comes; elsewhere (pseudo-terminals, links of one's
// own, a machine without udevd) it looks every POLL_MS.

constexpr int POLL_MS = 200;

// True when udevd runs on this machine (its control socket exists).
bool UdevRuns();
// True when udev announces the device of `slot` (see above); UDP slots: false.
bool UdevAnnounces(const StationSlot& slot);

// udev's events for ttys and hidraw devices. Owned and used by the station's thread.
class CUnitWatch {
  public:
    // Starts listening; false when udev cannot be listened to (then every slot is polled).
    bool Start() { return m_monitor.Start({"tty", "hidraw"}); }
    // The descriptor to poll; -1 when not listening.
    int Fd() const { return m_monitor.Fd(); }
    // Takes every waiting event; true when any came, so that the slots are looked at again.
    bool TakeEvents();

  private:
    CDeviceMonitor m_monitor;
};

// Where the unit of a serial or HID slot is now: its node when the node is there and can be
// opened (HID: the device is listed), "" when not (`why` then says what is missing, for the
// trace). UDP slots have no presence: "".
std::string FindUnit(const StationSlot& slot, std::string& why);
// True when the unit that was at `node` has left the slot: the slot's path no longer leads to a
// node (HID: no matching device is listed).
bool UnitLeft(const StationSlot& slot, const std::string& node);
// The unit's identity from the system's device database: by-id link and USB serial number
// of a serial node, the serial number of a HID device.
UnitIdentity IdentifyUnit(const StationSlot& slot, const std::string& node);
