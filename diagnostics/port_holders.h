#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

// Which processes hold a device node open, found the way `fuser` finds them: through the open
// file descriptors under /proc/PID/fd, plus the advisory locks in /proc/locks (which show the
// locking process even when its descriptors are hidden from us). Looks only; signals nobody.

struct ProcessRef {
    pid_t pid = 0;
    std::string program;  // /proc/PID/comm, "" when it cannot be read
};

struct NodeHolders {
    std::vector<ProcessRef> processes;  // by ascending PID
    // For a pseudo-terminal: the processes that hold its master as well (a simulated device
    // serving the line). They are the far end of the line, not users of the port.
    std::vector<ProcessRef> otherEnd;
    // Processes whose descriptors this process may not look at (another user's, without
    // privileges): any of them may hold the node unseen.
    uint32_t hiddenProcesses = 0;
};

// The holders of each of `paths` (keys as given). One pass over /proc for all of them. A path
// that does not exist gets an empty entry. The calling process counts like any other.
std::map<std::string, NodeHolders> FindNodeHolders(const std::vector<std::string>& paths);

// The running processes whose program name (comm) is one of `programs`, by ascending PID.
std::vector<ProcessRef> FindRunningPrograms(const std::vector<std::string>& programs);

// "minicom (PID 812), a process (PID 913)": the processes for people, in the order given.
std::string DescribeProcesses(const std::vector<ProcessRef>& processes);
