/*
 * Puts the options of two subcommands on the CLI11 parser and turns what was parsed into a records
 * query or a station run. The constructor binds the options to one Arguments object, CLI11 fills
 * it while parsing, and Run reads it afterwards, so Run makes sense only once the app has parsed.
 * Run looks at the records subcommand first, then at station, and gives nullopt when neither was
 * chosen. For a station, ResolveSlots turns the port, HID and UDP texts into checked slots, and a
 * usage error returns before RunStation is called.
 */
#include "cli/station_command.h"

#include <unistd.h>

#include <algorithm>

#include "channels/port_selector.h"
#include "channels/serial_channel.h"
#include "cli/exit_codes.h"
#include "cli/records_command.h"
#include "cli/station.h"
#include "cli/transport.h"
#include "link/time_budget.h"
#include "records/record_store.h"

// CLI11 keeps references to these fields, so the object must stay at one address from the
// constructor until parsing is over; the unique_ptr gives it that. The initial values are the
// defaults, and capture_default_str copies them into the help text when the option is added.
struct CStationCommands::Arguments {
    // station
    std::string file;
    std::vector<std::string> ports;
    std::vector<std::string> hids;
    std::vector<std::string> udps;
    uint32_t baud = CSerialChannel::BaudRate(DEFAULT_BAUD_INDEX);
    std::optional<double> timeLimitSeconds;
    bool noRun = false;
    std::string next = "presence";
    bool skipPassed = false;
    // Bound by both subcommands, so without --record the listing reads the same place that a
    // station writes to.
    std::string record = DefaultRecordLocation();
    std::optional<uint64_t> units;
    bool jsonLines = false;
    // records
    std::string since;
    std::optional<int> slot;
    std::string serial;
    std::string outcome;
    bool csv = false;
    bool json = false;
    bool summary = false;
};

namespace {

const char* const RECORD_HELP =
    "The record: a SQLite file, or postgresql://[USER@]HOST[:PORT]/DATABASE for a server "
    "shared by the line (keep its password in ~/.pgpass, not in the URI)";

// The slots of the command line, each checked; false with `error` for a usage error.
bool ResolveSlots(const std::vector<std::string>& ports, const std::vector<std::string>& hids,
                  const std::vector<std::string>& udps, uint32_t baud,
                  std::vector<StationSlot>& slots, std::string& error) {
    // The rate is checked before any slot, so an unknown one is a usage error even when no slot is
    // serial.
    uint32_t baudIndex = 0;
    if (!BaudIndexOf(baud, baudIndex, error)) {
        return false;
    }
    for (const std::string& port : ports) {
        StationSlot slot;
        slot.given = "--port " + port;
        slot.target.baudIndex = baudIndex;
        if (IsUsbPortSelector(port)) {
            // Only the form of the selector is judged here. One that matches nothing yet is
            // accepted, because the unit may be plugged in later; the selector text itself is kept
            // and FindUnit resolves it anew.
            const PortSelection selection = SelectUsbPort(port, {});
            if (selection.malformed) {
                error = selection.error;
                return false;
            }
            slot.selector = port;
        } else {
            // A path is resolved into a target of its own, from which only serialPath is taken, so
            // the baud index already set in the slot stays as it is.
            ChannelTarget target;
            if (ResolveSerialPort(port, target, error) != PortLookup::Found) {
                return false;
            }
            slot.selector = target.serialPath;
        }
        // Neither branch above writes the kind into the slot's own target, and the duplicate check
        // below relies on it.
        slot.target.kind = CHANNEL_SERIAL;
        slots.push_back(slot);
    }
    for (const std::string& hid : hids) {
        StationSlot slot;
        slot.given = "--hid " + hid;
        if (!ResolveHid(hid, slot.target, error)) {
            return false;
        }
        slots.push_back(slot);
    }
    // The slots end up grouped as serial, HID, UDP, whatever the order on the command line: --udp
    // A --port B gives B first, then A.
    for (const std::string& udp : udps) {
        StationSlot slot;
        slot.given = "--udp " + udp;
        if (!ResolveUdp(udp, slot.target, error)) {
            return false;
        }
        slots.push_back(slot);
    }
    if (slots.empty()) {
        error = "give the slots: --port PORT, --hid VID:PID or --udp HOST[:PORT], one per slot";
        return false;
    }
    // Compares each pair once: for three slots (1,0), (2,0), (2,1). Serial slots are also compared
    // by selector, which catches two spellings that resolved to one path. The kinds must be tested
    // first, since HID and UDP slots all have an empty selector and would otherwise count as
    // equal.
    for (size_t i = 0; i < slots.size(); ++i) {
        for (size_t j = 0; j < i; ++j) {
            if (slots[i].given == slots[j].given ||
                (slots[i].target.kind == CHANNEL_SERIAL && slots[j].target.kind == CHANNEL_SERIAL &&
                 slots[i].selector == slots[j].selector)) {
                error = slots[i].given + " is given twice: each slot is watched by one station";
                return false;
            }
        }
    }
    return true;
}

}  // namespace

