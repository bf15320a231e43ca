#pragma once

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

// Runs `work` in a forked child that has dropped every privilege to the unprivileged user and
// group 65534 (nobody/nogroup), and returns the text it produced; "child failed" when the child
// could not drop its privileges or died. The child never returns into the test runner.
// Needs root (the tests run as root on the build machines); callers skip otherwise.
inline std::string RunAsNobody(const std::function<std::string()>& work) {
    constexpr uid_t NOBODY = 65534;
    int ends[2];
    if (pipe(ends) != 0) {
        return "child failed";
    }
    const pid_t pid = fork();
    if (pid == 0) {
        close(ends[0]);
        if (setgroups(0, nullptr) != 0 || setgid(NOBODY) != 0 || setuid(NOBODY) != 0) {
            _exit(1);
        }
        const std::string text = work();
        const bool written =
            write(ends[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
        _exit(written ? 0 : 1);
    }
    close(ends[1]);
    std::string text;
    char buffer[4096];
    ssize_t got = 0;
    while (pid > 0 && (got = read(ends[0], buffer, sizeof buffer)) > 0) {
        text.append(buffer, static_cast<size_t>(got));
    }
    close(ends[0]);
    int status = 0;
    const bool ok =
        pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return ok ? text : "child failed";
}
