#include "cli/console.h"

#include <unistd.h>

#include <cstdio>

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
    if (!m_settings.quiet) {
        WriteLine(m_settings.logToStderr ? STDERR_FILENO : STDOUT_FILENO, line);
    }
}

void CConsole::Result(const std::string& text) {
    WriteLine(STDOUT_FILENO, text);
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

void CConsole::Progress(const std::string& text) {
    if (!m_settings.progress) {
        return;
    }
    std::lock_guard<std::mutex> lock(m_lock);
    // Carriage return and erase-to-end-of-line: the bar redraws itself in place.
    WriteAll(STDERR_FILENO, "\r" + text + "\033[K");
    m_bProgressShown = true;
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
