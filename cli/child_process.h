#pragma once

#include <optional>
#include <string>
#include <vector>

// This program started again for one device, as a parallel run and the station do, with a pipe
// from the child that the parent reads without waiting. One thread (the parent's main loop) owns
// it. A child still running when the object goes is asked to stop (SIGTERM; on Windows, as by
// Ctrl-C) and waited for.
class CChildProcess {
  public:
    enum class Kind {
        // A device of a parallel run: the parent's terminal (stdin, stdout, stderr and, on Linux,
        // its process group: Ctrl-C at the terminal reaches it too). Its report comes on a pipe
        // of its own, named to it by REPORT_PIPE_OPTION (added to its arguments), which the child
        // opens with ConnectToParent.
        Report,
        // A unit of the station: its stdout is the pipe, stdin and stderr are /dev/null; it runs
        // in a process group of its own (the terminal's Ctrl-C reaches only the station) and gets
        // SIGTERM when the parent dies. Linux only, as the station is.
        Unit,
    };

    // How a child ended.
    struct End {
        int signal = 0;    // the signal that ended it, 0 when it exited
        int exitCode = 0;  // its exit code, when it exited
    };

    CChildProcess() = default;
    ~CChildProcess();
    CChildProcess(const CChildProcess&) = delete;
    CChildProcess& operator=(const CChildProcess&) = delete;

    // Starts `program` ("" for this program) with `arguments`. False with `error` when it could
    // not.
    bool Start(const std::string& program, std::vector<std::string> arguments, Kind kind,
               std::string& error);
    // The pipe's descriptor, to wait on together with others (poll); -1 once it is closed, and
    // always on Windows, whose pipes cannot be waited on (WaitForAny).
    int Fd() const;
    // Appends what waits on the pipe to `text`, without waiting. False once the pipe is closed
    // (the child wrote its last).
    bool Read(std::string& text);
    bool PipeOpen() const;
    // Passes an interrupt on: the child stops cleanly, as on `signal` (SIGINT, SIGTERM...). On
    // Windows every interrupt reaches the child as Ctrl-C.
    void Interrupt(int signal);
    // Once the child has ended: how (each time asked). Does not wait.
    std::optional<End> Ended();

    // Waits at most `waitMs` for one of `children` to have something on its pipe or to end.
    static void WaitForAny(const std::vector<CChildProcess*>& children, int waitMs);

  private:
#ifdef _WIN32
    void* m_hProcess = nullptr;    // HANDLE of the child
    void* m_hPipe = nullptr;       // HANDLE of the pipe's read end
    void* m_hInterrupt = nullptr;  // HANDLE of the event that passes an interrupt on
#else
    int m_pid = -1;
    int m_fd = -1;
#endif
    std::optional<End> m_end;
};

// The option by which a parallel run names to its child the pipe for the child's report.
constexpr const char* REPORT_PIPE_OPTION = "--report-pipe";

// In a child: `name` is what the parent gave with REPORT_PIPE_OPTION. The descriptor to write the
// report to (-1 when `name` names none); on Windows an interrupt that the parent passes on
// stops this process as Ctrl-C does from now on.
int ConnectToParent(const std::string& name);
