/*
 * Picks the storage engine from a URL's prefix and moves whole data sets between engines.
 * PostgreSQL is tried first; anything else must be a SQLite address, which sqlite_path turns into
 * a path or an error before an engine is called. copy_store works through the Store interface
 * alone, so either engine can be source or target, and its version and emptiness checks finish
 * before the first row is written.
 */
#include "server/store/store.hpp"

#include <fmt/format.h>

#include "server/store/postgres/postgres_store.hpp"
#include "server/store/sqlite/sqlite_store.hpp"

namespace tessaryn::server {
namespace {

constexpr std::string_view kSqliteMemory = "sqlite::memory:";
constexpr std::string_view kSqliteFile = "sqlite://";

bool is_postgres(std::string_view url) {
  return url.substr(0, 13) == "postgresql://" || url.substr(0, 11) == "postgres://";
}

// The database path a "sqlite://" URL names: an absolute path after the two slashes.
Result<std::string> sqlite_path(std::string_view url) {
  if (url == kSqliteMemory) return std::string(":memory:");
  if (url.substr(0, kSqliteFile.size()) == kSqliteFile) {
    const std::string_view path = url.substr(kSqliteFile.size());
    if (!path.empty() && path.front() == '/') return std::string(path);
  }
  return fail("storage: unknown store address (sqlite:///path/to/file.db, sqlite::memory: or postgresql://…)");
}

}  // namespace

const std::vector<std::string_view> kCopiedTables = {
    "accounts", "vaults", "contents", "vault_files", "operation_ids", "backups", "devices", "tokens",
    "authorizations", "challenges", "accepted_steps", "rate_windows", "remote_vaults", "recovery_chats", "audit",
    "server_key_check"};

bool is_retryable_storage_error(std::string_view error) {
  return error.substr(0, kRetryableStorageError.size()) == kRetryableStorageError;
}

Result<std::vector<CopiedTable>> copy_store(Store& from, Store& to) {
  auto from_version = from.schema_version();
  if (!from_version) return fail(from_version.error());
  auto to_version = to.schema_version();
  if (!to_version) return fail(to_version.error());
  if (*from_version != *to_version)
    return fail(fmt::format("两个数据库的结构版本不同（源 {}，目标 {}）：请先用同一版本的 tessaryn-server 升级两者",
                            *from_version, *to_version));
  // A target with rows of its own would mix two deployments' data (and collide on their ids).
  static constexpr std::string_view kFound = "storage: found a row";
  for (std::string_view table : kCopiedTables) {
    // The sink fails on its first batch, and the error text then tells a found row from a real
    // storage failure. This relies on export_rows handing back the sink's error unchanged.
    auto st = to.export_rows(table, 1, [](const TableRows&) -> Status { return fail(std::string(kFound)); });
    if (!st && st.error() == kFound) return fail(fmt::format("目标数据库不是空的（表 {} 已有数据）：只能复制到空数据库", table));
    if (!st) return fail(st.error());
  }
  std::vector<CopiedTable> copied;
  for (std::string_view table : kCopiedTables) {
    // The reference stays valid because the vector grows only at the next table; an empty table
    // still gets its entry, with 0 rows.
    CopiedTable& counted = copied.emplace_back(CopiedTable{std::string(table), 0});
    // A content row is a whole envelope (megabytes): a few at a time keep the memory small.
    const std::size_t batch = table == "contents" ? 4 : 500;
    auto st = from.export_rows(table, batch, [&](const TableRows& rows) -> Status {
      // Rows count only once the target has taken them; a failed import becomes the sink's answer
      // and ends the copy.
      if (auto imported = to.import_rows(rows); !imported) return imported;
      counted.rows += rows.rows.size();
      return ok();
    });
    if (!st) return fail(st.error());
  }
  return copied;
}

Result<std::unique_ptr<Store>> open_store(std::string_view url) {
  if (is_postgres(url)) return open_postgres_store(std::string(url));
  auto path = sqlite_path(url);
  if (!path) return fail(path.error());
  return open_sqlite_store(*path);
}

Status restore_store(std::string_view url, const std::string& backup_path) {
  if (is_postgres(url))
    return fail("PostgreSQL 的恢复请用 pg_restore 或 psql 载入 pg_dump 的备份（见部署说明），本命令只恢复 SQLite 存储");
  auto path = sqlite_path(url);
  if (!path) return fail(path.error());
  // sqlite_path accepts the in-memory address for open_store's sake, so it has to be turned away
  // here.
  if (*path == ":memory:") return fail("storage: an in-memory store cannot be restored");
  return restore_sqlite_store(*path, backup_path);
}

}  // namespace tessaryn::server
