#pragma once

// Every statement the SQLite record store runs. Values are bound (?1, ?2, ...), never written
// into the text.

namespace sqlite_sql {

// The schema, one step per version: step i takes a database from version i to i + 1
// (PRAGMA user_version). Steps are only ever appended.
inline constexpr const char* MIGRATIONS[] = {
    // 1: the units.
    R"(CREATE TABLE velkor_units (
        id INTEGER PRIMARY KEY AUTOINCREMENT,
        started_utc TEXT NOT NULL,
        ended_utc TEXT,
        host TEXT NOT NULL,
        station_pid INTEGER NOT NULL,
        slot INTEGER NOT NULL,
        port TEXT NOT NULL,
        by_id_path TEXT,
        usb_serial TEXT,
        bootloader_version TEXT,
        file_path TEXT NOT NULL,
        file_sha256 TEXT NOT NULL,
        image_start INTEGER,
        image_length INTEGER,
        image_crc INTEGER,
        outcome TEXT,
        exit_code INTEGER,
        message TEXT,
        duration_s REAL))",
    // 2: what --skip-passed, the station's start and the listings look up.
    R"(CREATE INDEX velkor_units_passed ON velkor_units (usb_serial, file_sha256, outcome);
       CREATE INDEX velkor_units_open ON velkor_units (host, outcome);
       CREATE INDEX velkor_units_started ON velkor_units (started_utc))",
};

inline constexpr const char* BEGIN_MIGRATION = "BEGIN IMMEDIATE";
inline constexpr const char* READ_VERSION = "PRAGMA user_version";
// PRAGMA takes no bound value; the version is this program's own number.
inline constexpr const char* WRITE_VERSION_PREFIX = "PRAGMA user_version = ";
inline constexpr const char* COMMIT = "COMMIT";
inline constexpr const char* ROLLBACK = "ROLLBACK";
inline constexpr const char* WAL = "PRAGMA journal_mode = WAL";

inline constexpr const char* INSERT_UNIT =
    "INSERT INTO velkor_units (started_utc, host, station_pid, slot, port, by_id_path, "
    "usb_serial, file_path, file_sha256, image_start, image_length, image_crc) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)";

inline constexpr const char* COMPLETE_UNIT =
    "UPDATE velkor_units SET ended_utc = ?2, bootloader_version = ?3, outcome = ?4, "
    "exit_code = ?5, message = ?6, duration_s = ?7 WHERE id = ?1 AND outcome IS NULL";

inline constexpr const char* UNFINISHED_UNITS =
    "SELECT id, station_pid FROM velkor_units WHERE host = ?1 AND outcome IS NULL ORDER BY id";

inline constexpr const char* FIND_PASSED =
    "SELECT id FROM velkor_units WHERE usb_serial = ?1 AND file_sha256 = ?2 "
    "AND outcome = 'success' ORDER BY id LIMIT 1";

// The filter of the listings: ?1 since, ?2 slot, ?3 serial, ?4 outcome; NULL takes every row.
#define VELKOR_SQLITE_FILTER                                                 \
    " WHERE (?1 IS NULL OR started_utc >= ?1) AND (?2 IS NULL OR slot = ?2)" \
    " AND (?3 IS NULL OR usb_serial = ?3)"                                   \
    " AND (?4 IS NULL OR outcome = ?4 OR (?4 = 'running' AND outcome IS NULL))"

inline constexpr const char* LIST_UNITS =
    "SELECT id, started_utc, host, station_pid, slot, port, by_id_path, usb_serial, file_path, "
    "file_sha256, image_start, image_length, image_crc, ended_utc, bootloader_version, outcome, "
    "exit_code, message, duration_s FROM velkor_units" VELKOR_SQLITE_FILTER " ORDER BY id";

inline constexpr const char* COUNT_OUTCOMES =
    "SELECT file_path, file_sha256, COALESCE(outcome, 'running'), COUNT(*) FROM "
    "velkor_units" VELKOR_SQLITE_FILTER
    " GROUP BY file_sha256, file_path, COALESCE(outcome, 'running')"
    " ORDER BY MIN(id), COALESCE(outcome, 'running')";

#undef VELKOR_SQLITE_FILTER

}  // namespace sqlite_sql
