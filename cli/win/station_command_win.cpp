/*
 * Registers the two commands with the parser so that they are known words, then answers either one
 * with a refusal on stderr and the usage exit code.
 */
#include <cstdio>

#include "cli/exit_codes.h"
#include "cli/station_command.h"

// Station mode and its record need Linux in this version; the commands are here to say so.
struct CStationCommands::Arguments {};

namespace {

constexpr const char* REFUSAL =
    "station mode (velkor station, velkor records) runs on Linux only in this version; on "
    "Windows, flash several devices at once with velkor flash FILE --port COM3 --port COM4 ...";

}  // namespace

CStationCommands::CStationCommands(CLI::App& app) {
    m_station = app.add_subcommand("station", "Production line (Linux only)");
    // Extra arguments are let through so that the user reads the refusal and not a complaint about
    // an unknown option.
    m_station->allow_extras();
    m_records = app.add_subcommand("records", "The units a station recorded (Linux only)");
    m_records->allow_extras();
}

CStationCommands::~CStationCommands() = default;

std::optional<int> CStationCommands::Run() {
    // No value tells the caller that neither command was given.
    if (!m_station->parsed() && !m_records->parsed()) {
        return std::nullopt;
    }
    std::fprintf(stderr, "velkor %s: %s\n", m_station->parsed() ? "station" : "records", REFUSAL);
    return EXIT_USAGE;
}
