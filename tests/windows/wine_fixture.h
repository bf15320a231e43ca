#pragma once
// Wine for the Windows tables: velkor.exe and velkor-gui.exe run under Wine against the Linux
// velkor-sim. COM5 (and COM6, for a second device) are Wine serial ports mapped to simulators'
// pseudo-terminals, and UDP goes to 127.0.0.1.
//
// `./run test-windows` builds both sides and names them in the environment:
//   VELKOR_WINDOWS_EXE     the velkor.exe under test
//   VELKOR_WINDOWS_GUI     the velkor-gui.exe under test
//   VELKOR_WINDOW_DRIVER   the test tree's driver of the window (velkor_window_driver.exe)
//   VELKOR_WINE            Wine's loader (wine64), VELKOR_WINESERVER its server
//   WINEPREFIX             a Wine folder of the tests' own, made on first use
//   DISPLAY                an X server for the window (Xvfb)
//
// The machine's own serial ports are never opened: every COM name of the Wine folder but COM5 and
// COM6 is switched off, and before every start no COM link of the folder may lead to a /dev/ttyS*
// node (on these machines /dev/ttyS0 is the console).
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "tests/cli/cli_fixture.h"

namespace wine {

namespace fs = std::filesystem;

// The tests' own COM ports: the first for every table, the second for runs on two devices.
constexpr const char* COM_PORT = "COM5";
constexpr const char* SECOND_COM_PORT = "COM6";
constexpr int COM_PORT_NUMBERS[] = {5, 6};
// The highest COM name Wine maps by itself.
constexpr int COM_NAMES = 255;
// A new Wine folder takes about half a minute to set up on a small machine.
constexpr int WINE_SETUP_LIMIT_MS = 300000;

inline std::string EnvironmentVariable(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

// The Windows name of a Linux path: Wine's drive Z: is the root folder.
inline std::string WindowsPath(const std::string& path) {
    std::string windows = "Z:" + path;
    std::replace(windows.begin(), windows.end(), '/', '\\');
    return windows;
}

// Runs a program to its end, its output in files `stem`.out and `stem`.err. A Windows program
// ends its lines in CR LF; they are read as plain lines.
inline RunResult RunProgram(const std::vector<std::string>& argv, const std::string& stem,
                            int limitMs) {
    CChild child;
    RunResult result;
    if (child.Start(argv, stem + ".out", stem + ".err")) {
        result.code = child.Wait(limitMs);
    }
    for (auto [text, path] :
         {std::pair{&result.out, stem + ".out"}, {&result.err, stem + ".err"}}) {
        *text = ReadFile(path);
        text->erase(std::remove(text->begin(), text->end(), '\r'), text->end());
    }
    return result;
}

// The COM links of the Wine folder `prefix` that lead to a /dev/ttyS* node, at any hop.
inline std::vector<std::string> LinksToMachinePorts(const std::string& prefix) {
    std::vector<std::string> found;
    std::error_code error;
    for (const fs::directory_entry& entry : fs::directory_iterator(prefix + "/dosdevices", error)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("com", 0) != 0 || !entry.is_symlink(error)) {
            continue;
        }
        fs::path hop = entry.path();
        for (int hops = 0; hops < 8 && fs::is_symlink(hop, error); ++hops) {
            fs::path target = fs::read_symlink(hop, error);
            if (target.is_relative()) {
                target = hop.parent_path() / target;
            }
            if (target.string().rfind("/dev/ttyS", 0) == 0) {
                found.push_back(name + " -> " + target.string());
                break;
            }
            hop = target;
        }
    }
    return found;
}

// Wine for the whole run: a private Wine folder whose only COM ports are COM5 and COM6, each a
// link that a test points at its simulator's pseudo-terminal; a virtual desktop for the window; and
// one wineserver kept up from the first test to the last.
class CWine : public ::testing::Environment {
  public:
    void SetUp() override {
        m_wine = EnvironmentVariable("VELKOR_WINE");
        m_server = EnvironmentVariable("VELKOR_WINESERVER");
        m_exe = EnvironmentVariable("VELKOR_WINDOWS_EXE");
        m_gui = EnvironmentVariable("VELKOR_WINDOWS_GUI");
        m_driver = EnvironmentVariable("VELKOR_WINDOW_DRIVER");
        m_prefix = EnvironmentVariable("WINEPREFIX");
        ASSERT_FALSE(m_wine.empty() || m_server.empty() || m_exe.empty() || m_prefix.empty())
            << "run these tests through ./run test-windows";
        setenv("WINEDEBUG", "-all", 1);
        // A new Wine folder would offer to install Wine's .NET and HTML engines; none is needed.
        setenv("WINEDLLOVERRIDES", "mscoree,mshtml=", 1);
        char pattern[] = "/tmp/velkor-wine-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_folder = pattern;

        if (!fs::exists(m_prefix + "/system.reg")) {
            const RunResult boot = RunProgram({m_wine, "wineboot", "--init"},
                                              m_folder + "/wineboot", WINE_SETUP_LIMIT_MS);
            ASSERT_EQ(boot.code, 0) << boot.err;
        }
        // Every COM name switched off but the tests' own; the window on a virtual desktop of its
        // own, which needs no window manager.
        const std::string settings = m_folder + "/settings.reg";
        {
            std::ofstream reg(settings);
            reg << "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\Wine\\Ports]\r\n";
            for (int number = 1; number <= COM_NAMES; ++number) {
                const bool ours =
                    std::find(std::begin(COM_PORT_NUMBERS), std::end(COM_PORT_NUMBERS), number) !=
                    std::end(COM_PORT_NUMBERS);
                reg << "\"COM" << number << "\"=\"" << (ours ? ComLink(number) : std::string())
                    << "\"\r\n";
            }
            reg << "\r\n[HKEY_CURRENT_USER\\Software\\Wine\\Explorer]\r\n"
                << "\"Desktop\"=\"velkor\"\r\n"
                << "\r\n[HKEY_CURRENT_USER\\Software\\Wine\\Explorer\\Desktops]\r\n"
                << "\"velkor\"=\"1024x768\"\r\n";
        }
        const RunResult imported = RunProgram({m_wine, "regedit", "/S", WindowsPath(settings)},
                                              m_folder + "/reg", RUN_LIMIT_MS);
        ASSERT_EQ(imported.code, 0) << imported.out << imported.err;
        // Wine maps its serial ports when its services start: start them again with these
        // names, and keep them up between the tests.
        Server("-k");
        Server("-w");
        Server("-p");
        for (const char* port : {COM_PORT, SECOND_COM_PORT}) {
            const RunResult started =
                RunProgram({m_wine, "reg", "query", "HKLM\\Software\\Wine\\Ports", "/v", port},
                           m_folder + "/query", RUN_LIMIT_MS);
            ASSERT_EQ(started.code, 0) << started.out << started.err;
        }
        // What Wine still maps of the machine's own ports (ttyS0 moves to COM256) goes.
        for (const std::string& link : LinksToMachinePorts(m_prefix)) {
            fs::remove(m_prefix + "/dosdevices/" + link.substr(0, link.find(' ')));
        }
        GuardMachinePorts();
    }

