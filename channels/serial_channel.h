#pragma once

#ifndef _WIN32
#include <termios.h>
#endif

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "channels/open_failure.h"
#include "channels/port_inventory.h"

#ifdef _WIN32
struct _DCB;  // <windows.h>'s line settings, kept out of this header
#endif

// Maps port numbers to device paths for the whole process. A path keeps its number for the run.
class CSerialPortRegistry {
  public:
    static CSerialPortRegistry& Instance();

    // The number for `path`, assigning one when the path is new; 0 when all 128 are taken.
    uint32_t NumberForPath(const std::string& path);
    // The path of port `number`; "" when none is known.
    std::string PathForNumber(uint32_t number) const;

    // Test seam: the root under which /sys and /dev are looked up ("" = the real root).
    void SetDeviceRoot(const std::string& root);
    const std::string& DeviceRoot() const;
    void Reset();  // forgets every assignment (tests)
    // Every path that holds a number, by ascending number.
    std::vector<std::pair<uint32_t, std::string>> Assignments() const;

  private:
    // The number `path` gets when it is free; 0 when the path has no number of its own. Each
    // platform's port listing says which.
    static uint32_t PreferredNumber(const std::string& path);

    mutable std::mutex m_mutex;
    std::map<uint32_t, std::string> m_pathByNumber;
    std::map<std::string, uint32_t> m_numberByPath;
    std::string m_deviceRoot;
};

// What Open does with a port that another process holds open (a terminal program left running
// would read the device's replies before the link sees them).
enum class HeldPort {
    Refuse,  // fail, naming the holders: "/dev/ttyUSB0: held by minicom (PID 4321)"
    Open,    // open it all the same
};

// A serial port carrying the link's bytes: raw, 8N1, RTS raised, exclusive among processes that
// honour flock (another velkor, most serial tools) for as long as the holder lives: a killed
// process leaves nothing behind that keeps the port from being opened again. Close gives the port
// back with the line settings it had before Open. On Windows the system itself opens a COM port
// for one program at a time, and Close leaves the settings as they are (as Windows programs do).
// Not thread-safe: one thread at a time (the worker while it runs, else the window's thread).
class CSerialChannel {
  public:
    static constexpr uint32_t BAUD_COUNT = 5;
    static constexpr uint32_t READ_WAIT_MS = 5;
    // A write gives up after WRITE_BASE_TIMEOUT_MS plus WRITE_PER_BYTE_TIMEOUT_MS per byte.
    static constexpr uint32_t WRITE_BASE_TIMEOUT_MS = 500;
    static constexpr uint32_t WRITE_PER_BYTE_TIMEOUT_MS = 1;
    // The short texts of a port that cannot be opened, or refuses the line settings.
    static constexpr const char* OPEN_FAILED_TEXT = "Not able to open com port!";
    static constexpr const char* SETTINGS_FAILED_TEXT = "Error in setting the COM port!";

    CSerialChannel();
    ~CSerialChannel();
    CSerialChannel(const CSerialChannel&) = delete;
    CSerialChannel& operator=(const CSerialChannel&) = delete;

    // Opens the port at device path `path` (any tty, including a pseudo-terminal; on Windows
    // \\.\COMn, or COMn in any letter case) at baud table entry `baudIndex` (0-4). Closes a
    // held port first, whether or not the new open succeeds. Before a byte is written or a
    // setting changed, it looks for other processes that hold a terminal open (the far end of a
    // pseudo-terminal does not count) and refuses as `held` says; on Windows the system refuses
    // a held COM port itself. False when it did not open: LastOpenFailure() says why.
    bool OpenPath(const std::string& path, uint32_t baudIndex, HeldPort held = HeldPort::Refuse);
    // Why the last OpenPath failed (kind None after one that succeeded).
    const OpenFailure& LastOpenFailure() const { return m_openFailure; }
    bool IsOpen() const;
    // True when a held port was released. Waits for written bytes to leave (at most 500 ms plus
    // 1 ms per byte still queued; on Windows as long as the driver needs to send them), then
    // restores the line settings found by Open.
    bool Close();
    // Writes the whole buffer, giving up after 500 ms plus 1 ms per byte. True when all was
    // written.
    bool Write(const uint8_t* data, uint32_t length);
    // Waits at most about 5 ms and returns as soon as bytes are there: the count placed in
    // `buffer` (0 to capacity; 0 when none came or the port is gone).
    uint16_t Read(uint8_t* buffer, uint32_t capacity);

    // Appends the numbers of the serial ports that exist, ascending, up to `highest`.
    // Never opens a port (opening raises DTR and resets boards).
    static void EnumeratePorts(std::vector<uint32_t>& ports, uint32_t highest);
    // The same ports with their paths, by-id links and USB identities (DescribePortStates adds
    // whether they can be opened now): the ports udev knows (sysfs below the registry's device root
    // in tests) and the paths named explicitly while they exist, by ascending number; on Windows
    // the ports of the system's serial port map, each numbered by its own COM number. Opens
    // nothing.
    static std::vector<SerialPortInfo> ListPorts(uint32_t highest = 128);
    // True when the port at `path` is there to be opened: its node exists (on Windows, the
    // system has the COM port). Opens nothing.
    static bool Exists(const std::string& path);
    // The port at `path` as people name it: the path itself; on Windows COMn for \\.\COMn.
    static std::string PortName(const std::string& path);

    static uint32_t BaudRate(uint32_t baudIndex);  // 9600 ... 115200; 0 for a bad index
    // The rates of the table for people: "9600, 19200, 38400, 57600 or 115200".
    static std::string BaudRateList();
    const std::string& Path() const;  // the open port's path, "" when closed
    // True while open when `path` names the open port: its path as opened, or the node it
    // resolved to at Open (the system names a vanished port by its node); on Windows any
    // spelling of the same COM port.
    bool MatchesDevicePath(const std::string& path) const;
    // True when the open port hung up (unplugged, its pseudo-terminal closed) since Open. Any
    // thread: the link's worker finds it out while it reads, the owner asks after a time-out.
    bool IsGone() const { return m_bGone.load(); }

  private:
    static const uint32_t s_baudTable[BAUD_COUNT];
#ifdef _WIN32
    void* m_hPort = nullptr;                 // the port's HANDLE
    std::unique_ptr<_DCB> m_settingsBefore;  // the line settings found by Open, given back by Close
#else
    int m_fd = -1;
    termios m_settingsBefore{};  // the line settings found by Open, given back by Close
#endif
    uint32_t m_bytesRead = 0;
    std::string m_path;
    std::string m_node;  // the device node m_path resolved to at Open
    OpenFailure m_openFailure;
    std::atomic<bool> m_bGone{false};  // the port hung up (unplugged, pty master closed) since Open
};
