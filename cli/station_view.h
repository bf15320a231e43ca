#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cli/console.h"
#include "cli/station_slots.h"

// A unit as the station's events carry it.
struct UnitEvent {
    int slot = 0;
    int64_t row = 0;        // the record's row, 0 when none was written
    std::string node;       // the device node, or the slot's device
    std::string usbSerial;  // "" when unknown
    // At the end of a unit:
    std::string outcome;  // the outcome name of --json
    int exitCode = 0;
    std::string message;
    double seconds = 0;
};

// How the station shows itself: a live table on a terminal, a plain line per event elsewhere,
// or JSON events (--json-lines) for a line's own software. The words come from station_slots.h.
// Station thread only.
class IStationView {
  public:
    virtual ~IStationView() = default;
    // A slot's state or percent changed.
    virtual void SlotChanged(const SlotStatus& slot) = 0;
    virtual void UnitStarted(const UnitEvent& unit) = 0;
    virtual void UnitEnded(const UnitEvent& unit, const StationTally& tally) = 0;
    // A note for the operator (stopping, a record marked interrupted) and errors.
    virtual void Note(const std::string& text) = 0;
    virtual void Error(const std::string& text) = 0;
    // The session's end: the tally, printed whatever ended it.
    virtual void Finish(const StationTally& tally) = 0;
};

enum class StationViewKind { Table, Plain, JsonLines };

std::unique_ptr<IStationView> MakeStationView(StationViewKind kind,
                                              const std::vector<SlotStatus>& slots,
                                              CConsole& console);

// The live table's lines for `slots` and `tally`, each cut to one column short of `width` (0: no
// limit) so that none wraps.
std::vector<std::string> StationTableLines(const std::vector<SlotStatus>& slots,
                                           const StationTally& tally, size_t width);
