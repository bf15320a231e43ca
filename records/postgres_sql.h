#pragma once

// Every statement the PostgreSQL record store runs, prepared once per connection. Values are
// bound ($1, $2, ...), never written into the text.

namespace postgres_sql {

// The schema, one step per version: step i takes a database from version i to i + 1 (the one
// row of velkor_schema). Steps are only ever appended. The same columns as the SQLite store.
inline constexpr const char* MIGRATIONS[] = {
    // 1: the units.
    R"(CREATE TABLE velkor_units (
        id BIGSERIAL PRIMARY KEY,
        started_utc TEXT NOT NULL,
        ended_utc TEXT,
        host TEXT NOT NULL,
        station_pid BIGINT NOT NULL,
        slot INTEGER NOT NULL,
        port TEXT NOT NULL,
        by_id_path TEXT,
        usb_serial TEXT,
        bootloader_version TEXT,
        file_path TEXT NOT NULL,
        file_sha256 TEXT NOT NULL,
        image_start BIGINT,
        image_length BIGINT,
        image_crc INTEGER,
        outcome TEXT,
        exit_code INTEGER,
        message TEXT,
        duration_s DOUBLE PRECISION))",
    // 2: what --skip-passed, the station's start and the listings look up.
    R"(CREATE INDEX velkor_units_passed ON velkor_units (usb_serial, file_sha256, outcome);
       CREATE INDEX velkor_units_open ON velkor_units (host, outcome);
       CREATE INDEX velkor_units_started ON velkor_units (started_utc))",
};

// Stations starting at once migrate one after the other: a transaction-scoped lock of our own.
inline constexpr const char* BEGIN = "BEGIN";
inline constexpr const char* LOCK_SCHEMA = "SELECT pg_advisory_xact_lock(417025)";
inline constexpr const char* CREATE_VERSION_TABLE =
    "CREATE TABLE IF NOT EXISTS velkor_schema (version INTEGER NOT NULL)";
inline constexpr const char* READ_VERSION = "SELECT version FROM velkor_schema";
inline constexpr const char* INSERT_VERSION = "INSERT INTO velkor_schema (version) VALUES ($1)";
inline constexpr const char* WRITE_VERSION = "UPDATE velkor_schema SET version = $1";
inline constexpr const char* COMMIT = "COMMIT";
inline constexpr const char* ROLLBACK = "ROLLBACK";

struct Statement {
    const char* name;
    const char* text;
    int parameters;
};

inline constexpr Statement INSERT_UNIT = {
    "velkor_insert_unit",
    "INSERT INTO velkor_units (started_utc, host, station_pid, slot, port, by_id_path, "
    "usb_serial, file_path, file_sha256, image_start, image_length, image_crc) "
    "VALUES ($1, $2, $3::bigint, $4::integer, $5, $6, $7, $8, $9, $10::bigint, $11::bigint, "
    "$12::integer) RETURNING id",
    12};

inline constexpr Statement COMPLETE_UNIT = {
    "velkor_complete_unit",
    "UPDATE velkor_units SET ended_utc = $2, bootloader_version = $3, outcome = $4, "
    "exit_code = $5::integer, message = $6, duration_s = $7::double precision "
    "WHERE id = $1::bigint AND outcome IS NULL",
    7};

inline constexpr Statement UNFINISHED_UNITS = {
    "velkor_unfinished_units",
    "SELECT id, station_pid FROM velkor_units WHERE host = $1 AND outcome IS NULL ORDER BY id", 1};

inline constexpr Statement FIND_PASSED = {
    "velkor_find_passed",
    "SELECT id FROM velkor_units WHERE usb_serial = $1 AND file_sha256 = $2 "
    "AND outcome = 'success' ORDER BY id LIMIT 1",
    2};

// The filter of the listings: $1 since, $2 slot, $3 serial, $4 outcome; NULL takes every row.
#define VELKOR_POSTGRES_FILTER                             \
    " WHERE ($1::text IS NULL OR started_utc >= $1::text)" \
    " AND ($2::integer IS NULL OR slot = $2::integer)"     \
    " AND ($3::text IS NULL OR usb_serial = $3::text)"     \
    " AND ($4::text IS NULL OR outcome = $4::text"         \
    " OR ($4::text = 'running' AND outcome IS NULL))"

inline constexpr Statement LIST_UNITS = {
    "velkor_list_units",
    "SELECT id, started_utc, host, station_pid, slot, port, by_id_path, usb_serial, file_path, "
    "file_sha256, image_start, image_length, image_crc, ended_utc, bootloader_version, outcome, "
    "exit_code, message, duration_s FROM velkor_units" VELKOR_POSTGRES_FILTER " ORDER BY id",
    4};

inline constexpr Statement COUNT_OUTCOMES = {
    "velkor_count_outcomes",
    "SELECT file_path, file_sha256, COALESCE(outcome, 'running'), COUNT(*) FROM "
    "velkor_units" VELKOR_POSTGRES_FILTER
    " GROUP BY file_sha256, file_path, COALESCE(outcome, 'running')"
    " ORDER BY MIN(id), COALESCE(outcome, 'running')",
    4};

#undef VELKOR_POSTGRES_FILTER

inline constexpr const Statement* PREPARED[] = {&INSERT_UNIT, &COMPLETE_UNIT, &UNFINISHED_UNITS,
                                                &FIND_PASSED, &LIST_UNITS,    &COUNT_OUTCOMES};

}  // namespace postgres_sql
