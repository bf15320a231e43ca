#include "cli/console.h"

#include <unistd.h>

#include <cstdio>

#include "cli/output_writer.h"

namespace {

// Control bytes in a line (a file or port name may hold any) are shown as \xNN, so that they
// can never move the cursor, recolour or retitle the terminal. The line breaks and tabs of
// multi-line results pass, and so do the bytes of UTF-8.
std::string Printable(const std::string& text) {
    std::string shown;
    shown.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && c != '\n' && c != '\t') || byte == 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof(escaped), "\\x%02X", byte);
            shown += escaped;
        } else {
            shown += c;
        }
    }
    return shown;
}

}  // namespace

CConsole::CConsole(Settings settings) : m_settings(std::move(settings)) {}

CConsole::~CConsole() {
    output::Drain();
}

void CConsole::WriteLine(int fd, const std::string& text, bool keep) {
    std::lock_guard<std::mutex> lock(m_lock);
    EraseProgressLocked();
    std::string line;
    if (!m_settings.label.empty()) {
        line = "[" + m_settings.label + "] ";
    }
    line += text;
    line = Printable(line);
    line += '\n';
    output::Post(fd, std::move(line), keep);
}

void CConsole::LogLine(const std::string& line) {
    if (!m_settings.quiet && !m_settings.jsonLines) {
        WriteLine(m_settings.logToStderr ? STDERR_FILENO : STDOUT_FILENO, line);
    }
}

void CConsole::Result(const std::string& text) {
    WriteLine(STDOUT_FILENO, text, true);
}

void CConsole::Event(const std::string& json) {
    std::lock_guard<std::mutex> lock(m_lock);
    output::Post(STDOUT_FILENO, json + "\n", false);
}

void CConsole::Error(const std::string& text) {
    WriteLine(STDERR_FILENO, text, true);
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
    const size_t columns = TerminalColumns(STDERR_FILENO);
    return columns < 2 ? 0 : columns - 1;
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
            output::Post(STDERR_FILENO, "\r" + text + "\033[K", false);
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
        output::Post(STDERR_FILENO, "\r\033[K", true);
        m_bProgressShown = false;
    }
}
