#include "vault/store/work_db.hpp"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "common/crypto.hpp"
#include "common/encoding.hpp"
#include "common/time.hpp"
#include "common/utf8.hpp"
#include "json/schema.hpp"
#include "platform/atomic_file.hpp"
#include "vault/store/paths.hpp"

namespace tessaryn::vault {
namespace {

namespace fs = std::filesystem;

// synchronous = NORMAL: in WAL mode a commit is then flushed at the checkpoint, not on its own;
// the database is never read back, so a power cut can cost at most its last metadata update,
// while the vault file and its anchor keep every flush.
constexpr const char* kSchemaSql = R"sql(
PRAGMA journal_mode = WAL;
PRAGMA synchronous = NORMAL;
PRAGMA foreign_keys = ON;
CREATE TABLE IF NOT EXISTS schema_meta (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS vault_meta (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  format TEXT NOT NULL,
  version INTEGER NOT NULL,
  kdf_algorithm TEXT NOT NULL,
  kdf_params_json TEXT NOT NULL,
  encryption_algorithm TEXT NOT NULL,
  vault_salt TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS records (
  id TEXT PRIMARY KEY,
  category TEXT NOT NULL DEFAULT '',
  title TEXT NOT NULL DEFAULT '',
  username TEXT NOT NULL DEFAULT '',
  url_or_host TEXT NOT NULL DEFAULT '',
  encrypted_secret TEXT NOT NULL DEFAULT '',
  encrypted_notes TEXT NOT NULL DEFAULT '',
  tags TEXT NOT NULL DEFAULT '',
  favorite INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS record_secrets (
  id TEXT PRIMARY KEY,
  record_id TEXT NOT NULL REFERENCES records(id) ON DELETE CASCADE,
  field_key TEXT NOT NULL,
  encrypted_value TEXT NOT NULL,
  nonce TEXT NOT NULL DEFAULT '',
  algorithm TEXT NOT NULL DEFAULT 'xchacha20poly1305',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  UNIQUE (record_id, field_key)
);
CREATE INDEX IF NOT EXISTS idx_record_secrets_record_id ON record_secrets(record_id);
CREATE TABLE IF NOT EXISTS sync_meta (
  provider TEXT PRIMARY KEY,
  remote_file_id TEXT NOT NULL DEFAULT '',
  remote_version TEXT NOT NULL DEFAULT '',
  last_sync_at TEXT NOT NULL DEFAULT '',
  last_sync_hash TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL DEFAULT 'not_configured',
  updated_at TEXT NOT NULL
);
)sql";

constexpr const char* kSchemaVersionSql =
    "INSERT INTO schema_meta (key, value, updated_at) VALUES (?1, ?2, ?3) "
    "ON CONFLICT (key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at";

// created_at is left out of the update, so it keeps the time of the first write.
constexpr const char* kVaultMetaSql =
    "INSERT INTO vault_meta (id, format, version, kdf_algorithm, kdf_params_json, encryption_algorithm, "
    "vault_salt, created_at, updated_at) VALUES (1, ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?7) "
    "ON CONFLICT (id) DO UPDATE SET format = excluded.format, version = excluded.version, "
    "kdf_algorithm = excluded.kdf_algorithm, kdf_params_json = excluded.kdf_params_json, "
    "encryption_algorithm = excluded.encryption_algorithm, vault_salt = excluded.vault_salt, "
    "updated_at = excluded.updated_at";

struct Statement {
  sqlite3_stmt* stmt = nullptr;
  ~Statement() { sqlite3_finalize(stmt); }
};

// The connection kept open between writes, so a save pays for one transaction and not for an
// open, the schema batch and the checkpoint at close. One per process (the database written
// last), used only under its mutex. It is opened again when the path names another database,
// when the file there is no longer the one it opened (removed or replaced), after any failure,
// and in a child process after fork (whose copy is left alone: closing it would touch the
// parent's locks).
class KeptConnection {
 public:
  ~KeptConnection() { drop(); }

  std::mutex mutex;

  // The open connection for `path` (`reused` when it was open already), or nothing after a
  // failure (`error` set).
  sqlite3* open(const std::string& path, std::string_view& error, bool& reused) {
    reused = usable_for(path);
    if (reused) return db_;
    drop();
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) {
      sqlite3_close_v2(db);
      error = kWorkDbOpenFailed;
      return nullptr;
    }
    sqlite3_busy_timeout(db, 5000);
    struct stat st {};
    if (sqlite3_exec(db, kSchemaSql, nullptr, nullptr, nullptr) != SQLITE_OK || ::stat(path.c_str(), &st) != 0) {
      sqlite3_close_v2(db);
      error = kWorkDbMigrationFailed;
      return nullptr;
    }
    db_ = db;
    path_ = path;
    device_ = st.st_dev;
    inode_ = st.st_ino;
    owner_ = ::getpid();
    return db_;
  }

  void drop() {
    if (db_ && owner_ == ::getpid()) sqlite3_close_v2(db_);
    db_ = nullptr;
    path_.clear();
  }

 private:
  bool usable_for(const std::string& path) const {
    if (!db_ || owner_ != ::getpid() || path != path_) return false;
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && st.st_dev == device_ && st.st_ino == inode_;
  }

  sqlite3* db_ = nullptr;
  std::string path_;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  pid_t owner_ = 0;
};

KeptConnection& kept_connection() {
  static KeptConnection connection;
  return connection;
}

bool bind_text(sqlite3_stmt* stmt, int index, std::string_view text) {
  return sqlite3_bind_text64(stmt, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8) == SQLITE_OK;
}

// Prepares, lets `bind` fill the parameters, and runs the statement to its end.
template <typename Bind>
bool run(sqlite3* db, const char* sql, Bind&& bind) {
  Statement statement;
  if (sqlite3_prepare_v2(db, sql, -1, &statement.stmt, nullptr) != SQLITE_OK) return false;
  if (!bind(statement.stmt)) return false;
  return sqlite3_step(statement.stmt) == SQLITE_DONE;
}

// The schema version and the envelope's row in one transaction: nothing, or the failure text of
// the step that failed (the transaction then rolled back).
std::optional<std::string_view> write_rows(sqlite3* db, const VaultFile& envelope, const Clock& clock) {
  if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) return kWorkDbMigrationFailed;
  std::optional<std::string_view> failed;
  const std::string schema_time = now_rfc3339_offset(clock);
  const bool versioned = run(db, kSchemaVersionSql, [&](sqlite3_stmt* stmt) {
    return bind_text(stmt, 1, "schema_version") && bind_text(stmt, 2, kWorkDbSchemaVersion) &&
           bind_text(stmt, 3, schema_time);
  });
  if (!versioned) failed = kWorkDbMigrationFailed;
  if (!failed) {
    const std::string meta_time = now_rfc3339_offset(clock);
    const WipedString kdf_params = json::to_json_text(envelope.kdf_params);
    const bool saved = run(db, kVaultMetaSql, [&](sqlite3_stmt* stmt) {
      return bind_text(stmt, 1, envelope.format) &&
             sqlite3_bind_int64(stmt, 2, static_cast<sqlite3_int64>(envelope.version)) == SQLITE_OK &&
             bind_text(stmt, 3, envelope.kdf) && bind_text(stmt, 4, {kdf_params.data(), kdf_params.size()}) &&
             bind_text(stmt, 5, envelope.cipher) && bind_text(stmt, 6, envelope.salt) && bind_text(stmt, 7, meta_time);
    });
    if (!saved || sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) failed = kWorkDbMetadataFailed;
  }
  if (failed) (void)sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  return failed;
}

bool kept_in_stem(char32_t cp) {
  return (cp >= U'a' && cp <= U'z') || (cp >= U'A' && cp <= U'Z') || (cp >= U'0' && cp <= U'9') || cp == U' ' ||
         cp == U'-' || cp == U'.' || cp == U'_' || (cp >= 0x4E00 && cp <= 0x9FFF);
}

std::string database_stem(const fs::path& vault_path) {
  // The last ordinary component: empty and "." components do not count.
  std::string_view name;
  const std::string_view text = vault_path.native();
  for (std::size_t start = 0; start <= text.size();) {
    std::size_t end = text.find('/', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view part = text.substr(start, end - start);
    if (!part.empty() && part != ".") name = part;
    start = end + 1;
  }
  if (name.empty() || name == "..") return "vault";
  if (const std::size_t dot = name.rfind('.'); dot != std::string_view::npos && dot > 0) name = name.substr(0, dot);
  const auto code_points = utf8_code_points(name);
  if (!code_points) return "vault";
  std::string stem;
  for (char32_t cp : *code_points) append_utf8(stem, kept_in_stem(cp) ? cp : U'_');
  return stem.empty() ? "vault" : stem;
}

}  // namespace

fs::path work_database_path(const fs::path& data_dir, const fs::path& vault_path) {
  const Sha256Digest digest = sha256(text_bytes(vault_path.native()));
  const std::string prefix = hex_encode(std::span<const std::uint8_t>(digest.data(), 8));
  return data_dir / "workdb" / (database_stem(vault_path) + "-" + prefix + ".sqlite");
}

Result<fs::path> open_work_database(const fs::path& data_dir, const fs::path& vault_path, const VaultFile& envelope,
                                    const Clock& clock) {
  const fs::path path = work_database_path(data_dir, vault_path);
  if (!platform::system_file_ops().make_folders(path.parent_path().string())) {
    return fail(Error(kWorkDbDirCreateFailed));
  }
  const std::string& text = path.native();
  if (!utf8_code_points(text) || text.find('\0') != std::string::npos) return fail(Error(kWorkDbOpenFailed));
  // Opened by an absolute name, so a data folder given as "file:..." is never taken for a URI.
  std::error_code ec;
  const fs::path absolute = fs::absolute(path, ec);
  if (ec) return fail(Error(kWorkDbOpenFailed));

  KeptConnection& kept = kept_connection();
  std::lock_guard<std::mutex> lock(kept.mutex);
  for (int attempt = 0;; ++attempt) {
    std::string_view error;
    bool reused = false;
    sqlite3* db = kept.open(absolute.native(), error, reused);
    if (db == nullptr) return fail(Error(error));
    const auto failed = write_rows(db, envelope, clock);
    if (!failed) return path;
    kept.drop();
    // A kept connection can go bad in ways the file check does not see: one more try afresh.
    if (!reused || attempt > 0) return fail(Error(*failed));
  }
}

void close_kept_work_database() {
  KeptConnection& kept = kept_connection();
  std::lock_guard<std::mutex> lock(kept.mutex);
  kept.drop();
}

Status refresh_work_database(const fs::path& data_dir, const VaultSession& session, const fs::path& vault_path,
                             const Clock& clock) {
  if (session.remote_ephemeral || session.is_work_copy()) return ok();
  auto opened = open_work_database(data_dir, vault_path, session.file, clock);
  if (!opened) return fail(opened.error());
  return ok();
}

}  // namespace tessaryn::vault
