/*
 * Gathers findings about one serial port, HID device or UDP address, or about all serial ports,
 * and prints each with a verdict and a remedy. The check functions share one list and only append
 * to it, so the order of the calls is the order on the screen. Each path for a named device
 * resolves the user's text first; when that fails, the path ends with one failed entry, because
 * the later checks need the resolved node or address. RunDoctor picks the path, renders the list
 * and derives the exit code from the failures alone.
 */
#include "cli/doctor.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "channels/hid_backend.h"
#include "channels/port_selector.h"
#include "channels/serial_channel.h"
#include "cli/exit_codes.h"
#include "cli/transport.h"
#include "diagnostics/node_access.h"
#include "diagnostics/port_holders.h"
#include "diagnostics/udev_rule.h"
#include "diagnostics/udp_probe.h"

namespace {

// Long enough for an ICMP refusal from the local network to come back.
constexpr uint32_t UDP_PROBE_WAIT_MS = 500;
// As wide as a verdict tag and the space after it ("[FAIL] " is seven characters), so that a fix
// starts under the check's name.
constexpr const char* INDENT = "       ";

// Only Fail reaches the exit code. Warn marks a finding that leaves the question open, such as
// processes that could not be looked at or a route through a router.
enum class Verdict { Ok, Warn, Fail };

// Filled by position in braces: verdict, name, finding, fix. The last three are all strings, so
// swapping two of them still compiles and only the printed text shows it.
struct Check {
    Verdict verdict = Verdict::Ok;
    std::string name;
    std::string finding;
    std::string fix;  // "" unless it failed or warns
};

using Checks = std::vector<Check>;

// Four upper-case hex digits each, padded with zeros: 0x4D8 and 0x3C give "04D8:003C". That is
// nine characters and the terminator, which fits the buffer. The same form is pasted into the
// suggested commands.
std::string Ids(uint16_t vendorId, uint16_t productId) {
    char text[16];
    std::snprintf(text, sizeof text, "%04X:%04X", vendorId, productId);
    return text;
}

// "nobody, groups nogroup": who this process is, with the groups it runs with.
std::string Me() {
    // The effective user is the one whose rights count when a node is opened. An account without a
    // passwd entry, as in some containers, is shown by its number.
    const passwd* user = getpwuid(geteuid());
    std::string text = user != nullptr ? user->pw_name : "uid " + std::to_string(geteuid());
    // The first call only asks for the number of groups and the second fills the vector. Either
    // may return -1, which the clamp to 0 turns into an empty list instead of a huge size.
    std::vector<gid_t> groups(static_cast<size_t>(std::max(getgroups(0, nullptr), 0)));
    const int count = getgroups(static_cast<int>(groups.size()), groups.data());
    groups.resize(static_cast<size_t>(std::max(count, 0)));
    // POSIX leaves open whether getgroups includes the effective group, so it is put in front when
    // missing; otherwise the text could leave out a group that grants access.
    if (std::find(groups.begin(), groups.end(), getegid()) == groups.end()) {
        groups.insert(groups.begin(), getegid());
    }
    text += ", groups";
    for (gid_t id : groups) {
        const group* entry = getgrgid(id);
        text += " " + (entry != nullptr ? std::string(entry->gr_name) : std::to_string(id));
    }
    return text;
}

// Adds exactly one entry. A missing node is told apart first, because its remedy is to plug the
// device in, while a node that exists but is closed to the user needs other advice.
void CheckNodeAccess(const std::string& path, const NodeAccess& access, Checks& checks) {
    if (!access.exists) {
        checks.push_back({Verdict::Fail, "node", path + ": " + std::strerror(access.error),
                          "plug the device in; `velkor ports` lists the ports there are"});
        return;
    }
    const std::string node = DescribeNode(path, access);
    if (access.accessible) {
        checks.push_back(
            {Verdict::Ok, "access", "you (" + Me() + ") may read and write " + node, ""});
        return;
    }
    checks.push_back(
        {Verdict::Fail, "access",
         "you (" + Me() + ") may not read and write " + node + ": " + std::strerror(access.error),
         NodeFixAdvice(access)});
}

// Adds one entry, with the strongest evidence first: a holder that was seen is a failure,
// processes that could not be looked at are a warning, and only a full view without holders is Ok.
// With no holder seen and 12 hidden processes the verdict is therefore Warn.
void CheckHolders(const std::string& path, const NodeHolders& holders, Checks& checks) {
    if (!holders.processes.empty()) {
        // The finding describes all holders, while the suggested kill names just the first pid.
        const pid_t first = holders.processes.front().pid;
        checks.push_back({Verdict::Fail, "holder",
                          path + " is held by " + DescribeProcesses(holders.processes),
                          "close that program first (`kill " + std::to_string(first) +
                              "` ends it), or choose another port"});
    } else if (holders.hiddenProcesses > 0) {
        checks.push_back({Verdict::Warn, "holder",
                          "no holder of " + path + " seen, but " +
                              std::to_string(holders.hiddenProcesses) +
                              " processes of other users could not be looked at",
                          "run `sudo velkor doctor` with the same options to see them all"});
    } else {
        checks.push_back(
            {Verdict::Ok, "holder",
             "no other program holds " + path +
                 (holders.otherEnd.empty() ? ""
                                           : "; " + DescribeProcesses(holders.otherEnd) +
                                                 " serves the other end of the pseudo-terminal"),
             ""});
    }
}

// Programs that open serial ports on their own and get in the bootloader's way.
void CheckGrabbers(bool modemManagerIgnoresPort, Checks& checks) {
    const std::vector<ProcessRef> modemManager = FindRunningPrograms({"ModemManager"});
    if (modemManager.empty()) {
        checks.push_back({Verdict::Ok, "ModemManager", "not running", ""});
    } else if (modemManagerIgnoresPort) {
        checks.push_back({Verdict::Ok, "ModemManager",
                          "running, but udev tells it to leave this device alone", ""});
    } else {
        checks.push_back(
            {Verdict::Fail, "ModemManager",
             DescribeProcesses(modemManager) +
                 " probes new serial ports with AT commands, which upsets a bootloader",
             "install the udev rule from `velkor ports --udev-rule VID:PID` (it sets "
             "ID_MM_DEVICE_IGNORE), or stop it: sudo systemctl stop ModemManager"});
    }
    // Unlike ModemManager, brltty gets no exemption for a single port: when it runs, the check
    // fails.
    const std::vector<ProcessRef> brltty = FindRunningPrograms({"brltty"});
    if (brltty.empty()) {
        checks.push_back({Verdict::Ok, "brltty", "not running", ""});
    } else {
        checks.push_back(
            {Verdict::Fail, "brltty",
             DescribeProcesses(brltty) +
                 " claims common USB-serial adapters (CH341, CP210x) as braille displays",
             "without a braille display: sudo systemctl mask brltty-udev.service && sudo "
             "systemctl stop brltty-udev.service brltty.service (or sudo apt remove brltty)"});
    }
}

// Judged apart from the node's access: a user who may open the node through a group still gets a
// failure here when no rule is installed. When several rules match, only the first is shown, as
// file:line.
void CheckUdevRule(uint16_t vendorId, uint16_t productId, Checks& checks) {
    const std::vector<InstalledUdevRule> rules =
        FindInstalledUdevRules(vendorId, productId, UdevRuleFolders());
    const std::string ids = Ids(vendorId, productId);
    if (rules.empty()) {
        checks.push_back(
            {Verdict::Fail, "udev rule", "no installed rule gives users access to " + ids,
             std::string("velkor ports --udev-rule ") + ids + " | sudo tee " + UDEV_RULE_FILE +
                 ", then " + UDEV_RELOAD_COMMAND + " (or plug the device in again)"});
        return;
    }
    checks.push_back(
        {Verdict::Ok, "udev rule",
         rules.front().file + ":" + std::to_string(rules.front().line) + " gives access to " + ids,
         ""});
}

void SerialChecks(const std::string& text, Checks& checks) {
    ChannelTarget transport;
    std::string error;
    // Without a path there is no node to examine, so the lookup's own error becomes the only
    // entry.
    if (ResolveSerialPort(text, transport, error) != PortLookup::Found) {
        checks.push_back(
            {Verdict::Fail, "port", error, "`velkor ports` lists the ports there are"});
        return;
    }
    std::vector<SerialPortInfo> ports = CSerialChannel::ListPorts();
    const auto found = std::find_if(ports.begin(), ports.end(), [&](const SerialPortInfo& p) {
        return p.path == transport.serialPath;
    });
    // A path can resolve and still be absent from the list. Then there are no USB ids or port
    // states to go by, so only the node's access is checked, and no udev match is passed.
    if (found == ports.end()) {
        CheckNodeAccess(transport.serialPath, DiagnoseNodeAccess(transport.serialPath, nullptr),
                        checks);
        return;
    }
    // DescribePortStates works on a whole vector, so the chosen port is copied into one of its own
    // and the other ports are left out. It has to run before the access, holder and ModemManager
    // fields are read below.
    std::vector<SerialPortInfo> chosen = {*found};
    DescribePortStates(chosen);
    const auto port = chosen.begin();
    checks.push_back(
        {Verdict::Ok, "port",
         "COM" + std::to_string(port->number) + " " + port->path +
             (port->usb.present ? ", USB " + Ids(port->usb.vendorId, port->usb.productId) : "") +
             (port->byIdPath.empty() ? "" : ", " + port->byIdPath),
         ""});
    CheckNodeAccess(port->path, port->access, checks);
    // A udev rule is looked up by vendor and product id, which a port that is not on USB does not
    // have.
    if (port->usb.present) {
        CheckUdevRule(port->usb.vendorId, port->usb.productId, checks);
    }
    CheckHolders(port->path, port->holders, checks);
    CheckGrabbers(port->modemManagerIgnores, checks);
}

void HidChecks(const std::string& text, Checks& checks) {
    ChannelTarget transport;
    std::string error;
    if (!ResolveHid(text, transport, error)) {
        checks.push_back({Verdict::Fail, "ids", error, "give VID:PID or VID:PID:SERIAL"});
        return;
    }
    // The target keeps its ids in a wider type; USB ids have 16 bits, so they are narrowed here
    // and for the udev calls below.
    const std::string ids =
        Ids(static_cast<uint16_t>(transport.vendorId), static_cast<uint16_t>(transport.productId));
    // An empty serial number is no criterion for the messages below. Access and holders are
    // checked only when exactly one device matches, since otherwise it is not settled which node
    // is meant.
    const std::vector<HidDeviceInfo> matches =
        MatchingHidDevices(SystemHidBackend().Enumerate(), transport.vendorId, transport.productId,
                           transport.hidSerial);
    if (matches.empty()) {
        checks.push_back(
            {Verdict::Fail, "device",
             "no HID device " + ids +
                 (transport.hidSerial.empty() ? "" : " with serial " + transport.hidSerial) +
                 " is present",
             "plug it in and start its bootloader; `velkor ports` lists the HID devices there "
             "are"});
    } else if (matches.size() > 1) {
        checks.push_back({Verdict::Fail, "device",
                          std::to_string(matches.size()) + " HID devices " + ids +
                              " are present:\n" + HidDeviceList(matches),
                          "choose one by its serial number: --hid " + ids + ":SERIAL"});
    } else {
        const HidDeviceInfo& device = matches.front();
        checks.push_back({Verdict::Ok, "device", ids + " at " + device.path, ""});
        const UdevMatch udev = UdevMatch::Usb(static_cast<uint16_t>(transport.vendorId),
                                              static_cast<uint16_t>(transport.productId));
        CheckNodeAccess(device.path, DiagnoseNodeAccess(device.path, &udev), checks);
        // The result is keyed by path, and the one node asked about is taken out again. The
        // temporary result lives until CheckHolders returns, so the entry stays valid during the
        // call.
        CheckHolders(device.path, FindNodeHolders({device.path})[device.path], checks);
    }
    // Runs whether no, one or several devices matched: the ids are enough to look for a rule, and
    // a missing one is worth knowing before the device is plugged in.
    CheckUdevRule(static_cast<uint16_t>(transport.vendorId),
                  static_cast<uint16_t>(transport.productId), checks);
}

void UdpChecks(const std::string& text, Checks& checks) {
    ChannelTarget transport;
    std::string error;
    if (!ResolveUdp(text, transport, error)) {
        checks.push_back({Verdict::Fail, "address", error, "give HOST or HOST:PORT"});
        return;
    }
    // The host as the user wrote it.
    const std::string host =
        text.substr(0, text.rfind(':') == std::string::npos ? text.size() : text.rfind(':'));
    const std::string target = host + ":" + std::to_string(transport.udpPort);
    const UdpProbeResult probe =
        ProbeUdp(transport.udpAddress, static_cast<uint16_t>(transport.udpPort), UDP_PROBE_WAIT_MS);
    const std::string via = probe.interfaceName.empty() ? "" : " (" + probe.interfaceName + ")";
    // The route is judged before the answer, as it decides whether the answer means anything. All
    // cases but None go on to the second switch and so give two entries.
    switch (probe.route) {
        case UdpRoute::Loopback:
            checks.push_back({Verdict::Ok, "route", host + " is this machine" + via, ""});
            break;
        case UdpRoute::OnLink:
            checks.push_back(
                {Verdict::Ok, "route",
                 host + " is on the local network" + via + ", sent from " + probe.sourceAddress,
                 ""});
            break;
        case UdpRoute::Gateway:
            checks.push_back({Verdict::Warn, "route",
                              host + " is reached through a router, from " + probe.sourceAddress,
                              "the device is normally on the local network: check the address"});
            break;
        case UdpRoute::None:
            checks.push_back({Verdict::Fail, "route",
                              "no route to " + host + ": " + std::strerror(probe.routeError),
                              "connect this machine to the device's network (`ip route get " +
                                  host + "` shows the route)"});
            // Without a route there is no answer to judge, so a second entry would only repeat the
            // failure.
            return;
    }
    switch (probe.answer) {
        case UdpAnswer::NoRefusal:
            // UDP has no handshake, so silence is the normal result and counts as Ok. It shows
            // that no refusal came back in time, not that a bootloader is listening.
            checks.push_back({Verdict::Ok, "answer",
                              "an empty packet to " + target + " was not refused within " +
                                  std::to_string(UDP_PROBE_WAIT_MS) + " ms",
                              ""});
            break;
        case UdpAnswer::Replied:
            checks.push_back({Verdict::Ok, "answer", target + " answered an empty packet", ""});
            break;
        case UdpAnswer::Refused:
            // An ICMP port unreachable message normally comes from the host itself, so the address
            // is probably right and the advice turns to the port and the bootloader.
            checks.push_back({Verdict::Fail, "answer",
                              target + " refused the packet (ICMP port unreachable): nothing "
                                       "listens on that port",
                              "check the port (the bootloader listens on " +
                                  std::to_string(DEFAULT_UDP_PORT) +
                                  ") and that the device runs its bootloader"});
            break;
        case UdpAnswer::SendFailed:
            checks.push_back(
                {Verdict::Fail, "answer",
                 "a packet to " + target + " could not be sent: " + std::strerror(probe.sendError),
                 "check the local firewall and the network interface"});
            break;
    }
}

// No device named: every serial port, the programs that grab ports, the default ids' rule.
void GeneralChecks(Checks& checks) {
    std::vector<SerialPortInfo> ports = CSerialChannel::ListPorts();
    // Has to come before the loop, which reads the access and holders that this call fills in.
    DescribePortStates(ports);
    for (const SerialPortInfo& port : ports) {
        CheckNodeAccess(port.path, port.access, checks);
        CheckHolders(port.path, port.holders, checks);
    }
    // Several ports are looked at here, so no single port's exemption can be claimed: a running
    // ModemManager is reported as a failure even if udev makes it skip some of them.
    CheckGrabbers(false, checks);
    CheckUdevRule(DEFAULT_HID_VENDOR, DEFAULT_HID_PRODUCT, checks);
}

// Puts nine spaces after each newline, two more than a fix has, so that continuation lines such as
// a HID device list stand apart from the next check. Text without a newline comes back unchanged.
std::string Indented(const std::string& text) {
    std::string out;
    for (char c : text) {
        out += c;
        if (c == '\n') {
            out += std::string(INDENT) + "  ";
        }
    }
    return out;
}

}  // namespace

