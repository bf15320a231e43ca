#pragma once

#include <functional>
#include <string>

#include "cli/console.h"
#include "link/channel_target.h"

// True when the device `target` names is there to be opened: the serial port's node exists, a
// USB HID device with the ids (and serial number) is plugged in. UDP has no such test: true.
bool DevicePresent(const ChannelTarget& target);
// True when it is present and this user may open it (a serial node udev has given its access).
bool DeviceReady(const ChannelTarget& target);

// Waits until `present` says yes, at most `seconds`, looking every 200 ms and saying once that it
// waits for `name`. False when the time ran out or the command was interrupted.
bool WaitForDevice(const std::function<bool()>& present, double seconds, const std::string& name,
                   CConsole& console);