CStationCommands::CStationCommands(CLI::App& app) : m_arguments(std::make_unique<Arguments>()) {
    Arguments& a = *m_arguments;
    m_station = app.add_subcommand(
        "station",
        "Production line: each slot waits for a unit, updates it, records it, waits for it to "
        "leave, and again, until Ctrl-C");
    m_station->add_option("FILE", a.file, "Intel HEX file")->required();
    // A vector option would by default go on taking values, so in "-p /dev/ttyUSB0 app.hex" it
    // could swallow the file name. One value per use, with no extras, leaves app.hex to FILE, and
    // TakeAll collects the repeated uses. The HID and UDP options follow the same pattern.
    m_station
        ->add_option("-p,--port", a.ports,
                     "A slot on a serial port: a device path (a /dev/serial/by-id or by-path "
                     "link), or usb:VID:PID[:SERIAL]; once per slot")
        ->type_name("PORT")
        ->expected(1)
        ->allow_extra_args(false)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    m_station->add_option("--hid", a.hids, "A slot on a USB HID device, ids in hex; once per slot")
        ->type_name("VID:PID")
        ->expected(1)
        ->allow_extra_args(false)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    m_station
        ->add_option("--udp", a.udps,
                     "A slot on UDP (needs --next enter: a unit on UDP cannot be seen arriving)")
        ->type_name("HOST[:PORT]")
        ->expected(1)
        ->allow_extra_args(false)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    m_station
        ->add_option("-b,--baud", a.baud,
                     "Serial rate of the bootloader: " + CSerialChannel::BaudRateList())
        ->type_name("RATE")
        ->capture_default_str();
    m_station
        ->add_option("--timeout", a.timeLimitSeconds,
                     "Give up on a unit after this many seconds (by default a bound derived from "
                     "the file and the line's rate)")
        ->check(CLI::Range(TIME_LIMIT_MIN_S, TIME_LIMIT_MAX_S));
    m_station->add_flag("--no-run", a.noRun, "Do not start the application after verifying");
    m_station
        ->add_option("--next", a.next,
                     "How the station learns that a unit is in place: presence (its port or "
                     "device appears) or enter (the operator, or a foot switch, presses Enter)")
        ->check(CLI::IsMember({"presence", "enter"}))
        ->capture_default_str();
    m_station->add_flag("--skip-passed", a.skipPassed,
                        "Leave alone a unit whose USB serial number passed with this file "
                        "before, as the record says");
    m_station->add_option("--record", a.record, RECORD_HELP)
        ->type_name("FILE|URI")
        ->capture_default_str();
    m_station->add_option("--units", a.units, "Stop after this many units")
        ->check(CLI::PositiveNumber);
    m_station->add_flag("--json-lines", a.jsonLines,
                        "One JSON object per event on stdout: slot states, units and their "
                        "outcomes, the tally");

    m_records = app.add_subcommand("records", "List the units a station recorded");
    m_records->add_option("--record", a.record, RECORD_HELP)
        ->type_name("FILE|URI")
        ->capture_default_str();
    m_records->add_option("--since", a.since, "Units started at or after this UTC time")
        ->type_name("YYYY-MM-DD[THH:MM[:SS]]");
    m_records->add_option("--slot", a.slot, "Units of this slot (1, 2, ...)")
        ->check(CLI::PositiveNumber);
    m_records->add_option("--serial", a.serial, "Units with this USB serial number");
    // The running outcome is put in front of the table's names, so the filter accepts it as well.
    std::vector<std::string> outcomes = {RUNNING_OUTCOME};
    for (const OutcomeInfo& info : OUTCOME_TABLE) {
        outcomes.push_back(info.name);
    }
    m_records->add_option("--outcome", a.outcome, "Units with this outcome")
        ->check(CLI::IsMember(outcomes));
    auto* csv = m_records->add_flag("--csv", a.csv, "CSV (RFC 4180) on stdout");
    auto* json = m_records->add_flag("--json", a.json, "One JSON array on stdout");
    // Giving both is refused at parsing, so Run never sees the two set together; --summary is not
    // part of this exclusion.
    csv->excludes(json);
    m_records->add_flag("--summary", a.summary,
                        "The counts per file and outcome, and the yield (passed of passed and "
                        "failed)");
}

