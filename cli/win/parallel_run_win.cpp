#include "cli/exit_codes.h"
#include "cli/parallel_run.h"

int RunParallel(const std::string& command, const std::vector<std::string>& /*ports*/,
                const std::function<std::vector<std::string>(const std::string&)>&,
                double /*timeLimitSeconds*/, bool /*json*/, CConsole& console) {
    console.Error("velkor " + command +
                  ": several --port options (devices in parallel) work on Linux only. On Windows "
                  "start one velkor per port, for example: start velkor " +
                  command + " ... --port COM5");
    return EXIT_USAGE;
}
