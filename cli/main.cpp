// velkor: the command line face of the QZ417 firmware manager. It drives the same operation
// controller as the window, so a flash here runs the window's sequence and logs its texts.

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "channels/serial_channel.h"
#include "cli/child_process.h"
#include "cli/console.h"
#include "cli/defaults.h"
#include "cli/device_command.h"
#include "cli/device_identity.h"
#include "cli/device_wait.h"
#include "cli/doctor.h"
#include "cli/exit_codes.h"
#include "cli/interrupt.h"
#include "cli/offline_commands.h"
#include "cli/parallel_run.h"
#include "cli/report.h"
#include "cli/station_command.h"
#include "cli/transport.h"
#include "cli/usage_errors.h"
#include "link/time_budget.h"

#ifndef VELKOR_VERSION
// Used only when the build does not define a version.
#define VELKOR_VERSION "0.0.0"
#endif

namespace {

// How long --wait waits when given no number.
constexpr double DEFAULT_WAIT_S = 120;
// How long `velkor image` waits for its file (a FIFO whose writer is slow).
constexpr std::chrono::seconds IMAGE_READ_LIMIT{60};

// One instance serves the subcommands declared in main. Just one of them is parsed in a run, so an
// option that belongs to another subcommand keeps its default here; ChildArguments relies on that.
struct Options {
    bool json = false;
    bool jsonLines = false;
    bool quiet = false;
    bool trace = false;
    std::string file;
    std::vector<std::string> ports;
    std::vector<std::string> udps;
    std::string hid;
    bool hidChosen = false;  // --hid given (its ids may be left to the defaults)
    // Held as a rate, the way the user types it; ResolveTransport turns it back into an index. It
    // is never empty, so whether the user gave it can only be told from the parser's count.
    uint32_t baud = CSerialChannel::BaudRate(DEFAULT_BAUD_INDEX);
    bool noRun = false;
    bool stay = false;
    bool onlyIfDifferent = false;
    bool force = false;  // open a serial port that another program holds
    // Empty means not given, which differs from a number: without a time limit the command derives
    // its own, and without a wait it connects at once.
    std::optional<double> timeLimitSeconds;
    std::optional<double> waitSeconds;
    // Set by a parallel run for its children.
    std::string label;
    std::string reportPipe;  // where the parent reads the report (ConnectToParent)
    // Stays -1 unless a parent waits for the report; Finish tests for that.
    int reportFd = -1;
    std::string progress;     // "plain" or "none": how a child shows its progress
    std::string udevRuleIds;  // ports --udev-rule
    std::string nextStep;     // what to try after a failure, for the error line
};

// A number of seconds a user may give for a bound: finite and in [minimum, maximum].
CLI::Validator SecondsIn(double minimum, double maximum) {
    // Follows the CLI11 convention: an empty string accepts the value, anything else is the error
    // text. ApplyDefaults calls it directly as well and cuts off the leading "text: ", so that
    // prefix has to stay.
    return CLI::Validator(
        [minimum, maximum](const std::string& text) -> std::string {
            char* end = nullptr;
            const double value = std::strtod(text.c_str(), &end);
            // Refuses text without a number, trailing characters as in "5s", and "inf" and "nan",
            // which strtod accepts. NaN needs the finite test, since both range comparisons are
            // false for it.
            if (end == text.c_str() || *end != '\0' || !std::isfinite(value) || value < minimum ||
                value > maximum) {
                char range[96];
                std::snprintf(range, sizeof(range), "give a number of seconds from %.0f to %.0f",
                              minimum, maximum);
                return text + ": " + range;
            }
            return "";
        },
        "");
}

void AddOutputOptions(CLI::App& command, Options& options) {
    auto* json = command.add_flag("--json", options.json,
                                  "One JSON object on stdout at the end (log lines then go to "
                                  "stderr)");
    auto* jsonLines = command.add_flag(
        "--json-lines", options.jsonLines,
        "One JSON object per event on stdout as it happens: log lines, progress, the result");
    // Both forms claim stdout, one for a single document and the other for a stream of events, so
    // a reader could not parse them mixed.
    json->excludes(jsonLines);
    command.add_flag("-q,--quiet", options.quiet, "Only errors and results");
}

// Shared by info, flash, verify and run, so that they name and tune a device in the same way. An
// option added here that a parallel run should pass on also has to go into ChildArguments.
void AddDeviceOptions(CLI::App& command, Options& options) {
    AddOutputOptions(command, options);
    auto* port = command
                     .add_option("-p,--port", options.ports,
                                 "Serial port: a device path (/dev/serial/by-id/...), COMn as "
                                 "`velkor ports` lists it, or usb:SERIAL, usb:VID:PID[:SERIAL]; "
                                 "give several to work on devices in parallel (default: "
                                 "VELKOR_PORT, or port in the config file)")
                     ->type_name("PORT")
                     ->expected(1)
                     ->allow_extra_args(false);
    // Each -p takes exactly one value, so in `velkor flash -p /dev/ttyUSB0 fw.hex` the file is
    // still read as FILE. TakeAll gathers the values of repeated options, which is how several
    // devices are given.
    port->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    auto* udp =
        command
            .add_option("--udp", options.udps,
                        "UDP: the device's IPv4 address, port " + std::to_string(DEFAULT_UDP_PORT) +
                            " when none is given; give several to work on devices in "
                            "parallel")
            ->type_name("HOST[:PORT]")
            ->expected(1)
            ->allow_extra_args(false);
    udp->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    auto* hid = command
                    .add_option("--hid", options.hid,
                                "USB HID: vendor and product id in hex, " + DefaultHidIds() +
                                    " when none is given, and the serial number when several "
                                    "are plugged in")
                    ->type_name("VID:PID[:SERIAL]")
                    ->expected(0, 1);
    // The three pairs together allow one kind of transport per command. Later code depends on it:
    // it tests the kinds in a fixed order and never looks for a second one.
    port->excludes(udp)->excludes(hid);
    udp->excludes(hid);
    command
        .add_option("-b,--baud", options.baud,
                    "Serial rate of the bootloader: " + CSerialChannel::BaudRateList() +
                        " (the wake always goes at " +
                        std::to_string(CSerialChannel::BaudRate(WAKE_BAUD_INDEX)) +
                        "; default: VELKOR_BAUD, or baud in the config file)")
        ->type_name("RATE")
        ->capture_default_str();
    command.add_flag("--force", options.force,
                     "Open the serial port even when another program holds it (a terminal "
                     "program left open would take the device's replies)");
    command.add_flag("-v,--trace", options.trace,
                     "Every chunk sent and received on stderr, in hex with time stamps, and the "
                     "time limit");
    command
        .add_option("--timeout", options.timeLimitSeconds,
                    "Give up after this many seconds in all (by default a bound derived from the "
                    "file and the line's rate, shown by -v)")
        ->type_name("SECONDS")
        ->check(SecondsIn(TIME_LIMIT_MIN_S, TIME_LIMIT_MAX_S));
    // A bare --wait takes the default string, 120. Without --wait the optional stays empty, so
    // RunDevice can tell the two apart.
    command
        .add_option("--wait", options.waitSeconds,
                    "Wait up to SECONDS (120 when none is given) for the serial port or the USB "
                    "HID device to appear before connecting")
        ->expected(0, 1)
        ->default_str(std::to_string(static_cast<int>(DEFAULT_WAIT_S)))
        ->type_name("SECONDS")
        ->check(SecondsIn(0, TIME_LIMIT_MAX_S));
    // The empty group hides these options from --help; they are meant for the children of a
    // parallel run.
    command.add_option("--label", options.label)->group("");
    command.add_option(REPORT_PIPE_OPTION, options.reportPipe)->group("");
    command.add_option("--progress", options.progress)
        ->check(CLI::IsMember({"plain", "none"}))
        ->group("");
}

// Resolves the one transport of a device command. False with `error` for a usage error;
// `unknownPort` when the error names a serial port that does not exist (a channel that cannot
// be opened, not a usage error).
bool ResolveTransport(const Options& options, const std::string& port, const std::string& udp,
                      ChannelTarget& target, std::string& error, bool& unknownPort) {
    // Reset on each call, because --wait resolves again and again and an earlier "not found" must
    // not outlive a later success.
    unknownPort = false;
    const bool hasHid = options.hidChosen;
    if (port.empty() && udp.empty() && !hasHid) {
        error =
            "choose the device: --port PORT, --udp HOST[:PORT] or --hid [VID:PID] (or set "
            "VELKOR_PORT)";
        return false;
    }
    // Checked before the transport is chosen, so a rate that is not supported is a usage error for
    // UDP and HID too.
    if (!BaudIndexOf(options.baud, target.baudIndex, error)) {
        return false;
    }
    if (!udp.empty()) {
        return ResolveUdp(udp, target, error);
    }
    if (hasHid) {
        return ResolveHid(options.hid, target, error);
    }
    const PortLookup lookup = ResolveSerialPort(port, target, error);
    // Only a port that was not found is flagged. Other lookup failures also return false but count
    // as usage errors, for which waiting would not help.
    unknownPort = lookup == PortLookup::NotFound;
    return lookup == PortLookup::Found;
}

// Fills in what the command line left out from the environment and the config file. False with
// `error` for a default that is not usable.
bool ApplyDefaults(const CLI::App& command, Options& options, std::string& error) {
    // Taken from the parser's count, as --hid may stand alone and then leaves its text empty. The
    // default device below can still set it.
    options.hidChosen = command.count("--hid") > 0;
    DeviceDefaults defaults;
    if (!FindDeviceDefaults(defaults, error)) {
        return false;
    }
    // A default device counts only when the command line names none of any kind. With VELKOR_PORT
    // set, `--udp HOST` thus uses UDP alone instead of clashing with the port.
    if (options.ports.empty() && options.udps.empty() && !options.hidChosen && defaults.device) {
        const DefaultSetting& device = *defaults.device;
        if (device.key == "port") {
            options.ports = {device.value};
        } else if (device.key == "udp") {
            options.udps = {device.value};
        } else {
            options.hid = device.value;
            options.hidChosen = true;
        }
    }
    // The count is tested rather than the value: a user who types the built-in rate must still win
    // over the environment and the config file.
    if (command.count("--baud") == 0 && defaults.baud) {
        uint32_t index = 0;
        // The first call reads the number into the options, the second tests whether the
        // bootloader supports it. The index is dropped, since ResolveTransport looks it up again.
        // Either error is replaced by one that names the setting it came from.
        if (!ParseRateSetting(*defaults.baud, options.baud, error) ||
            !BaudIndexOf(options.baud, index, error)) {
            error = defaults.baud->Describe() + ": the bootloader runs at " +
                    CSerialChannel::BaudRateList() + " baud";
            return false;
        }
    }
    if (command.count("--timeout") == 0 && defaults.timeout) {
        const std::string why =
            SecondsIn(TIME_LIMIT_MIN_S, TIME_LIMIT_MAX_S)(defaults.timeout->value);
        if (!why.empty()) {
            // The validator's text starts with the value, as in "9x: give a number of seconds from
            // ...". Describe() already introduces the setting, so only the part after the first ":
            // " is kept.
            error = defaults.timeout->Describe() + ": " + why.substr(why.find(": ") + 2);
            return false;
        }
        // The validator has just accepted this text, so the conversion needs no error check.
        options.timeLimitSeconds = std::strtod(defaults.timeout->value.c_str(), nullptr);
    }
    return true;
}

// The arguments of the child that a parallel run starts for `device` (`flag` --port or --udp).
std::vector<std::string> ChildArguments(const std::string& command, const Options& options,
                                        const char* flag, const std::string& device) {
    // Runs after ApplyDefaults, so the rate and time limit passed on are the final ones, and a
    // child finds them on its command line where they outrank its own defaults.
    std::vector<std::string> arguments = {command};
    if (!options.file.empty()) {
        arguments.push_back(options.file);
    }
    // The device text also serves as the label that marks the child's output. Progress is plain at
    // most: children that redraw a line on a shared terminal would overwrite each other.
    arguments.insert(arguments.end(),
                     {flag, device, "--baud", std::to_string(options.baud), "--label", device,
                      "--progress", options.quiet || options.json ? "none" : "plain"});
    if (options.timeLimitSeconds) {
        // std::to_string writes six decimals, so 2.5 becomes "2.500000", which the child's
        // SecondsIn check reads back.
        arguments.insert(arguments.end(), {"--timeout", std::to_string(*options.timeLimitSeconds)});
    }
    if (options.waitSeconds) {
        arguments.insert(arguments.end(), {"--wait", std::to_string(*options.waitSeconds)});
    }
    // Passes on each flag that is set. A flag can be set only if this subcommand declares it, so a
    // child never gets one it does not know: --stay comes only from info, --if-different only from
    // flash. A new flag missing here would be silently lost in parallel runs.
    for (const auto& [set, name] :
         {std::pair{options.noRun, "--no-run"}, std::pair{options.stay, "--stay"},
          std::pair{options.force, "--force"}, std::pair{options.onlyIfDifferent, "--if-different"},
          std::pair{options.quiet, "--quiet"}, std::pair{options.trace, "--trace"},
          std::pair{options.json, "--json"}, std::pair{options.jsonLines, "--json-lines"}}) {
        if (set) {
            arguments.push_back(name);
        }
    }
    return arguments;
}

CConsole::Settings ConsoleSettings(const Options& options) {
    CConsole::Settings settings;
    settings.quiet = options.quiet;
    // With --json, stdout is kept for the one document, so that a script can parse it whole.
    settings.logToStderr = options.json;
    settings.jsonLines = options.jsonLines;
    settings.label = options.label;
    // A child's explicit style comes first. "none" matches neither branch and leaves the console's
    // default. Without a given style, quiet, trace and JSON output each turn progress off, and
    // otherwise a line is redrawn only when stderr is a terminal; in a log file it would pile up.
    if (options.progress == "plain") {
        settings.progress = ProgressStyle::Plain;
    } else if (options.progress.empty() && !options.quiet && !options.trace && !options.json) {
        settings.progress =
            isatty(STDERR_FILENO) != 0 ? ProgressStyle::Redraw : ProgressStyle::Plain;
    }
    return settings;
}

// Prints the report as the options ask and gives the exit code.
int Finish(const CommandReport& report, const Options& options, CConsole& console) {
    const int code = report.ExitCode();
    if (code != 0) {
        // A report without a message falls back to the outcome's description. A device that stays
        // silent can give "velkor info: no response from the device; velkor doctor --port COM3
        // checks the rest (exit 4)".
        console.Error(
            "velkor " + report.command + ": " +
            (report.message.empty() ? InfoOf(report.outcome).description : report.message) +
            (options.nextStep.empty() ? "" : "; " + options.nextStep) + " (exit " +
            std::to_string(code) + ")");
    }
    // Sent for success and failure alike. Closing the descriptor tells the parent that the report
    // is complete; it is not reset, so Finish may run only once per process.
    if (options.reportFd >= 0) {
        WriteAll(options.reportFd, ReportToJson(report));
        close(options.reportFd);
    }
    if (options.json && options.reportPipe.empty()) {
        // A child of a parallel run hands its report to the parent, which prints one document.
        console.Result(ReportToJson(report));
    } else if (options.jsonLines) {
        console.Event(ReportToJson(report, true, options.label));
    }
    return code;
}

// The names are those of the subcommands in main. Any name but the first three means Info, so a
// new device command needs its own line here.
DeviceAction ActionOf(const std::string& name) {
    if (name == "flash") {
        return DeviceAction::Flash;
    }
    if (name == "verify") {
        return DeviceAction::Verify;
    }
    return name == "run" ? DeviceAction::Run : DeviceAction::Info;
}

// The devices of a parallel run: several --port or several --udp, each once.
bool ParallelDevices(const Options& options, const char*& flag, std::vector<std::string>& devices,
                     std::string& error) {
    // The options exclude each other, so only one list can hold several devices. The caller enters
    // with more than one in either list, hence "not ports" means UDP.
    flag = options.ports.size() > 1 ? "--port" : "--udp";
    devices = options.ports.size() > 1 ? options.ports : options.udps;
    std::vector<std::string> seen;  // what each device resolves to
    for (size_t i = 0; i < devices.size(); ++i) {
        // Devices are compared by what they resolve to, not by their text. If the third is a by-id
        // link to the first, its search finds index 0 and the error names both spellings. The
        // search stops before the last entry, which is the device itself.
        seen.push_back(DeviceIdentity(flag, devices[i]));
        const auto first = std::find(seen.begin(), seen.end() - 1, seen.back());
        if (first == seen.end() - 1) {
            continue;
        }
        // Both vectors grow in step, so an index into the identities is also the index of the text
        // the user typed.
        const std::string& earlier = devices[static_cast<size_t>(first - seen.begin())];
        error = std::string(flag) + " " + devices[i] +
                (earlier == devices[i] ? " is given twice"
                                       : " names the same device as " + std::string(flag) + " " +
                                             earlier + " (" + seen.back() + ")") +
                ": each device may be worked on by one process only";
        return false;
    }
    return true;
}

// The doctor's command for the device of a command, to try when the device does not answer.
std::string DoctorCommand(const std::string& port, const std::string& udp, const Options& options) {
    // Tests the kinds in the same order as ResolveTransport, so the suggested command looks at the
    // device that was actually used. Empty HID ids give a bare --hid, which again means the
    // defaults.
    if (!udp.empty()) {
        return "velkor doctor --udp " + udp;
    }
    if (options.hidChosen) {
        return "velkor doctor --hid" + (options.hid.empty() ? "" : " " + options.hid);
    }
    return "velkor doctor --port " + port;
}

// What `velkor --help` ends with: the exit status, the defaults and three examples. The man page
// takes these sections from here.
std::string HelpFooter() {
    // "  TERM  text" with the terms in one column.
    auto entry = [](const std::string& term, const std::string& text, size_t column = 16) {
        // Pads the term to the column but leaves at least two spaces. "0" gets 15 spaces, while
        // "130, 143, 129, 131" with its 18 characters is longer than the column of 16 and gets
        // two.
        return "  " + term +
               std::string(std::max<size_t>(column, term.size() + 2) - term.size(), ' ') + text +
               "\n";
    };
    std::string text = "Exit status:\n";
    // The upper bound is the code of Failed, 5. An outcome with a higher code would be missing
    // from the help until this bound is raised.
    for (int code = 0; code <= ExitCodeOf(Outcome::Failed); ++code) {
        text += entry(std::to_string(code), DescribeExitCode(code));
    }
    // 128 plus the signal number, in the order of the text: SIGINT 2, SIGTERM 15, SIGHUP 1,
    // SIGQUIT 3.
    text += entry("130, 143, 129, 131",
                  "stopped by SIGINT, SIGTERM, SIGHUP or SIGQUIT: velkor stops cleanly, then ends "
                  "by that signal");
    text += "\nEnvironment:\n";
    for (const std::string& key : DefaultKeys()) {
        text += entry(EnvironmentVariable(key), "the default of --" + key);
    }
    text +=
#ifdef _WIN32
        "  The config file %APPDATA%\\velkor\\velkor.conf"
#else
        "  The config file $XDG_CONFIG_HOME/velkor/velkor.conf (~/.config/velkor/velkor.conf)"
#endif
        " sets\n  them too, one per line as KEY = VALUE, the KEY being the long option's name:\n "
        " " +
        CLI::detail::join(DefaultKeys(), ", ") +
        ". The command line counts first, then the environment, then\n  the file; they apply "
        "to info, flash, verify and run.\n\n"
        "Examples:\n" +
        entry("velkor flash firmware.hex -p /dev/ttyUSB0", "replace the firmware", 48) +
        entry("velkor verify firmware.hex --udp 192.168.1.11", "compare the device with a file",
              48) +
        entry("VELKOR_PORT=COM3 velkor info --stay", "show the bootloader's version", 48);
    return text;
}

int RunDevice(const std::string& name, const CLI::App& command, Options& options) {
    if (!options.reportPipe.empty()) {
        // Done before anything can be refused, so that even a usage error in a child reaches the
        // parent through Finish.
        options.reportFd = ConnectToParent(options.reportPipe);
    }
    CConsole console(ConsoleSettings(options));
    std::string defaultsError;
    if (!ApplyDefaults(command, options, defaultsError)) {
        CommandReport report;
        report.command = name;
        report.DecideUsageError(defaultsError);
        return Finish(report, options, console);
    }
    // Tested after the defaults are filled in and before any device is resolved. Each child is
    // started with a single device and therefore takes the path below instead of splitting again.
    if (options.ports.size() > 1 || options.udps.size() > 1) {
        const char* flag = nullptr;
        std::vector<std::string> devices;
        std::string error;
        if (!ParallelDevices(options, flag, devices, error)) {
            CommandReport report;
            report.command = name;
            report.DecideUsageError(error);
            return Finish(report, options, console);
        }
        return RunParallel(
            name, devices,
            [&](const std::string& device) { return ChildArguments(name, options, flag, device); },
            options.json, console);
    }

    DeviceCommandOptions device;
    device.command = name;
    device.action = ActionOf(name);
    device.file = options.file;
    // The application is started by default for all four commands, but the opt-out differs: info
    // has --stay, flash and verify have --no-run, and run has neither.
    device.run = name == "info" ? !options.stay : !options.noRun;
    device.onlyIfDifferent = options.onlyIfDifferent;
    device.trace = options.trace;
    device.timeLimitSeconds = options.timeLimitSeconds;
    device.target.openHeldPort = options.force;
    std::string error;
    bool unknownPort = false;
    const std::string port = options.ports.empty() ? "" : options.ports.front();
    const std::string udp = options.udps.empty() ? "" : options.udps.front();
    // Writes the target, the error and the flag in place. It is called again while waiting,
    // because a port given as usb:SERIAL or COMn can be resolved only once the device is plugged
    // in.
    auto resolve = [&] {
        return ResolveTransport(options, port, udp, device.target, error, unknownPort);
    };
    const bool resolved = resolve();
    CommandReport refused;
    refused.command = name;
    // A usage error ends the command even with --wait, since time does not mend it. An unknown
    // port goes on, as it may still appear.
    if (!resolved && !unknownPort) {
        refused.DecideUsageError(error);
        return Finish(refused, options, console);
    }
    if (options.waitSeconds) {
        // A port is named as the user typed it, because at this point it may not have resolved to
        // anything that could be described.
        const std::string what = port.empty() ? device.target.Describe() : port;
        // A node that is there but not yet ours is waited for too; when the time is up, its
        // open says why.
        if (!WaitForDevice([&] { return resolve() && DeviceReady(device.target); },
                           *options.waitSeconds, what, console)) {
            // The wait fails both on an interrupt and when time runs out. The interrupt is tested
            // first, or Ctrl-C would be reported as a device that did not appear.
            if (InterruptRequested()) {
                refused.Decide(Outcome::Interrupted, "Interrupted while waiting for " + what);
                return Finish(refused, options, console);
            }
            // Looks once more after the time is up. Only an absent device ends here; one that is
            // present but not ready falls through to RunDeviceCommand.
            if (!resolve() || !DevicePresent(device.target)) {
                refused.Decide(Outcome::CannotOpen,
                               what + " did not appear within " +
                                   std::to_string(static_cast<int>(*options.waitSeconds)) + " s");
                return Finish(refused, options, console);
            }
        }
    } else if (!resolved) {
        // Without --wait, an unknown port is a channel that cannot be opened (exit 2), not a usage
        // error (exit 1).
        refused.Decide(Outcome::CannotOpen, error);
        return Finish(refused, options, console);
    }
    const CommandReport report = RunDeviceCommand(device, console);
    // Set only when the device stayed silent, the case where its address, holders and access are
    // worth checking. Finish appends it to the error line.
    if (report.outcome == Outcome::NoResponse) {
        options.nextStep = DoctorCommand(port, udp, options) + " checks the rest";
    }
    return Finish(report, options, console);
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"velkor: replaces the firmware of a QZ417 device through its bootloader"};
    // The options are GNU-style on every system: /firmware.hex is a path, never an option.
    app.allow_windows_style_options(false);
    app.set_version_flag("--version", std::string("velkor ") + VELKOR_VERSION);
    // Exactly one subcommand per run, which is what allows them to share one Options object.
    app.require_subcommand(1);
    app.footer(HelpFooter());

