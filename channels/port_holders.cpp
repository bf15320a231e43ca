/*
 * Finds which processes hold given device nodes by reading /proc. Each path is first reduced to a
 * key with stat; then every process's open descriptors are compared with the keys, and the
 * kernel's lock table adds processes that hold a lock on a node. Results are gathered per path,
 * without duplicates and in PID order. A second search looks for running processes by program
 * name.
 */
#include "channels/port_holders.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace {

// What identifies an open node: a character device by its device number (several nodes may
// name the same device), anything else by its file system and inode.
struct NodeKey {
    // `device` and `inode` locate the node in its file system; `special` is the device number it
    // stands for and counts only for character devices.
    bool characterDevice = false;
    dev_t device = 0;
    ino_t inode = 0;
    dev_t special = 0;

    bool Matches(const struct stat& info) const {
        // Comparing device numbers finds a holder that opened the same device through another
        // node, whose inode differs.
        if (characterDevice && S_ISCHR(info.st_mode)) {
            return info.st_rdev == special;
        }
        return info.st_dev == device && info.st_ino == inode;
    }
};

// Digits only, and at least one: this picks the PID folders out of /proc, skips "." and "..", and
// rejects a lock owner of "-1".
bool IsNumber(const char* text) {
    if (*text == '\0') {
        return false;
    }
    for (; *text != '\0'; ++text) {
        if (!std::isdigit(static_cast<unsigned char>(*text))) {
            return false;
        }
    }
    return true;
}

std::vector<pid_t> ProcessIds() {
    std::vector<pid_t> pids;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) {
        return pids;
    }
    while (const dirent* entry = readdir(proc)) {
        if (IsNumber(entry->d_name)) {
            pids.push_back(static_cast<pid_t>(std::stol(entry->d_name)));
        }
    }
    closedir(proc);
    std::sort(pids.begin(), pids.end());
    return pids;
}

std::string ProgramOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    // If the process has ended meanwhile the file does not open and the name stays "".
    std::getline(in, name);
    return name;
}

void AddHolder(NodeHolders& holders, pid_t pid) {
    // A process may have the node open on several descriptors and lock it as well, yet it is
    // listed once.
    for (const ProcessRef& known : holders.processes) {
        if (known.pid == pid) {
            return;
        }
    }
    holders.processes.push_back({pid, ProgramOf(pid)});
}

// Lines such as "1: FLOCK  ADVISORY  WRITE 4242 00:19:7 0 EOF": the PID, then the file's
// device (major:minor in hex) and inode. "->" lines are waiters, not holders.
void AddLockHolders(const std::map<std::string, NodeKey>& keys,
                    std::map<std::string, NodeHolders>& result) {
    std::ifstream locks("/proc/locks");
    std::string line;
    while (std::getline(locks, line)) {
        std::istringstream fields(line);
        std::string ordinal, kind, mode, access, pidText, file;
        if (!(fields >> ordinal >> kind) || kind == "->" ||
            !(fields >> mode >> access >> pidText >> file)) {
            continue;
        }
        unsigned major = 0;
        unsigned minor = 0;
        unsigned long long inode = 0;
        if (std::sscanf(file.c_str(), "%x:%x:%llu", &major, &minor, &inode) != 3 ||
            !IsNumber(pidText.c_str())) {
            continue;
        }
        // The lock table names the file itself, so the match uses the file system's device and the
        // inode, not the device number the node stands for.
        const dev_t device = makedev(major, minor);
        for (const auto& [path, key] : keys) {
            if (key.device == device && key.inode == static_cast<ino_t>(inode)) {
                AddHolder(result[path], static_cast<pid_t>(std::stol(pidText)));
            }
        }
    }
}

}  // namespace

std::map<std::string, NodeHolders> FindNodeHolders(const std::vector<std::string>& paths) {
    std::map<std::string, NodeHolders> result;
    std::map<std::string, NodeKey> keys;
    for (const std::string& path : paths) {
        // Creates an entry for every path asked about, so one that does not exist still appears,
        // with no holders.
        result[path];
        struct stat info {};
        if (stat(path.c_str(), &info) == 0) {
            keys[path] = {S_ISCHR(info.st_mode), info.st_dev, info.st_ino, info.st_rdev};
        }
    }
    // No path could be examined, so the walk over all processes is skipped.
    if (keys.empty()) {
        return result;
    }
    uint32_t hidden = 0;
    for (pid_t pid : ProcessIds()) {
        const std::string fdFolder = "/proc/" + std::to_string(pid) + "/fd";
        DIR* fds = opendir(fdFolder.c_str());
        if (fds == nullptr) {
            // EACCES: another user's process. ENOENT: it ended meanwhile, nothing hidden.
            hidden += errno == EACCES || errno == EPERM ? 1 : 0;
            continue;
        }
        while (const dirent* entry = readdir(fds)) {
            if (!IsNumber(entry->d_name)) {
                continue;
            }
            struct stat info {};
            // stat follows the descriptor's link to the open file itself. It fails when the
            // descriptor was closed in the meantime.
            if (stat((fdFolder + "/" + entry->d_name).c_str(), &info) != 0) {
                continue;
            }
            for (const auto& [path, key] : keys) {
                if (key.Matches(info)) {
                    AddHolder(result[path], pid);
                }
            }
        }
        closedir(fds);
    }
    AddLockHolders(keys, result);
    for (auto& [path, holders] : result) {
        // The count belongs to the whole pass, so every path gets the same number.
        holders.hiddenProcesses = hidden;
        std::sort(holders.processes.begin(), holders.processes.end(),
                  [](const ProcessRef& a, const ProcessRef& b) { return a.pid < b.pid; });
    }
    return result;
}

std::vector<ProcessRef> FindRunningPrograms(const std::vector<std::string>& programs) {
    std::vector<ProcessRef> found;
    for (pid_t pid : ProcessIds()) {
        // The kernel cuts this name to 15 characters, so a longer entry in `programs` cannot
        // match.
        const std::string name = ProgramOf(pid);
        if (std::find(programs.begin(), programs.end(), name) != programs.end()) {
            found.push_back({pid, name});
        }
    }
    return found;
}
