#include "diagnostics/port_holders.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace {

// Unix 98 pseudo-terminals: slaves on majors 136 to 143, the multiplexer /dev/ptmx on 5:2.
constexpr unsigned PTY_SLAVE_FIRST_MAJOR = 136;
constexpr unsigned PTY_SLAVE_LAST_MAJOR = 143;
constexpr unsigned PTY_SLAVES_PER_MAJOR = 256;
const dev_t PTMX_DEVICE = makedev(5, 2);

// The pty number of a slave device, -1 for any other device.
long PtyIndex(dev_t device) {
    const unsigned major = ::major(device);
    if (major < PTY_SLAVE_FIRST_MAJOR || major > PTY_SLAVE_LAST_MAJOR) {
        return -1;
    }
    return static_cast<long>((major - PTY_SLAVE_FIRST_MAJOR) * PTY_SLAVES_PER_MAJOR +
                             ::minor(device));
}

// The pty number of a master descriptor, from its "tty-index:" line in fdinfo; -1 when unknown.
long MasterIndex(const std::string& fdinfo) {
    std::ifstream in(fdinfo);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("tty-index:", 0) == 0) {
            return std::strtol(line.c_str() + 10, nullptr, 10);
        }
    }
    return -1;
}

// What identifies an open node: a character device by its device number (several nodes may
// name the same device), anything else by its file system and inode.
struct NodeKey {
    bool characterDevice = false;
    dev_t device = 0;
    ino_t inode = 0;
    dev_t special = 0;

    bool Matches(const struct stat& info) const {
        if (characterDevice && S_ISCHR(info.st_mode)) {
            return info.st_rdev == special;
        }
        return info.st_dev == device && info.st_ino == inode;
    }
};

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
    std::getline(in, name);
    return name;
}

// Kernel threads have an empty command line and open no device nodes of users.
bool IsKernelThread(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
    return in && in.peek() == std::ifstream::traits_type::eof();
}

void AddHolder(NodeHolders& holders, pid_t pid) {
    for (const std::vector<ProcessRef>* known : {&holders.processes, &holders.otherEnd}) {
        for (const ProcessRef& process : *known) {
            if (process.pid == pid) {
                return;
            }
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
        const dev_t device = makedev(major, minor);
        for (const auto& [path, key] : keys) {
            if (key.device == device && key.inode == static_cast<ino_t>(inode)) {
                AddHolder(result[path], static_cast<pid_t>(std::stol(pidText)));
            }
        }
    }
}

// Adds `pid` to the holders of every node in `keys` that one of its descriptors in `fds` has
// open, or to the far end of a pseudo-terminal whose master it holds as well.
void ScanDescriptors(pid_t pid, DIR* fds, const std::map<std::string, NodeKey>& keys,
                     std::map<std::string, NodeHolders>& result) {
    const std::string folder = "/proc/" + std::to_string(pid);
    std::vector<std::string> held;
    std::vector<long> masters;
    while (const dirent* entry = readdir(fds)) {
        if (!IsNumber(entry->d_name)) {
            continue;
        }
        struct stat info {};
        if (stat((folder + "/fd/" + entry->d_name).c_str(), &info) != 0) {
            continue;
        }
        if (S_ISCHR(info.st_mode) && info.st_rdev == PTMX_DEVICE) {
            masters.push_back(MasterIndex(folder + "/fdinfo/" + entry->d_name));
        }
        for (const auto& [path, key] : keys) {
            if (key.Matches(info)) {
                held.push_back(path);
            }
        }
    }
    for (const std::string& path : held) {
        const NodeKey& key = keys.at(path);
        const long index = key.characterDevice ? PtyIndex(key.special) : -1;
        NodeHolders& holders = result[path];
        if (index < 0 || std::find(masters.begin(), masters.end(), index) == masters.end()) {
            AddHolder(holders, pid);
        } else if (holders.otherEnd.empty() || holders.otherEnd.back().pid != pid) {
            holders.otherEnd.push_back({pid, ProgramOf(pid)});
        }
    }
}

}  // namespace

std::map<std::string, NodeHolders> FindNodeHolders(const std::vector<std::string>& paths) {
    std::map<std::string, NodeHolders> result;
    std::map<std::string, NodeKey> keys;
    for (const std::string& path : paths) {
        result[path];
        struct stat info {};
        if (stat(path.c_str(), &info) == 0) {
            keys[path] = {S_ISCHR(info.st_mode), info.st_dev, info.st_ino, info.st_rdev};
        }
    }
    if (keys.empty()) {
        return result;
    }
    uint32_t hidden = 0;
    for (pid_t pid : ProcessIds()) {
        const std::string fdFolder = "/proc/" + std::to_string(pid) + "/fd";
        DIR* fds = opendir(fdFolder.c_str());
        if (fds == nullptr) {
            // EACCES: another user's process. ENOENT: it ended meanwhile, nothing hidden.
            const bool refused = errno == EACCES || errno == EPERM;
            hidden += refused && !IsKernelThread(pid) ? 1 : 0;
            continue;
        }
        ScanDescriptors(pid, fds, keys, result);
        closedir(fds);
    }
    AddLockHolders(keys, result);
    for (auto& [path, holders] : result) {
        holders.hiddenProcesses = hidden;
        std::sort(holders.processes.begin(), holders.processes.end(),
                  [](const ProcessRef& a, const ProcessRef& b) { return a.pid < b.pid; });
    }
    return result;
}

std::vector<ProcessRef> FindRunningPrograms(const std::vector<std::string>& programs) {
    std::vector<ProcessRef> found;
    for (pid_t pid : ProcessIds()) {
        const std::string name = ProgramOf(pid);
        if (std::find(programs.begin(), programs.end(), name) != programs.end()) {
            found.push_back({pid, name});
        }
    }
    return found;
}

std::string DescribeProcesses(const std::vector<ProcessRef>& processes) {
    std::string text;
    for (const ProcessRef& process : processes) {
        text += (text.empty() ? "" : ", ") +
                (process.program.empty() ? "a process" : process.program) + " (PID " +
                std::to_string(process.pid) + ")";
    }
    return text;
}
