// velkor: the command line face of the QZ417 firmware manager. It drives the same operation
// controller as the window, so a flash here runs the window's sequence and logs its texts.

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "channels/message_box.h"
#include "channels/serial_channel.h"
#include "cli/console.h"
#include "cli/device_command.h"
#include "cli/doctor.h"
#include "cli/exit_codes.h"
#include "cli/interrupt.h"
#include "cli/offline_commands.h"
#include "cli/parallel_run.h"
#include "cli/report.h"
#include "cli/transport.h"

#ifndef VELKOR_VERSION
#define VELKOR_VERSION "0.0.0"
#endif

namespace {

constexpr double DEFAULT_TIME_LIMIT_S = 600;

struct Options {
    bool json = false;
    bool quiet = false;
    bool trace = false;
    std::string file;
    std::vector<std::string> ports;
    std::string udp;
    std::string hid;
    uint32_t baud = CSerialChannel::BaudRate(DEFAULT_BAUD_INDEX);
    bool noRun = false;
    bool stay = false;
    double timeLimitSeconds = DEFAULT_TIME_LIMIT_S;
    // Set by a parallel run for its children.
    std::string label;
    int reportFd = -1;
    bool noProgress = false;
    std::string udevRuleIds;  // ports --udev-rule
};

void AddOutputOptions(CLI::App& command, Options& options) {
    command.add_flag("--json", options.json,
                     "One JSON object on stdout at the end (log lines then go to stderr)");
    command.add_flag("-q,--quiet", options.quiet, "Only errors and results");
}

void AddDeviceOptions(CLI::App& command, Options& options) {
    AddOutputOptions(command, options);
    auto* port = command
                     .add_option("--port", options.ports,
                                 "Serial port: a device path (/dev/serial/by-id/...), COMn as "
                                 "`velkor ports` lists it, or usb:SERIAL, usb:VID:PID[:SERIAL]; "
                                 "give several to flash devices in parallel")
                     ->type_name("PORT")
                     ->expected(1)
                     ->allow_extra_args(false);
    port->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    auto* udp = command
                    .add_option("--udp", options.udp,
                                "UDP: the device's address, port 6234 "
                                "when none is given")
                    ->type_name("HOST[:PORT]");
    auto* hid = command
                    .add_option("--hid", options.hid,
                                "USB HID: vendor and product id in hex, 04D8:003C when none "
                                "is given, and the serial number when several are plugged in")
                    ->type_name("VID:PID[:SERIAL]")
                    ->expected(0, 1);
    port->excludes(udp)->excludes(hid);
    udp->excludes(hid);
    command
        .add_option("--baud", options.baud,
                    "Serial rate of the bootloader: 9600, 19200, 38400, 57600 or 115200 (the "
                    "wake always goes at 9600)")
        ->capture_default_str();
    command.add_flag("-v,--trace", options.trace,
                     "Every chunk sent and received on stderr, in hex with time stamps");
    command
        .add_option("--timeout", options.timeLimitSeconds, "Give up after this many seconds in all")
        ->capture_default_str()
        ->check(CLI::PositiveNumber);
    command.add_option("--label", options.label)->group("");
    command.add_option("--report-fd", options.reportFd)->group("");
    command.add_flag("--no-progress", options.noProgress)->group("");
}

// Resolves the one transport of a device command. False with `error` for a usage error;
// `unknownPort` when the error names a serial port that does not exist (a channel that cannot
// be opened, not a usage error).
bool ResolveTransport(const CLI::App& command, const Options& options, const std::string& port,
                      ChannelTarget& target, std::string& error, bool& unknownPort) {
    unknownPort = false;
    const bool hasUdp = command.count("--udp") > 0;
    const bool hasHid = command.count("--hid") > 0;
    if (port.empty() && !hasUdp && !hasHid) {
        error = "choose the device: --port PORT, --udp HOST[:PORT] or --hid [VID:PID]";
        return false;
    }
    if (!BaudIndexOf(options.baud, target.baudIndex, error)) {
        return false;
    }
    if (hasUdp) {
        return ResolveUdp(options.udp, target, error);
    }
    if (hasHid) {
        return ResolveHid(options.hid, target, error);
    }
    const PortLookup lookup = ResolveSerialPort(port, target, error);
    unknownPort = lookup == PortLookup::NotFound;
    return lookup == PortLookup::Found;
}

// The arguments of the child that a parallel run starts for `port`.
std::vector<std::string> ChildArguments(const std::string& command, const Options& options,
                                        const std::string& port) {
    std::vector<std::string> arguments = {command};
    if (!options.file.empty()) {
        arguments.push_back(options.file);
    }
    arguments.insert(arguments.end(),
                     {"--port", port, "--baud", std::to_string(options.baud), "--timeout",
                      std::to_string(options.timeLimitSeconds), "--label", port, "--report-fd",
                      std::to_string(REPORT_FD), "--no-progress"});
    for (const auto& [set, flag] :
         {std::pair{options.noRun, "--no-run"}, std::pair{options.stay, "--stay"},
          std::pair{options.quiet, "--quiet"}, std::pair{options.trace, "--trace"},
          std::pair{options.json, "--json"}}) {
        if (set) {
            arguments.push_back(flag);
        }
    }
    return arguments;
}

CConsole::Settings ConsoleSettings(const Options& options) {
    CConsole::Settings settings;
    settings.quiet = options.quiet;
    settings.logToStderr = options.json;
    settings.label = options.label;
    settings.progress = !options.quiet && !options.trace && !options.noProgress && !options.json &&
                        isatty(STDERR_FILENO) != 0;
    return settings;
}

// Prints the report as the options ask and gives the exit code.
int Finish(const CommandReport& report, const Options& options, CConsole& console) {
    const int code = report.ExitCode();
    if (code != 0) {
        console.Error(
            "velkor " + report.command + ": " +
            (report.message.empty() ? InfoOf(report.outcome).description : report.message) +
            " (exit " + std::to_string(code) + ")");
    }
    if (options.reportFd >= 0) {
        WriteAll(options.reportFd, ReportToJson(report));
        close(options.reportFd);
    } else if (options.json) {
        console.Result(ReportToJson(report));
    }
    return code;
}

DeviceAction ActionOf(const std::string& name) {
    if (name == "flash") {
        return DeviceAction::Flash;
    }
    if (name == "verify") {
        return DeviceAction::Verify;
    }
    return name == "run" ? DeviceAction::Run : DeviceAction::Info;
}

int RunDevice(const std::string& name, const CLI::App& command, Options& options) {
    CConsole console(ConsoleSettings(options));
    // A channel that cannot be opened says why in the command's result; the window's message
    // box has no counterpart here.
    SetMessageSink([](const MessageBoxRequest&) {});
    if (options.ports.size() > 1) {
        return RunParallel(
            name, options.ports,
            [&](const std::string& port) { return ChildArguments(name, options, port); },
            options.timeLimitSeconds, options.json, console);
    }

    DeviceCommandOptions device;
    device.command = name;
    device.action = ActionOf(name);
    device.file = options.file;
    device.run = name == "info" ? !options.stay : !options.noRun;
    device.trace = options.trace;
    device.timeLimitSeconds = options.timeLimitSeconds;
    std::string error;
    bool unknownPort = false;
    const std::string port = options.ports.empty() ? "" : options.ports.front();
    if (!ResolveTransport(command, options, port, device.target, error, unknownPort)) {
        CommandReport report;
        report.command = name;
        if (unknownPort) {
            report.Decide(Outcome::CannotOpen, error);
        } else {
            report.DecideUsageError(error);
        }
        return Finish(report, options, console);
    }
    return Finish(RunDeviceCommand(device, console), options, console);
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"velkor: replaces the firmware of a QZ417 device through its bootloader"};
    app.set_version_flag("--version", std::string("velkor ") + VELKOR_VERSION);
    app.require_subcommand(1);
    app.footer(
        "Exit codes: 0 success, 1 usage error, 2 channel or file could not be opened or file "
        "unusable, 3 verification failed, 4 no response from the device, 5 other failure "
        "(device removed, interrupted, time limit).");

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

