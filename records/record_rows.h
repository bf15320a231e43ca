#pragma once

#include <optional>
#include <string>
#include <vector>

#include "records/unit_record.h"

// What both back ends share: the columns of a row as text (NULL as nullopt) in the order of
// their LIST_UNITS statements, and the bound values of their statements, as text.

using RowText = std::vector<std::optional<std::string>>;

// A listed row back into a record.
UnitRecord RecordFromRow(const RowText& row);

// The values of INSERT_UNIT, in its order.
RowText InsertValues(const UnitStart& unit);
// The values of COMPLETE_UNIT, in its order (the id first).
RowText CompleteValues(int64_t id, const UnitEnd& end);
// The values of the filter: since, slot, serial, outcome.
RowText FilterValues(const RecordFilter& filter);
