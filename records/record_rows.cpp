#include "records/record_rows.h"

#include <cstdio>
#include <cstdlib>

namespace {

std::optional<std::string> Text(const std::string& value) {
    if (value.empty()) {
        return std::nullopt;
    }
    return value;
}

template <typename Number>
std::optional<std::string> NumberText(const std::optional<Number>& value) {
    if (!value) {
        return std::nullopt;
    }
    return std::to_string(*value);
}

std::string Or(const std::optional<std::string>& value) {
    return value.value_or("");
}

int64_t Integer(const std::optional<std::string>& value) {
    return value ? std::strtoll(value->c_str(), nullptr, 10) : 0;
}

}  // namespace

UnfinishedUnit UnfinishedFromRow(const RowText& row) {
    return {std::stoll(row[0].value_or("0")), std::stoll(row[1].value_or("0"))};
}

OutcomeCount OutcomeCountFromRow(const RowText& row) {
    return {row[0].value_or(""), row[1].value_or(""), row[2].value_or(""),
            std::stoll(row[3].value_or("0"))};
}

int64_t IdFromRows(const std::vector<RowText>& rows) {
    return rows.empty() ? 0 : std::stoll(rows[0][0].value_or("0"));
}

UnitRecord RecordFromRow(const RowText& row) {
    UnitRecord record;
    if (row.size() < 19) {
        return record;
    }
    record.id = Integer(row[0]);
    UnitStart& start = record.start;
    start.startedUtc = Or(row[1]);
    start.host = Or(row[2]);
    start.stationPid = Integer(row[3]);
    start.slot = static_cast<int>(Integer(row[4]));
    start.port = Or(row[5]);
    start.byIdPath = Or(row[6]);
    start.usbSerial = Or(row[7]);
    start.filePath = Or(row[8]);
    start.fileSha256 = Or(row[9]);
    if (row[10]) {
        start.imageStart = static_cast<uint32_t>(Integer(row[10]));
    }
    if (row[11]) {
        start.imageLength = static_cast<uint32_t>(Integer(row[11]));
    }
    if (row[12]) {
        start.imageCrc = static_cast<uint16_t>(Integer(row[12]));
    }
    if (row[15]) {
        UnitEnd end;
        end.endedUtc = Or(row[13]);
        end.bootloaderVersion = Or(row[14]);
        end.outcome = *row[15];
        end.exitCode = static_cast<int>(Integer(row[16]));
        end.message = Or(row[17]);
        end.durationSeconds = row[18] ? std::strtod(row[18]->c_str(), nullptr) : 0.0;
        record.end = end;
    }
    return record;
}

RowText InsertValues(const UnitStart& unit) {
    return {unit.startedUtc,
            unit.host,
            std::to_string(unit.stationPid),
            std::to_string(unit.slot),
            unit.port,
            Text(unit.byIdPath),
            Text(unit.usbSerial),
            unit.filePath,
            unit.fileSha256,
            NumberText(unit.imageStart),
            NumberText(unit.imageLength),
            NumberText(unit.imageCrc)};
}

RowText CompleteValues(int64_t id, const UnitEnd& end) {
    char duration[32];
    std::snprintf(duration, sizeof(duration), "%.3f", end.durationSeconds);
    return {
        std::to_string(id),           end.endedUtc,      Text(end.bootloaderVersion), end.outcome,
        std::to_string(end.exitCode), Text(end.message), std::string(duration)};
}

RowText FilterValues(const RecordFilter& filter) {
    return {filter.since, NumberText(filter.slot), filter.serial, filter.outcome};
}