    // CLI11 keeps references to these fields and writes them during the parse, so this object and
    // the doctor's request must outlive it.
    Options options;
    CLI::App* ports = app.add_subcommand("ports", "List serial ports and HID devices");
    ports->add_flag("--json", options.json, "One JSON object on stdout");
    ports
        ->add_option("--udev-rule", options.udevRuleIds,
                     "Print a udev rule giving access to the USB device VID:PID, and exit")
        ->type_name("VID:PID");

    DoctorRequest doctorRequest;
    CLI::App* doctor = app.add_subcommand(
        "doctor", "Check why a device cannot be opened and say how to fix it; changes nothing");
    auto* doctorPort =
        doctor->add_option("--port", doctorRequest.port, "A serial port")->type_name("PORT");
    auto* doctorHid = doctor->add_option("--hid", doctorRequest.hidIds, "A USB HID device")
                          ->type_name("VID:PID[:SERIAL]")
                          ->expected(0, 1);
    auto* doctorUdp =
        doctor->add_option("--udp", doctorRequest.udp, "A UDP address")->type_name("HOST[:PORT]");
    doctorPort->excludes(doctorHid)->excludes(doctorUdp);
    doctorHid->excludes(doctorUdp);

    CLI::App* image =
        app.add_subcommand("image", "Show the verification range and CRC of a hex file, offline");
    image->add_option("FILE", options.file, "Intel HEX file")->required();
    AddOutputOptions(*image, options);

