/*
 * Writes whole texts to a descriptor and asks a terminal for its width, using plain system calls.
 */
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

#include "cli/console.h"

bool WriteAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t written = ::write(fd, text.data() + done, text.size() - done);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        // A write may take only part of the text, so the next round continues behind it.
        done += static_cast<size_t>(written);
    }
    return true;
}

size_t TerminalColumns(int fd) {
    winsize size{};
    return ioctl(fd, TIOCGWINSZ, &size) == 0 ? size.ws_col : 0;
}