// The request's fields are tested in the order port, HID, UDP, and the first one set wins. HID
// needs its own flag because its id text may be empty when the default ids are meant.
int RunDoctor(const DoctorRequest& request, CConsole& console) {
    Checks checks;
    if (!request.port.empty()) {
        SerialChecks(request.port, checks);
    } else if (request.hid) {
        HidChecks(request.hidIds, checks);
    } else if (!request.udp.empty()) {
        UdpChecks(request.udp, checks);
    } else {
        GeneralChecks(checks);
    }
    size_t failed = 0;
    for (const Check& check : checks) {
        const char* verdict = check.verdict == Verdict::Ok     ? "[ ok ]"
                              : check.verdict == Verdict::Warn ? "[warn]"
                                                               : "[FAIL]";
        console.Result(std::string(verdict) + " " + check.name + ": " + Indented(check.finding));
        if (!check.fix.empty()) {
            console.Result(std::string(INDENT) + "fix: " + Indented(check.fix));
        }
        // A warning adds nothing: four Ok entries and one Warn end in "all 5 checks passed" and
        // exit code 0, while two failures among five give "2 of 5 checks failed".
        failed += check.verdict == Verdict::Fail ? 1 : 0;
    }
    console.Result(failed == 0 ? "all " + std::to_string(checks.size()) + " checks passed"
                               : std::to_string(failed) + " of " + std::to_string(checks.size()) +
                                     " checks failed");
    // CannotOpen stands for 2 in the outcome table, the same code a device command gives when it
    // cannot open its channel.
    return failed == 0 ? 0 : ExitCodeOf(Outcome::CannotOpen);
}
