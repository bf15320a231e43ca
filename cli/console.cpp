#include "cli/console.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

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
        done += static_cast<size_t>(written);
    }
    return true;
}

CConsole::CConsole(Settings settings) : m_settings(std::move(settings)) {}

void CConsole::WriteLine(int fd, const std::string& text) {
    std::lock_guard<std::mutex> lock(m_lock);
    EraseProgressLocked();
    std::string line;
    if (!m_settings.label.empty()) {
        line = "[" + m_settings.label + "] ";
    }
    line += text;
    line += '\n';
    WriteAll(fd, line);
}

void CConsole::LogLine(const std::string& line) {
    if (!m_settings.quiet && !m_settings.jsonLines) {
        WriteLine(m_settings.logToStderr ? STDERR_FILENO : STDOUT_FILENO, line);
    }
}

void CConsole::Result(const std::string& text) {
    WriteLine(STDOUT_FILENO, text);
}

void CConsole::Event(const std::string& json) {
    std::lock_guard<std::mutex> lock(m_lock);
    WriteAll(STDOUT_FILENO, json + "\n");
}

void CConsole::Error(const std::string& text) {
    WriteLine(STDERR_FILENO, text);
}

void CConsole::Note(const std::string& text) {
    if (!m_settings.quiet) {
        WriteLine(STDERR_FILENO, text);
    }
}

void CConsole::Trace(double seconds, bool outgoing, const uint8_t* bytes, size_t count) {
    std::string line;
    char piece[48];
    std::snprintf(piece, sizeof(piece), "[%10.6f] %s %3zu:", seconds, outgoing ? "tx" : "rx",
                  count);
    line = piece;
    for (size_t i = 0; i < count; ++i) {
        std::snprintf(piece, sizeof(piece), " %02X", bytes[i]);
        line += piece;
    }
    WriteLine(STDERR_FILENO, line);
}

size_t CConsole::ProgressWidth() const {
    winsize size{};
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_col < 2) {
        return 0;
    }
    return size.ws_col - 1u;
}

void CConsole::Progress(const std::string& text, bool final) {
    if (m_settings.quiet) {
        return;
    }
    switch (m_settings.progress) {
        case ProgressStyle::None:
            return;
        case ProgressStyle::Redraw: {
            std::lock_guard<std::mutex> lock(m_lock);
            // Carriage return and erase-to-end-of-line: the line redraws itself in place. The
            // text is already cut to the width, so that the terminal never wraps it.
            WriteAll(STDERR_FILENO, "\r" + text + "\033[K");
            m_bProgressShown = true;
            return;
        }
        case ProgressStyle::Plain: {
            const auto now = std::chrono::steady_clock::now();
            {
                std::lock_guard<std::mutex> lock(m_lock);
                if (!final && now - m_lastPlainProgress < PLAIN_PROGRESS_PERIOD) {
                    return;
                }
                m_lastPlainProgress = now;
            }
            WriteLine(STDERR_FILENO, text);
            return;
        }
    }
}

void CConsole::EndProgress() {
    std::lock_guard<std::mutex> lock(m_lock);
    EraseProgressLocked();
}

void CConsole::EraseProgressLocked() {
    if (m_bProgressShown) {
        WriteAll(STDERR_FILENO, "\r\033[K");
        m_bProgressShown = false;
    }
}
