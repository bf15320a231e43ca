#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

// Where the command line's text goes. Every write is one whole line in one system call, so that
// lines of parallel processes sharing a terminal or a pipe do not cut into each other.
// Thread-safe: the frame trace writes from the session's worker.
class CConsole {
  public:
    struct Settings {
        bool quiet = false;        // no log lines, no notes, no progress; errors still shown
        bool logToStderr = false;  // log lines on stderr (--json keeps stdout for the object)
        bool progress = false;     // draw the progress line on stderr (a terminal)
        std::string label;         // prefix of every line, "" for none (parallel children)
    };

    explicit CConsole(Settings settings);

    // A console log line, as the window shows it.
    void LogLine(const std::string& line);
    // A result for scripts (image's range, the JSON object): stdout, even when quiet.
    void Result(const std::string& text);
    // An error: stderr, even when quiet.
    void Error(const std::string& text);
    // A warning or a note: stderr, not when quiet.
    void Note(const std::string& text);
    // One traced chunk of the link, with its time stamp in seconds since the start.
    void Trace(double seconds, bool outgoing, const uint8_t* bytes, size_t count);
    // Replaces the progress line with `text`; nothing when progress is off.
    void Progress(const std::string& text);
    // Removes the progress line.
    void EndProgress();

    bool ProgressEnabled() const { return m_settings.progress; }
    const Settings& GetSettings() const { return m_settings; }

  private:
    void WriteLine(int fd, const std::string& text);
    void EraseProgressLocked();

    Settings m_settings;
    std::mutex m_lock;
    bool m_bProgressShown = false;
};

// Writes all of `text` to `fd`, retrying after interruptions. False when it could not. On
// Windows a console gets the text as Unicode, with escape sequences (the progress line) on.
bool WriteAll(int fd, const std::string& text);
