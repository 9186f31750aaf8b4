#include "server/store/store.hpp"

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
    "authorizations", "challenges", "accepted_steps", "rate_windows", "remote_vaults", "recovery_chats", "audit"};

bool is_retryable_storage_error(std::string_view error) {
  return error.substr(0, kRetryableStorageError.size()) == kRetryableStorageError;
}

Status copy_store(Store&, Store&) { return fail("storage: not yet"); }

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
  if (*path == ":memory:") return fail("storage: an in-memory store cannot be restored");
  return restore_sqlite_store(*path, backup_path);
}

}  // namespace tessaryn::server
