/*
 * Explains why a node cannot be opened for reading and writing, and words the remedy.
 * DiagnoseNodeAccess gathers the facts from stat, an access check and the user and group
 * databases, then picks one fix; ModeText, DescribeNode and NodeFixAdvice turn the filled
 * NodeAccess into text without asking the system again. The advice therefore describes the moment
 * of the diagnosis.
 */
#include "diagnostics/node_access.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace {

constexpr mode_t GROUP_READ_WRITE = S_IRGRP | S_IWGRP;
constexpr gid_t ROOT_GROUP = 0;

std::string UserName(uid_t id) {
    const passwd* entry = getpwuid(id);
    return entry != nullptr ? entry->pw_name : std::to_string(id);
}

std::string GroupName(gid_t id) {
    const group* entry = getgrgid(id);
    return entry != nullptr ? entry->gr_name : std::to_string(id);
}

// The groups this process runs with: the effective group and the supplementary ones.
bool ProcessHasGroup(gid_t id) {
    // Tested apart because getgroups need not include the effective group.
    if (getegid() == id) {
        return true;
    }
    // A size of 0 asks for the number of groups without storing them.
    const int count = getgroups(0, nullptr);
    if (count <= 0) {
        return false;
    }
    std::vector<gid_t> groups(static_cast<size_t>(count));
    const int got = getgroups(count, groups.data());
    return got > 0 && std::find(groups.begin(), groups.begin() + got, id) != groups.begin() + got;
}

// The groups the account has in the group database; a session started before `usermod -aG`
// does not have the new one yet.
bool AccountHasGroup(gid_t id) {
    const passwd* entry = getpwuid(geteuid());
    if (entry == nullptr) {
        return false;
    }
    // Copied because the entry lies in storage that later user database lookups may overwrite.
    const std::string name = entry->pw_name;
    const gid_t primary = entry->pw_gid;
    int count = 64;
    std::vector<gid_t> groups(static_cast<size_t>(count));
    // When the array is too small, getgrouplist fails and puts the needed size in `count`, so one
    // retry with that size follows. On success `count` is the number of groups found, which bounds
    // the search below.
    if (getgrouplist(name.c_str(), primary, groups.data(), &count) < 0) {
        groups.resize(static_cast<size_t>(count));
        if (getgrouplist(name.c_str(), primary, groups.data(), &count) < 0) {
            return false;
        }
    }
    return std::find(groups.begin(), groups.begin() + count, id) != groups.begin() + count;
}

}  // namespace

NodeAccess DiagnoseNodeAccess(const std::string& path, const UdevMatch* udev) {
    NodeAccess result;
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) {
        // With `exists` left false, the owner, group and mode stay unset, and DescribeNode shows
        // the bare path.
        result.error = errno;
        return result;
    }
    result.exists = true;
    result.ownerId = info.st_uid;
    result.groupId = info.st_gid;
    result.owner = UserName(info.st_uid);
    result.group = GroupName(info.st_gid);
    result.mode = info.st_mode & 07777;
    result.characterDevice = S_ISCHR(info.st_mode);
    // The kernel's own answer, with ACLs (logind's uaccess) and capabilities counted.
    if (faccessat(AT_FDCWD, path.c_str(), R_OK | W_OK, AT_EACCESS) == 0) {
        result.accessible = true;
        return result;
    }
    // Saved at once, since the group and user lookups below may change errno.
    result.error = errno;
    // Other errors are not about permission, so no group or rule would help; `fix` stays None and
    // NodeFixAdvice gives the system's error text.
    if (result.error != EACCES && result.error != EPERM) {
        return result;
    }
    // Membership of the root group is no advice to give; such a node needs a rule instead.
    const bool groupGrants =
        (result.mode & GROUP_READ_WRITE) == GROUP_READ_WRITE && info.st_gid != ROOT_GROUP;
    // The process's groups differ from the account's when the login predates the change. For a
    // node with mode 0660 and group dialout, an account already listed there needs a new login;
    // any other must join first. Mode 0640 does not get here, as both group bits are required.
    if (groupGrants && !ProcessHasGroup(info.st_gid)) {
        result.fix = AccountHasGroup(info.st_gid) ? NodeFix::LogInAgain : NodeFix::JoinGroup;
    } else if (groupGrants) {
        result.fix = NodeFix::None;  // in the group and still refused: an ACL or a security module
    } else if (udev != nullptr) {
        result.fix = NodeFix::InstallUdevRule;
        result.udevRule = UdevRuleText(*udev, UdevFallbackGroup());
    } else {
        // Without a udev match there is no device to write a rule for, which leaves the owner's
        // own access.
        result.fix = NodeFix::RunAsOwner;
    }
    return result;
}

std::string ModeText(const NodeAccess& access) {
    std::string text = access.characterDevice ? "c" : "-";
    const char letters[] = "rwx";
    // Walks owner, group and others from the highest bit down: shift 6 with bit 0 tests 0400, the
    // owner's read bit. Mode 0660 gives "rw-rw----"; set-ID and sticky bits are not shown.
    for (int shift = 6; shift >= 0; shift -= 3) {
        for (int bit = 0; bit < 3; ++bit) {
            const mode_t mask = static_cast<mode_t>(1u << (shift + 2 - bit));
            text += (access.mode & mask) != 0 ? letters[bit] : '-';
        }
    }
    return text;
}

std::string DescribeNode(const std::string& path, const NodeAccess& access) {
    if (!access.exists) {
        return path;
    }
    return path + " (" + access.owner + ":" + access.group + " " + ModeText(access) + ")";
}

std::string NodeFixAdvice(const NodeAccess& access) {
    if (!access.exists || access.accessible) {
        return "";
    }
    switch (access.fix) {
        case NodeFix::JoinGroup:
            return "add yourself to the group " + access.group + ": sudo usermod -aG " +
                   access.group + " $USER, then log out and in again";
        case NodeFix::LogInAgain:
            return "you were added to the group " + access.group +
                   " after this session started: log out and in again (or run `newgrp " +
                   access.group + "`)";
        case NodeFix::InstallUdevRule: {
            std::string rule = access.udevRule;
            // Drops the rule's final newline so the advice does not end in an empty line.
            if (!rule.empty() && rule.back() == '\n') {
                rule.pop_back();
            }
            return std::string("install a udev rule: put the lines below into ") + UDEV_RULE_FILE +
                   ", then run `" + UDEV_RELOAD_COMMAND + "` (or plug the device in again)\n" +
                   rule;
        }
        case NodeFix::RunAsOwner:
            return "only its owner " + access.owner + " may open it: run as " + access.owner;
        case NodeFix::None:
            break;
    }
    // With fix None, a permission error means the group bits grant access and the process is in
    // the group, so the refusal comes from beyond the mode.
    if (access.error == EACCES || access.error == EPERM) {
        return std::string(std::strerror(access.error)) +
               " although its mode grants access: an ACL or a security module refuses it "
               "(see getfacl and the system log)";
    }
    return std::strerror(access.error);
}