// Defined here because the unique_ptr can delete Arguments only where the type is complete; the
// header merely declares it.
CStationCommands::~CStationCommands() = default;

std::optional<int> CStationCommands::Run() {
    const Arguments& a = *m_arguments;
    if (m_records->parsed()) {
        CConsole console(CConsole::Settings{});
        RecordsRequest request;
        request.record = a.record;
        request.csv = a.csv;
        request.json = a.json;
        request.summary = a.summary;
        // An empty text counts as not given and leaves the filter unset; the same holds for the
        // serial number and the outcome below.
        if (!a.since.empty()) {
            std::string since;
            if (!NormalizeSince(a.since, since)) {
                console.Error("velkor records: --since " + a.since +
                              ": give a UTC date and time as YYYY-MM-DD[THH:MM[:SS]]");
                return EXIT_USAGE;
            }
            request.filter.since = since;
        }
        request.filter.slot = a.slot;
        if (!a.serial.empty()) {
            request.filter.serial = a.serial;
        }
        if (!a.outcome.empty()) {
            request.filter.outcome = a.outcome;
        }
        return RecordsCommand(request, console);
    }
    if (!m_station->parsed()) {
        return std::nullopt;
    }
    CConsole::Settings settings;
    settings.jsonLines = a.jsonLines;
    CConsole console(settings);
    StationOptions options;
    std::string error;
    if (!ResolveSlots(a.ports, a.hids, a.udps, a.baud, options.slots, error)) {
        console.Error("velkor station: " + error);
        return EXIT_USAGE;
    }
    options.nextByEnter = a.next == "enter";
    // FindUnit gives an empty node for a UDP slot every time, so waiting for presence would never
    // end.
    if (!options.nextByEnter) {
        for (const StationSlot& slot : options.slots) {
            if (slot.target.kind == CHANNEL_UDP) {
                console.Error("velkor station: " + slot.given +
                              ": a unit on UDP cannot be seen arriving; add --next enter");
                return EXIT_USAGE;
            }
        }
    }
    if (IsPostgresLocation(a.record) && a.record.find('@') != std::string::npos &&
        a.record.find(':', a.record.find("//") + 2) < a.record.find('@')) {
        console.Error(
            "velkor station: note: the record's URI carries a password, which every user of "
            "this PC can read in the process list; keep it in ~/.pgpass instead");
    }
    // The program and identify fields stay empty, which selects the running program and the
    // system's device database.
    options.file = a.file;
    options.timeLimitSeconds = a.timeLimitSeconds;
    options.run = !a.noRun;
    options.skipPassed = a.skipPassed;
    options.record = a.record;
    options.units = a.units;
    options.jsonLines = a.jsonLines;
    // Redrawing would spoil JSON lines and output sent to a file or pipe, so the table needs a
    // terminal and no --json-lines.
    options.table = !a.jsonLines && isatty(STDOUT_FILENO) != 0;
    return RunStation(options, console);
}
