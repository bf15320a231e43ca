#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "diagnostics/udev_rule.h"

// Whether this process may open a device node for reading and writing, and when not, why and
// what would change it on this system. Looks only (stat, access, the group database): the node
// is never opened, because opening a serial port raises DTR and resets many boards.

enum class NodeFix {
    None,             // accessible, or nothing this system offers would help (see `error`)
    JoinGroup,        // the node's group may read and write it: join `group`
    LogInAgain,       // the account is in `group` already, but this session started before that
    InstallUdevRule,  // the node's group grants nothing useful: install `udevRule`
    RunAsOwner,       // not a node udev manages (a pseudo-terminal): only `owner` may open it
};

struct NodeAccess {
    bool exists = false;
    bool accessible = false;  // read and write allowed now (ACLs and capabilities included)
    int error = 0;            // errno of the failed check: ENOENT, EACCES, ...
    uint32_t ownerId = 0;
    uint32_t groupId = 0;
    std::string owner;  // user name, or the number when the user database does not know it
    std::string group;  // group name, likewise
    mode_t mode = 0;    // the permission bits (07777 part)
    bool characterDevice = false;
    NodeFix fix = NodeFix::None;
    std::string udevRule;  // the rule text for InstallUdevRule
};

// Diagnoses `path` for this process. `udev` names the device when udev manages the node (so
// that a rule can be written for it); null for nodes outside udev (pseudo-terminals, files).
NodeAccess DiagnoseNodeAccess(const std::string& path, const UdevMatch* udev);

// "crw-rw----" for the node's type and permission bits.
std::string ModeText(const NodeAccess& access);

// "/dev/ttyUSB0 (root:dialout crw-rw----)": the node with its owner, group and mode.
std::string DescribeNode(const std::string& path, const NodeAccess& access);

// The fix as the user would type it, for example "add yourself to the group dialout: sudo
// usermod -aG dialout $USER, then log out and in again"; a udev rule follows on lines of its
// own. "" when the node is accessible or it does not exist.
std::string NodeFixAdvice(const NodeAccess& access);
