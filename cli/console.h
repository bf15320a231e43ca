#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

// How the progress of a programming run is shown.
enum class ProgressStyle {
    None,
    Redraw,  // a terminal: one line redrawn in place, cut to the terminal's width
    Plain,   // a log file, a pipe, a parallel run: a whole line now and then
};

// Where the command line's text goes. Every write is one whole line in one system call, so that
// lines of parallel processes sharing a terminal or a pipe do not cut into each other. Nothing
// waits for the reader: the lines go through the process's output writer (output_writer.h).
// Thread-safe: the frame trace writes from the session's worker.
class CConsole {
  public:
    struct Settings {
        bool quiet = false;        // no log lines, no notes, no progress; errors still shown
        bool logToStderr = false;  // log lines on stderr (--json keeps stdout for the object)
        bool jsonLines = false;    // log lines and progress as JSON events on stdout
        ProgressStyle progress = ProgressStyle::None;
        std::string label;  // prefix of every human line, "" for none (parallel children)
    };

    // How often a plain progress line is written.
    static constexpr std::chrono::seconds PLAIN_PROGRESS_PERIOD{10};

    explicit CConsole(Settings settings);
    // Gives what is still queued its chance to be written (output::Drain).
    ~CConsole();
    CConsole(const CConsole&) = delete;
    CConsole& operator=(const CConsole&) = delete;

    // A console log line, as the window shows it.
    void LogLine(const std::string& line);
    // A result for scripts (image's range, the JSON object): stdout, even when quiet.
    void Result(const std::string& text);
    // An event of --json-lines (one JSON object): stdout.
    void Event(const std::string& json);
    // An error: stderr, even when quiet.
    void Error(const std::string& text);
    // A warning or a note: stderr, not when quiet.
    void Note(const std::string& text);
    // One traced chunk of the link, with its time stamp in seconds since the start.
    void Trace(double seconds, bool outgoing, const uint8_t* bytes, size_t count);
    // Shows the progress `text` as the style wants (redrawn at once, or as a line when the
    // period has passed since the last; `final` writes a plain line in any case).
    void Progress(const std::string& text, bool final = false);
    // Removes a redrawn progress line.
    void EndProgress();

    bool JsonLines() const { return m_settings.jsonLines; }
    const std::string& Label() const { return m_settings.label; }
    ProgressStyle Style() const { return m_settings.progress; }
    // Columns a redrawn line may take (the terminal's width less one), 0 when unknown.
    size_t ProgressWidth() const;

  private:
    // `keep`: never dropped when the reader stalls (results and errors).
    void WriteLine(int fd, const std::string& text, bool keep = false);
    void EraseProgressLocked();

    Settings m_settings;
    std::mutex m_lock;
    bool m_bProgressShown = false;
    std::chrono::steady_clock::time_point m_lastPlainProgress{};
};

// Writes all of `text` to `fd`, retrying after interruptions. False when it could not. On
// Windows a console gets the text as Unicode, with escape sequences (the progress line) on.
bool WriteAll(int fd, const std::string& text);

// The width in columns of the terminal (on Windows the console) that `fd` writes to; 0 when it
// writes to none or the width is unknown.
size_t TerminalColumns(int fd);
