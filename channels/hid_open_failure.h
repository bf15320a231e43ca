#pragma once

#include <string>

#include "channels/hid_backend.h"

// Why the one present device that matched would not open, and what the user can do about it,
// in the system's terms: on Linux the node's owner, group and mode, its holders, or the udev
// rule to install; on Windows the system's reason for the last refusal of the HID back end.
// Starts with the device's path. Called right after IHidBackend::Open returned null.
std::string DescribeHidOpenFailure(const HidDeviceInfo& device);
