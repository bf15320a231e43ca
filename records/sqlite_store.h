#pragma once

#include <memory>
#include <string>

#include "records/record_store.h"

// The record in a SQLite file: write-ahead log (readers never wait for a writer), a busy
// time-out for concurrent writers, one transaction per statement.
std::unique_ptr<IRecordStore> OpenSqliteStore(const std::string& path, std::string& error);
