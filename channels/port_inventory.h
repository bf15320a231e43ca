#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "channels/tty_devices.h"
#include "diagnostics/node_access.h"
#include "diagnostics/port_holders.h"

// One serial port described for the faces: where it is, what is behind it (CSerialChannel::
// ListPorts), and whether it can be opened now (DescribePortStates). Filled without opening the
// port.

enum class PortState {
    Free,           // this process may open it and no process holds it
    Busy,           // another process holds it open (see `holders`)
    NotAccessible,  // this process may not open it (see `access` for why and the fix)
};

struct SerialPortInfo {
    uint32_t number = 0;   // the n of "COMn", 1 to 128, stable for the same path during a run
    std::string path;      // device node, for example "/dev/ttyUSB0"
    std::string byIdPath;  // its /dev/serial/by-id/... link, "" when udev made none
    UsbIdentity usb;       // the USB device behind it, when there is one
    bool modemManagerIgnores = false;
    // Filled by DescribePortStates only.
    PortState state = PortState::Free;
    NodeHolders holders;
    NodeAccess access;
    // Whether udev manages the node (not so for a pseudo-terminal named on the command line),
    // and what a rule for it matches on: the USB ids, else the kernel's name.
    bool udevManaged = false;
    UdevMatch udev;
};

// Fills `byIdPath` of each port from the links in `devRoot`/serial/by-id ("/dev" on a real
// system).
void FindByIdPaths(std::vector<SerialPortInfo>& ports, const std::string& devRoot);
// Fills `holders`, `access` and `state` of each port from the system, in one pass over /proc
// for all of them: for the listings that show whether a port can be opened, not for choosing
// one (the pass reads every process's descriptors).
void DescribePortStates(std::vector<SerialPortInfo>& ports);