    CLI::App* verify = app.add_subcommand(
        "verify", "Compare the device's flash with a hex file by CRC, without programming");
    verify->add_option("FILE", options.file, "Intel HEX file")->required();
    AddDeviceOptions(*verify, options);
    verify->add_flag("--no-run", options.noRun,
                     "Do not start the application after a good verification");

    CLI::App* run = app.add_subcommand("run", "Connect and start the application");
    AddDeviceOptions(*run, options);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // Help and version are "errors" with code 0; every real parse error is a usage error.
        return app.exit(e) == 0 ? 0 : EXIT_USAGE;
    }

    InstallInterruptHandlers();
    if (ports->parsed()) {
        CConsole console(ConsoleSettings(options));
        return options.udevRuleIds.empty() ? ListPortsCommand(options.json, console)
                                           : UdevRuleCommand(options.udevRuleIds, console);
    }
    if (doctor->parsed()) {
        CConsole console(ConsoleSettings(options));
        doctorRequest.hid = doctor->count("--hid") > 0;
        return RunDoctor(doctorRequest, console);
    }
    if (image->parsed()) {
        CConsole console(ConsoleSettings(options));
        SnapshotLimits limits;
        limits.deadline =
            std::chrono::steady_clock::now() +
            std::chrono::milliseconds(static_cast<int64_t>(options.timeLimitSeconds * 1000));
        limits.shouldStop = [] { return InterruptRequested(); };
        return Finish(ImageCommand(options.file, limits, console, options.json), options, console);
    }
    for (CLI::App* command : {info, flash, verify, run}) {
        if (command->parsed()) {
            return RunDevice(command->get_name(), *command, options);
        }
    }
    return EXIT_USAGE;
}
