/*
 * Stands in for the parallel run on Windows: starts nothing, prints a refusal that shows how to
 * start one process per device, and returns the usage exit code.
 */
#include "cli/exit_codes.h"
#include "cli/parallel_run.h"

int RunParallel(const std::string& command, const std::vector<std::string>& /*devices*/,
                const std::function<std::vector<std::string>(const std::string&)>&, bool /*json*/,
                CConsole& console) {
    console.Error("velkor " + command +
                  ": several --port or --udp options (devices in parallel) work on Linux only. "
                  "On Windows start one velkor per device, for example: start velkor " +
                  command + " ... --port COM5");
    return EXIT_USAGE;
}
