/*
 * Shows the station's events in one of three forms behind a common interface: plain lines, JSON
 * objects, or a table redrawn in place. The plain and JSON views keep no state and write as each
 * call comes, while the table view holds its own copy of the slots and the tally and paints from
 * that. The table relies on knowing how many lines it drew last, so other output to the terminal
 * has to go through its notes and errors, or the cursor lands on the wrong line.
 */
#include "cli/station_view.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>

namespace {

std::string SlotName(const SlotStatus& slot) {
    return "slot " + std::to_string(slot.number) + " (" + slot.device + ")";
}

// A line per event, for logs and pipes.
class CPlainView final : public IStationView {
  public:
    explicit CPlainView(CConsole& console) : m_console(console) {}
    void SlotChanged(const SlotStatus& slot) override {
        // Percent steps are not events of their own here; the state changes are.
        if (slot.state == SlotState::Updating && slot.percent >= 0) {
            return;
        }
        m_console.Result(SlotName(slot) + ": " + SlotStateText(slot));
    }
    void UnitStarted(const UnitEvent& unit) override {
        // Serial number and row appear only when known: an empty serial or row 0 leaves its part
        // out.
        m_console.Result("slot " + std::to_string(unit.slot) + ": unit at " + unit.node +
                         (unit.usbSerial.empty() ? "" : ", serial number " + unit.usbSerial) +
                         (unit.row > 0 ? ", row " + std::to_string(unit.row) : ""));
    }
    void UnitEnded(const UnitEvent& unit, const StationTally& tally) override {
        char seconds[32];
        std::snprintf(seconds, sizeof(seconds), "%.1f s", unit.seconds);
        m_console.Result("slot " + std::to_string(unit.slot) + ": " + unit.outcome + " in " +
                         seconds + (unit.row > 0 ? " (row " + std::to_string(unit.row) + ")" : "") +
                         "; " + TallyText(tally));
    }
    void Note(const std::string& text) override { m_console.Note(text); }
    void Error(const std::string& text) override { m_console.Error(text); }
    void Finish(const StationTally& tally) override { m_console.Result(TallyText(tally)); }