    void TearDown() override {
        Server("-k");
        Server("-w");
        std::error_code ignored;
        fs::remove_all(m_folder, ignored);
    }

    // Fails the test when a COM link of the Wine folder leads to one of the machine's serial
    // ports. Checked before every start of a Windows program that opens ports.
    void GuardMachinePorts() const {
        const std::vector<std::string> links = LinksToMachinePorts(m_prefix);
        ASSERT_TRUE(links.empty()) << "the Wine folder maps a machine port: " << links.front();
    }

    // The command line that runs velkor.exe with `arguments`.
    std::vector<std::string> Command(const std::vector<std::string>& arguments) const {
        std::vector<std::string> argv = {m_wine, m_exe};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return argv;
    }

    // The command line that starts velkor-gui.exe with `arguments` and drives it by `steps`.
    std::vector<std::string> DriverCommand(const std::vector<std::string>& arguments,
                                           const std::vector<std::string>& steps) const {
        std::vector<std::string> argv = {m_wine, m_driver, WindowsPath(m_gui)};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        argv.push_back("--");
        argv.insert(argv.end(), steps.begin(), steps.end());
        return argv;
    }
    bool HasWindow() const { return !m_gui.empty() && !m_driver.empty(); }

    // `port` (COM5 or COM6) leads to `pty` from now on.
    void MapComPort(const std::string& pty, const std::string& port = COM_PORT) const {
        const std::string link = ComLink(std::stoi(port.substr(3)));
        const std::string next = link + ".next";
        unlink(next.c_str());
        ASSERT_EQ(symlink(pty.c_str(), next.c_str()), 0);
        ASSERT_EQ(rename(next.c_str(), link.c_str()), 0);
    }

  private:
    // The link that Wine's COM port `number` names, re-pointed by each test.
    std::string ComLink(int number) const { return m_folder + "/com" + std::to_string(number); }

    void Server(const char* option) const {
        RunProgram({m_server, option}, m_folder + "/wineserver", RUN_LIMIT_MS);
    }

    std::string m_wine;
    std::string m_server;
    std::string m_exe;
    std::string m_gui;
    std::string m_driver;
    std::string m_prefix;
    std::string m_folder;
};

inline CWine* g_pWine = nullptr;

class WineTest : public CliTest {
  protected:
    // The sample with the checksum of record 201, far behind the first batch, broken.
    std::string BadFile() {
        std::vector<std::string> lines = Lines(ReadFile(SAMPLE));
        std::string& line = lines.at(200);
        line.back() = line.back() == '0' ? '1' : '0';
        std::string text;
        for (const std::string& each : lines) {
            text += each + "\n";
        }
        const std::string path = In("bad.hex");
        std::FILE* file = std::fopen(path.c_str(), "wb");
        std::fwrite(text.data(), 1, text.size(), file);
        std::fclose(file);
        return path;
    }

    RunResult WineVelkor(const std::vector<std::string>& arguments) {
        g_pWine->GuardMachinePorts();
        return RunProgram(g_pWine->Command(arguments), In(std::to_string(m_runs++)), RUN_LIMIT_MS);
    }

    // Starts the simulator with its counters on; the velkor.exe options that reach it (empty on
    // failure): `port` for its pseudo-terminal, or its UDP address.
    std::vector<std::string> StartWineSim(CChild& sim, Via via, const std::string& name,
                                          std::vector<std::string> extra = {},
                                          const std::string& port = COM_PORT) {
        extra.push_back("--stats");
        std::vector<std::string> device = StartSim(sim, via, name, extra);
        if (via == Via::Pty && !device.empty()) {
            g_pWine->MapComPort(device[1], port);
            device[1] = port;
        }
        return device;
    }
};

}  // namespace wine
