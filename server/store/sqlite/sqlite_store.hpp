#pragma once
// The SQLite store: one database file in the data folder (or an in-memory one for tests).
#include <memory>
#include <string>

#include "common/result.hpp"
#include "server/store/store.hpp"

namespace tessaryn::server {

// The newest schema version the migrations reach.
inline constexpr int kSqliteSchemaVersion = 4;

// The text of migration `version` (1 … kSqliteSchemaVersion), as released: what brings the
// schema from version - 1 to `version` (tests build the files of older servers with them).
const char* sqlite_migration(int version);

// Opens and migrates the database at `path` (":memory:" for a private in-memory one).
Result<std::unique_ptr<Store>> open_sqlite_store(const std::string& path);

// Copies the store backed up at `backup_path` over the database at `path`, page by page with
// SQLite's backup interface (so the target's write-ahead log is taken into account).
Status restore_sqlite_store(const std::string& path, const std::string& backup_path);

}  // namespace tessaryn::server
