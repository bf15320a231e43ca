#pragma once

#include <CLI/CLI.hpp>
#include <memory>
#include <optional>

// `velkor station` and `velkor records` on the command line: their options, the checks of what
// the user gave, and the run. On Windows both are there to say that station mode needs Linux.
class CStationCommands {
  public:
    // Adds both subcommands to `app`.
    explicit CStationCommands(CLI::App& app);
    ~CStationCommands();
    CStationCommands(const CStationCommands&) = delete;
    CStationCommands& operator=(const CStationCommands&) = delete;

    // After parsing: runs the one that was chosen and gives the exit code; nullopt when neither.
    std::optional<int> Run();

  private:
    struct Arguments;
    std::unique_ptr<Arguments> m_arguments;
    CLI::App* m_station = nullptr;
    CLI::App* m_records = nullptr;
};