  private:
    CConsole& m_console;
};

nlohmann::json TallyJson(const StationTally& tally) {
    return {{"units", tally.units},
            {"passed", tally.passed},
            {"failed", tally.failed},
            {"skipped", tally.skipped}};
}

// Indent -1 keeps the object on one line, which a reader of JSON lines depends on. The replace
// handler puts U+FFFD for bytes that are not valid UTF-8, where the default handler would throw;
// device names and messages may carry such bytes.
std::string Dump(const nlohmann::json& object) {
    return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// JSON events, one object per line on stdout.
class CJsonView final : public IStationView {
  public:
    explicit CJsonView(CConsole& console) : m_console(console) {}
    void SlotChanged(const SlotStatus& slot) override {
        nlohmann::json object = {{"event", "slot"},
                                 {"slot", slot.number},
                                 {"device", slot.device},
                                 {"state", SlotStateName(slot.state)},
                                 {"text", SlotStateText(slot)}};
        // The key is absent, not -1, until the programming reports a percent.
        if (slot.state == SlotState::Updating && slot.percent >= 0) {
            object["percent"] = slot.percent;
        }
        m_console.Event(Dump(object));
    }
    void UnitStarted(const UnitEvent& unit) override {
        m_console.Event(Dump({{"event", "unit-start"},
                              {"slot", unit.slot},
                              {"row", unit.row},
                              {"node", unit.node},
                              {"serial", unit.usbSerial}}));
    }
    // Unlike the plain lines, the object keeps its keys when a value is unknown: row is then 0 and
    // serial "".
    void UnitEnded(const UnitEvent& unit, const StationTally& tally) override {
        m_console.Event(Dump({{"event", "unit"},
                              {"slot", unit.slot},
                              {"row", unit.row},
                              {"node", unit.node},
                              {"serial", unit.usbSerial},
                              {"outcome", unit.outcome},
                              {"exit_code", unit.exitCode},
                              {"message", unit.message},
                              {"elapsed", unit.seconds},
                              {"tally", TallyJson(tally)}}));
    }
    void Note(const std::string& text) override {
        m_console.Event(Dump({{"event", "log"}, {"level", "warning"}, {"line", text}}));
    }
    void Error(const std::string& text) override {
        m_console.Event(Dump({{"event", "log"}, {"level", "problem"}, {"line", text}}));
    }
    void Finish(const StationTally& tally) override {
        // Here the counts lie at the top level of the object, while a unit's end carries them
        // nested under "tally".
        nlohmann::json object = TallyJson(tally);
        object["event"] = "tally";
        object["text"] = TallyText(tally);
        m_console.Event(Dump(object));
    }

  private:
    CConsole& m_console;
};

// The live table on a terminal: one line per slot and the tally, redrawn in place; notes and
// errors go above it.
class CTableView final : public IStationView {
  public:
    // Copies the slots and draws at once, so the table is on the screen before the first event.
    CTableView(const std::vector<SlotStatus>& slots, CConsole& console)
        : m_slots(slots), m_console(console) {
        Draw();
    }
    void SlotChanged(const SlotStatus& slot) override {
        // The copy is updated before the drawing limit is checked, so a percent whose drawing is
        // skipped is not lost: the next draw shows it. A slot whose number is not in the table
        // changes nothing.
        for (SlotStatus& mine : m_slots) {
            if (mine.number == slot.number) {
                mine = slot;
            }
        }
        // Percent steps are drawn at most ten times a second; state changes at once.
        const auto now = std::chrono::steady_clock::now();
        if (slot.state == SlotState::Updating && slot.percent >= 0 &&
            now - m_lastDraw < std::chrono::milliseconds(100)) {
            return;
        }
        Draw();
    }
    // The table has no line for a unit's start; the slot's change of state shows it.
    void UnitStarted(const UnitEvent&) override {}
    void UnitEnded(const UnitEvent&, const StationTally& tally) override {
        m_tally = tally;
        Draw();
    }
    void Note(const std::string& text) override { Above(text); }
    void Error(const std::string& text) override { Above(text); }
    void Finish(const StationTally& tally) override {
        m_tally = tally;
        Draw();
    }

  private:
    // Appends the escape codes instead of writing them, so that erasing and new text go out
    // together. After a draw the cursor stands on the line below the table, so going up m_drawn
    // lines reaches its top: two slots make four lines (heading, two slots, tally) and the code
    // ESC[4F. With nothing drawn the move is left out, because terminals take a count of 0 as 1.
    void Erase(std::string& text) const {
        if (m_drawn > 0) {
            text += "\x1b[" + std::to_string(m_drawn) + "F";  // to the table's first line
        }
        text += "\x1b[J";  // and everything below goes
    }
    // Puts a line where the table began and draws the table anew below it, so messages scroll up
    // in order.
    void Above(const std::string& line) {
        std::string text;
        Erase(text);
        text += line + "\n";
        // The table is gone from the screen at this point. Without the reset, the following draw
        // would move up again and erase the message just written.
        m_drawn = 0;
        WriteAll(STDOUT_FILENO, text);
        Draw();
    }
    void Draw() {
        std::string text;
        Erase(text);
        const std::vector<std::string> lines =
            StationTableLines(m_slots, m_tally, TerminalColumns(STDOUT_FILENO));
        for (const std::string& line : lines) {
            text += line + "\n";
        }
        // Has to match the lines just put into the text, since the next erase moves up by this
        // count. The time is taken for state changes too, so a percent step right after one waits
        // its turn.
        m_drawn = lines.size();
        m_lastDraw = std::chrono::steady_clock::now();
        WriteAll(STDOUT_FILENO, text);
    }

    std::vector<SlotStatus> m_slots;
    CConsole& m_console;
    StationTally m_tally;
    size_t m_drawn = 0;
    // The clock's epoch until the first draw, which the constructor makes.
    std::chrono::steady_clock::time_point m_lastDraw{};
};

}  // namespace

// Builds the text without touching the terminal: a heading, a line per slot in the given order,
// and the tally last.
std::vector<std::string> StationTableLines(const std::vector<SlotStatus>& slots,
                                           const StationTally& tally, size_t width) {
    // Six is the length of the heading "device", so the column is never narrower than its title.
    size_t deviceWidth = 6;
    for (const SlotStatus& slot : slots) {
        deviceWidth = std::max(deviceWidth, slot.device.size());
    }
    auto row = [&](const std::string& number, const std::string& device, const std::string& state) {
        std::string line = number;
        line.resize(6, ' ');
        line += device;
        // Pads to where the state begins: with "/dev/ttyUSB0" (12 characters) as the longest
        // device, that is 6 + 12 + 2 = 20 characters in. Two blanks thus part the longest device
        // from its state.
        line.resize(6 + deviceWidth + 2, ' ');
        line += state;
        // One column short of the width, so that no line wraps and the redraw stays in place.
        if (width > 1 && line.size() > width - 1) {
            line.resize(width - 1);
        }
        return line;
    };
    std::vector<std::string> lines = {row("slot", "device", "state")};
    for (const SlotStatus& slot : slots) {
        lines.push_back(row(std::to_string(slot.number), slot.device, SlotStateText(slot)));
    }
    lines.push_back(TallyText(tally));
    return lines;
}

std::unique_ptr<IStationView> MakeStationView(StationViewKind kind,
                                              const std::vector<SlotStatus>& slots,
                                              CConsole& console) {
    switch (kind) {
        case StationViewKind::Table:
            return std::make_unique<CTableView>(slots, console);
        case StationViewKind::JsonLines:
            return std::make_unique<CJsonView>(console);
        case StationViewKind::Plain:
            // Leaves the switch for the plain view below, which also serves a kind outside the
            // enumeration.
            break;
    }
    return std::make_unique<CPlainView>(console);
}
