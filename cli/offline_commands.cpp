/*
 * Judges a hex file offline and fills a report: a refused file ends it early, an accepted one is
 * taken into it and its plan printed.
 */
#include "cli/offline_commands.h"

#include <cstdio>

#include "link/firmware_file.h"

CommandReport ImageCommand(const std::string& file, const SnapshotLimits& limits, CConsole& console,
                           bool json) {
    CommandReport report;
    report.command = "image";
    const FileVerdict verdict = JudgeHexFile(file, limits);
    if (!verdict.Usable()) {
        report.Decide(Outcome::FileRefused, verdict.Message());
        return report;
    }
    report.TakeFile(*verdict.file);
    const UpdatePlan& plan = verdict.file->Plan();
    for (const std::string& warning : report.warnings) {
        console.Note("Warning: " + warning);
    }
    if (!json) {
        // Even a ten-digit length gives a line of about 45 characters, so 80 are enough.
        char line[80];
        std::snprintf(line, sizeof(line), "start=0x%08X length=%u crc=0x%04X", plan.start,
                      plan.length, plan.crc);
        console.Result(line);
    }
    return report;
}