    CLI::App* info = app.add_subcommand("info",
                                        "Connect, show the bootloader's version, "
                                        "disconnect (which starts the application)");
    AddDeviceOptions(*info, options);
    info->add_flag("--stay", options.stay, "Leave the device in its bootloader");

    CLI::App* flash =
        app.add_subcommand("flash", "Erase, program, verify and run: the whole firmware update");
    flash->add_option("FILE", options.file, "Intel HEX file")->required();
    AddDeviceOptions(*flash, options);
    flash->add_flag("--no-run", options.noRun, "Do not start the application after verifying");
    flash->add_flag("--if-different", options.onlyIfDifferent,
                    "Ask the device for the CRC of the file's range first, and leave a device "
                    "that already holds the file as it is");

    CLI::App* verify = app.add_subcommand(
        "verify", "Compare the device's flash with a hex file by CRC, without programming");
    verify->add_option("FILE", options.file, "Intel HEX file")->required();
    AddDeviceOptions(*verify, options);
    verify->add_flag("--no-run", options.noRun,
                     "Do not start the application after a good verification");

    CLI::App* run = app.add_subcommand("run", "Connect and start the application");
    AddDeviceOptions(*run, options);

    // Adds its subcommands to the app, so it has to be built before the parse.
    CStationCommands stationCommands(app);

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        // Every real parse error is a usage error, named on one line.
        const std::vector<std::string> arguments(argv + 1, argv + argc);
        std::fprintf(stderr, "%s\n", DescribeUsageError(app, e, arguments).c_str());
        // Replaces CLI11's own error codes with 1, the one code for a bad command line.
        return EXIT_USAGE;
    }

    // Installed after the parse and before any command starts, so each command below can stop
    // cleanly.
    InstallInterruptHandlers();
    // The station commands get the first turn; an empty result means that none of them was chosen
    // and the search goes on.
    if (const std::optional<int> code = stationCommands.Run()) {
        return *code;
    }
    if (ports->parsed()) {
        CConsole console(ConsoleSettings(options));
        return options.udevRuleIds.empty() ? ListPortsCommand(options.json, console)
                                           : UdevRuleCommand(options.udevRuleIds, console);
    }
    if (doctor->parsed()) {
        CConsole console(ConsoleSettings(options));
        // `doctor --hid` without ids leaves the text empty, so only the count shows that HID was
        // asked for.
        doctorRequest.hid = doctor->count("--hid") > 0;
        return RunDoctor(doctorRequest, console);
    }
    if (image->parsed()) {
        CConsole console(ConsoleSettings(options));
        SnapshotLimits limits;
        // A fixed point in time, taken once, so a FIFO that delivers its data in small pieces
        // cannot extend the wait. The stop test below lets Ctrl-C end the read sooner.
        limits.deadline = std::chrono::steady_clock::now() + IMAGE_READ_LIMIT;
        limits.shouldStop = [] { return InterruptRequested(); };
        // Finish runs first, because EndByInterrupt may raise the signal again and not return; the
        // report has to be out by then. Any status other than 128 plus the signal passes through
        // unchanged.
        return EndByInterrupt(
            Finish(ImageCommand(options.file, limits, console, options.json), options, console));
    }
    for (CLI::App* command : {info, flash, verify, run}) {
        if (command->parsed()) {
            // The subcommand's name travels on as the command name, from which ActionOf picks the
            // action and a parallel run builds its children's command lines.
            return EndByInterrupt(RunDevice(command->get_name(), *command, options));
        }
    }
    return EXIT_USAGE;
}
