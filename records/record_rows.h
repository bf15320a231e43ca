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
// A row of UNFINISHED_UNITS (id, station pid) and one of COUNT_OUTCOMES (file path, file
// SHA-256, outcome, units).
UnfinishedUnit UnfinishedFromRow(const RowText& row);
OutcomeCount OutcomeCountFromRow(const RowText& row);
// The first column of the first row as an id; 0 when there is no row.
int64_t IdFromRows(const std::vector<RowText>& rows);

// Every row through `convert`.
template <typename T>
std::vector<T> FromRows(const std::vector<RowText>& rows, T (*convert)(const RowText&)) {
    std::vector<T> values;
    values.reserve(rows.size());
    for (const RowText& row : rows) {
        values.push_back(convert(row));
    }
    return values;
}

// The values of INSERT_UNIT, in its order.
RowText InsertValues(const UnitStart& unit);
// The values of COMPLETE_UNIT, in its order (the id first).
RowText CompleteValues(int64_t id, const UnitEnd& end);
// The values of the filter: since, slot, serial, outcome.
RowText FilterValues(const RecordFilter& filter);
