#pragma once

#include <memory>
#include <string>

#include "records/record_store.h"

// The record on a PostgreSQL server, through libpq: the same rows and guarantees as the SQLite
// file (one transaction per statement; concurrent stations never lose a row). A connection
// that breaks is made again once before a write fails.
std::unique_ptr<IRecordStore> OpenPostgresStore(const std::string& uri, std::string& error);

// `uri` with its password, if any, replaced by "***", for messages.
std::string MaskPassword(const std::string& uri);
