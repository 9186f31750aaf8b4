/*
 * Keeps the server's accounts, vaults, devices and tokens in one SQLite database and runs
 * transactions on it. SqliteStore lends a Connection from its pool, run_begun opens the
 * transaction, and the caller's work gets a SqliteTransaction whose methods prepare a cached
 * statement, bind, step and copy the columns out. A failed Status from the work undoes what it
 * wrote. Writers also pass through one queue for the process. The migrations must have run before
 * other calls, which open_sqlite_store sees to. Foreign keys and triggers remove dependent rows,
 * so much of the deleting happens outside the C++ code.
 */
#include "server/store/sqlite/sqlite_store.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <type_traits>

#include "server/store/records.hpp"
#include "server/store/writer_queue.hpp"

namespace tessaryn::server {
namespace {

// The migrations, in order; migration N brings the schema from version N-1 to N. A migration is
// never edited once released: a change is a new one at the end.
constexpr const char* kMigrations[] = {
    // 1: the first schema.
    R"sql(
CREATE TABLE accounts (
  account_id TEXT PRIMARY KEY,
  created_at TEXT NOT NULL,
  totp_secret_sealed BLOB
);
CREATE TABLE vaults (
  account_id TEXT NOT NULL REFERENCES accounts(account_id) ON DELETE CASCADE,
  vault_id TEXT NOT NULL,
  created_at TEXT NOT NULL,
  schema_v1_enabled INTEGER NOT NULL DEFAULT 1,
  required_schema INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (account_id, vault_id)
);
CREATE TABLE vault_files (
  account_id TEXT NOT NULL,
  vault_id TEXT NOT NULL,
  slot TEXT NOT NULL CHECK (slot IN ('current', 'previous')),
  bytes BLOB NOT NULL,
  sha256_hash TEXT NOT NULL,
  version_tag TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  generation INTEGER NOT NULL,
  PRIMARY KEY (account_id, vault_id, slot),
  FOREIGN KEY (account_id, vault_id) REFERENCES vaults(account_id, vault_id) ON DELETE CASCADE
);
CREATE TABLE operation_ids (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  account_id TEXT NOT NULL,
  vault_id TEXT NOT NULL,
  operation_id TEXT NOT NULL,
  FOREIGN KEY (account_id, vault_id) REFERENCES vaults(account_id, vault_id) ON DELETE CASCADE
);
CREATE INDEX operation_ids_vault ON operation_ids(account_id, vault_id);
CREATE TABLE backups (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  account_id TEXT NOT NULL,
  vault_id TEXT NOT NULL,
  backup_id TEXT NOT NULL,
  bytes BLOB NOT NULL,
  sha256_hash TEXT NOT NULL,
  version_tag TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  generation INTEGER NOT NULL,
  created_at TEXT NOT NULL,
  schema_rollout_waiting INTEGER NOT NULL,
  UNIQUE (account_id, vault_id, backup_id),
  FOREIGN KEY (account_id, vault_id) REFERENCES vaults(account_id, vault_id) ON DELETE CASCADE
);
CREATE TABLE devices (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  account_id TEXT NOT NULL,
  vault_id TEXT NOT NULL,
  device_id TEXT NOT NULL,
  device_name TEXT NOT NULL,
  device_public_key TEXT NOT NULL,
  platform TEXT NOT NULL,
  device_model TEXT NOT NULL,
  app_version TEXT NOT NULL,
  created_at TEXT NOT NULL,
  last_seen_at TEXT,
  revoked INTEGER NOT NULL DEFAULT 0,
  last_public_ip TEXT NOT NULL DEFAULT '',
  UNIQUE (account_id, vault_id, device_id),
  FOREIGN KEY (account_id, vault_id) REFERENCES vaults(account_id, vault_id) ON DELETE CASCADE
);
CREATE TABLE tokens (
  digest BLOB PRIMARY KEY,
  account_id TEXT NOT NULL REFERENCES accounts(account_id) ON DELETE CASCADE,
  vault_id TEXT NOT NULL,
  device_id TEXT NOT NULL,
  backup INTEGER NOT NULL
);
CREATE TABLE authorizations (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  request_id TEXT NOT NULL UNIQUE,
  account_id TEXT NOT NULL REFERENCES accounts(account_id) ON DELETE CASCADE,
  vault_id TEXT NOT NULL,
  record TEXT NOT NULL
);
CREATE INDEX authorizations_vault ON authorizations(account_id, vault_id);
CREATE TABLE challenges (
  challenge_id TEXT PRIMARY KEY,
  account_id TEXT NOT NULL REFERENCES accounts(account_id) ON DELETE CASCADE,
  vault_id TEXT NOT NULL,
  device_id TEXT NOT NULL,
  bytes BLOB NOT NULL,
  expires_ms INTEGER NOT NULL
);
CREATE TABLE accepted_steps (
  account_id TEXT NOT NULL,
  kind TEXT NOT NULL,
  step INTEGER NOT NULL,
  PRIMARY KEY (account_id, kind, step)
);
CREATE TABLE rate_windows (
  key TEXT PRIMARY KEY,
  window_start_ms INTEGER NOT NULL,
  failures INTEGER NOT NULL
);
)sql",
    // 2: remote-assisted vaults, recovery chats and the audit table.
    R"sql(
CREATE TABLE remote_vaults (
  account_id TEXT PRIMARY KEY REFERENCES accounts(account_id) ON DELETE CASCADE,
  vault_id TEXT NOT NULL,
  share_sealed BLOB NOT NULL,
  share_version INTEGER NOT NULL,
  created_at TEXT NOT NULL
);
CREATE TABLE recovery_chats (
  account_id TEXT NOT NULL REFERENCES accounts(account_id) ON DELETE CASCADE,
  vault_id TEXT NOT NULL,
  chat_sealed BLOB NOT NULL,
  PRIMARY KEY (account_id, vault_id)
);
CREATE TABLE audit (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  at_ms INTEGER NOT NULL,
  event TEXT NOT NULL,
  outcome TEXT NOT NULL,
  account_id TEXT NOT NULL,
  vault_id TEXT NOT NULL,
  device_id TEXT NOT NULL,
  client_address TEXT NOT NULL,
  detail TEXT NOT NULL
);
CREATE INDEX audit_account ON audit(account_id, seq);
)sql",
    // 3: each envelope kept once. A backup upload's file is both the vault's current file and a
    // backup, and the previous file is often a backup too: the rows name their bytes in `contents`
    // instead of holding a copy each. A content goes with the last row that names it (the
    // triggers, which fire for cascaded deletes too).
    R"sql(
CREATE TABLE contents (
  content_id INTEGER PRIMARY KEY,
  sha256_hash TEXT NOT NULL,
  bytes BLOB NOT NULL
);
CREATE INDEX contents_hash ON contents(sha256_hash);
INSERT INTO contents (sha256_hash, bytes)
  SELECT sha256_hash, bytes FROM vault_files UNION SELECT sha256_hash, bytes FROM backups;

ALTER TABLE vault_files RENAME TO vault_files_2;
CREATE TABLE vault_files (
  account_id TEXT NOT NULL,
  vault_id TEXT NOT NULL,
  slot TEXT NOT NULL CHECK (slot IN ('current', 'previous')),
  content_id INTEGER NOT NULL REFERENCES contents(content_id),
  version_tag TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  generation INTEGER NOT NULL,
  PRIMARY KEY (account_id, vault_id, slot),
  FOREIGN KEY (account_id, vault_id) REFERENCES vaults(account_id, vault_id) ON DELETE CASCADE
);
INSERT INTO vault_files (account_id, vault_id, slot, content_id, version_tag, updated_at, generation)
  SELECT f.account_id, f.vault_id, f.slot,
         (SELECT c.content_id FROM contents c WHERE c.sha256_hash = f.sha256_hash AND c.bytes = f.bytes),
         f.version_tag, f.updated_at, f.generation
  FROM vault_files_2 f;
DROP TABLE vault_files_2;
CREATE INDEX vault_files_content ON vault_files(content_id);

ALTER TABLE backups RENAME TO backups_2;
CREATE TABLE backups (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  account_id TEXT NOT NULL,
  vault_id TEXT NOT NULL,
  backup_id TEXT NOT NULL,
  content_id INTEGER NOT NULL REFERENCES contents(content_id),
  version_tag TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  generation INTEGER NOT NULL,
  created_at TEXT NOT NULL,
  schema_rollout_waiting INTEGER NOT NULL,
  UNIQUE (account_id, vault_id, backup_id),
  FOREIGN KEY (account_id, vault_id) REFERENCES vaults(account_id, vault_id) ON DELETE CASCADE
);
INSERT INTO backups (seq, account_id, vault_id, backup_id, content_id, version_tag, updated_at, generation,
                     created_at, schema_rollout_waiting)
  SELECT b.seq, b.account_id, b.vault_id, b.backup_id,
         (SELECT c.content_id FROM contents c WHERE c.sha256_hash = b.sha256_hash AND c.bytes = b.bytes),
         b.version_tag, b.updated_at, b.generation, b.created_at, b.schema_rollout_waiting
  FROM backups_2 b;
-- The numbering goes on where it was, past backups pruned before.
DELETE FROM sqlite_sequence WHERE name = 'backups';
INSERT INTO sqlite_sequence (name, seq) SELECT 'backups', seq FROM sqlite_sequence WHERE name = 'backups_2';
DROP TABLE backups_2;
CREATE INDEX backups_content ON backups(content_id);

CREATE TRIGGER vault_files_release AFTER DELETE ON vault_files
  WHEN NOT EXISTS (SELECT 1 FROM vault_files WHERE content_id = OLD.content_id)
   AND NOT EXISTS (SELECT 1 FROM backups WHERE content_id = OLD.content_id)
BEGIN DELETE FROM contents WHERE content_id = OLD.content_id; END;
CREATE TRIGGER vault_files_repoint AFTER UPDATE OF content_id ON vault_files
  WHEN OLD.content_id <> NEW.content_id
   AND NOT EXISTS (SELECT 1 FROM vault_files WHERE content_id = OLD.content_id)
   AND NOT EXISTS (SELECT 1 FROM backups WHERE content_id = OLD.content_id)
BEGIN DELETE FROM contents WHERE content_id = OLD.content_id; END;
CREATE TRIGGER backups_release AFTER DELETE ON backups
  WHEN NOT EXISTS (SELECT 1 FROM vault_files WHERE content_id = OLD.content_id)
   AND NOT EXISTS (SELECT 1 FROM backups WHERE content_id = OLD.content_id)
BEGIN DELETE FROM contents WHERE content_id = OLD.content_id; END;
CREATE TRIGGER backups_repoint AFTER UPDATE OF content_id ON backups
  WHEN OLD.content_id <> NEW.content_id
   AND NOT EXISTS (SELECT 1 FROM vault_files WHERE content_id = OLD.content_id)
   AND NOT EXISTS (SELECT 1 FROM backups WHERE content_id = OLD.content_id)
BEGIN DELETE FROM contents WHERE content_id = OLD.content_id; END;
)sql",
    // 4: the check value sealed under the deployment's server key (one row; never the key
    // itself), which a server starting with another key cannot open; and the challenges by their
    // expiry, so dropping the expired ones reads only those.
    R"sql(
CREATE TABLE server_key_check (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  sealed BLOB NOT NULL
);
CREATE INDEX challenges_expires ON challenges(expires_ms);
)sql",
};
// Ties the number of migrations to the constant: adding one without raising kSqliteSchemaVersion
// stops the build, and migrate indexes the array up to that constant.
static_assert(std::size(kMigrations) == kSqliteSchemaVersion);

// Reads the connection's latest error, so it must be called before anything else runs on that
// connection. A null db comes from an open that could not allocate even the handle.
std::string sqlite_error(sqlite3* db, std::string_view what) {
  return "storage: " + std::string(what) + ": " + (db ? sqlite3_errmsg(db) : "out of memory");
}

// A prepared statement of a connection's cache, reset and cleared when it goes.
class Statement {
 public:
  // Borrows both pointers: the Connection finalizes the statement, so a Statement must be gone
  // before its Connection is.
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  ~Statement() {
    // Reset ends the run, so that no open cursor outlasts its transaction. It leaves the bindings
    // in place, so they are cleared separately, which also drops the pointers kept_blob_text
    // bound.
    if (stmt_) {
      sqlite3_reset(stmt_);
      sqlite3_clear_bindings(stmt_);
    }
  }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // SQLITE_TRANSIENT makes SQLite copy the value during the call, so a temporary such as the JSON
  // text in put_authorization may be bound. Parameters count from 1, while the columns read below
  // count from 0.
  Statement& text(int i, std::string_view value) {
    sqlite3_bind_text64(stmt_, i, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    return *this;
  }
  // An empty span may have a null data(), and SQLite binds NULL for a null pointer, which a NOT
  // NULL column refuses. A static byte's address with length 0 gives an empty blob instead.
  Statement& blob(int i, std::span<const std::uint8_t> value) {
    // A zero-length blob, never NULL.
    static const std::uint8_t empty = 0;
    sqlite3_bind_blob64(stmt_, i, value.empty() ? &empty : value.data(), value.size(), SQLITE_TRANSIENT);
    return *this;
  }
  Statement& blob_text(int i, std::string_view value) {
    return blob(i, {reinterpret_cast<const std::uint8_t*>(value.data()), value.size()});
  }
  // A blob SQLite reads in place instead of copying first (a vault file's megabytes): `value`
  // must outlive this statement, which clears its bindings when it goes.
  Statement& kept_blob_text(int i, std::string_view value) {
    static const char empty = 0;
    // SQLITE_STATIC promises that the bytes stay in place until the binding is cleared; a
    // temporary string passed here would be read after it is gone.
    sqlite3_bind_blob64(stmt_, i, value.empty() ? &empty : value.data(), value.size(), SQLITE_STATIC);
    return *this;
  }
  Statement& integer(int i, std::int64_t value) {
    sqlite3_bind_int64(stmt_, i, value);
    return *this;
  }
  Statement& null(int i) {
    sqlite3_bind_null(stmt_, i);
    return *this;
  }
  // True for a row, false when done.
  Result<bool> step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return fail(sqlite_error(db_, "step"));
  }
  // For statements whose rows do not matter: one step carries an INSERT, UPDATE or DELETE without
  // RETURNING to its end.
  Status run() {
    auto r = step();
    if (!r) return fail(r.error());
    return ok();
  }
  // Every row the statement answers, each made by `make` from the statement standing on it.
  template <class Make>
  Result<std::vector<std::invoke_result_t<Make, const Statement&>>> rows(Make make) {
    // `make` has to copy what it needs, since the next step invalidates the row. A failure
    // part-way drops the rows gathered so far and answers only the error.
    std::vector<std::invoke_result_t<Make, const Statement&>> out;
    for (;;) {
      auto more = step();
      if (!more) return fail(more.error());
      if (!*more) return out;
      out.push_back(make(*this));
    }
  }
  // The first row, made by `make`, or nothing when the statement answers none.
  template <class Make>
  Result<std::optional<std::invoke_result_t<Make, const Statement&>>> first_row(Make make) {
    using Row = std::invoke_result_t<Make, const Statement&>;
    // Steps once and reads no further rows; the reset when the Statement goes ends the query.
    auto row = step();
    if (!row) return fail(row.error());
    if (!*row) return std::optional<Row>();
    return std::optional<Row>(make(*this));
  }
  // The length is asked after the text, so that it counts the bytes of the UTF-8 form, and an
  // embedded zero byte does not cut the string short. NULL reads as an empty string; column_null
  // tells the two apart.
  std::string column_text(int i) const {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
    return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i))) : std::string();
  }
  // SQLite gives a null pointer for a zero-length blob as well as for NULL, and both come out
  // empty. vault relies on this for the files whose bytes it leaves out.
  std::string column_blob_text(int i) const {
    const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt_, i));
    return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i))) : std::string();
  }
  std::vector<std::uint8_t> column_blob(int i) const {
    const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, i));
    return p ? std::vector<std::uint8_t>(p, p + sqlite3_column_bytes(stmt_, i)) : std::vector<std::uint8_t>();
  }
  std::int64_t column_int(int i) const { return sqlite3_column_int64(stmt_, i); }
  bool column_null(int i) const { return sqlite3_column_type(stmt_, i) == SQLITE_NULL; }
  // Ready to run again with new bindings.
  void rewind() { sqlite3_reset(stmt_); }
  int column_count() const { return sqlite3_column_count(stmt_); }
  std::string column_name(int i) const {
    const char* name = sqlite3_column_name(stmt_, i);
    return name ? name : "";
  }
  // The cell of column `i` as the other engine takes it; empty for a kind no table of ours holds.
  std::optional<Cell> column_cell(int i) const {
    // The type is asked before the value is read, since reading a column in another form may
    // convert it and leave its type undefined.
    switch (sqlite3_column_type(stmt_, i)) {
      case SQLITE_NULL:
        return Cell(std::monostate());
      case SQLITE_INTEGER:
        return Cell(column_int(i));
      case SQLITE_TEXT:
        return Cell(column_text(i));
      case SQLITE_BLOB:
        return Cell(column_blob(i));
      // Floating-point values end up here; export_rows turns the empty answer into an error
      // instead of copying something changed.
      default:
        return std::nullopt;
    }
  }
  // The inverse of column_cell. The kinds are tried in turn, and a monostate, matching none of
  // them, binds NULL.
  Statement& cell(int i, const Cell& value) {
    if (const auto* n = std::get_if<std::int64_t>(&value)) return integer(i, *n);
    if (const auto* t = std::get_if<std::string>(&value)) return text(i, *t);
    if (const auto* b = std::get_if<std::vector<std::uint8_t>>(&value)) return blob(i, *b);
    return null(i);
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_;
};

// Owns one SQLite handle and the statements prepared on it. It has no lock of its own, so one
// thread at a time may use it; the pool in SqliteStore arranges that by lending it to one caller.
class Connection {
 public:
  explicit Connection(sqlite3* db) : db_(db) {}
  ~Connection() {
    // Statements go first: sqlite3_close_v2 would otherwise keep the handle open until the last of
    // them is finalized.
    for (auto& [sql, stmt] : cache_) sqlite3_finalize(stmt);
    sqlite3_close_v2(db_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  sqlite3* db() const { return db_; }

  // The statements are kept prepared for the connection's life, by their text.
  Result<std::unique_ptr<Statement>> prepare(const char* sql) {
    // A text seen before returns the same sqlite3_stmt, so two live Statements of one text would
    // step and reset each other; the first must be gone before its text is prepared again.
    auto it = cache_.find(sql);
    if (it == cache_.end()) {
      sqlite3_stmt* stmt = nullptr;
      // Compiles only the first statement of a text; scripts of several go through exec. Nothing
      // enters the cache on an error, so a later call tries again.
      if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK)
        return fail(sqlite_error(db_, "prepare"));
      it = cache_.emplace(sql, stmt).first;
    }
    return std::make_unique<Statement>(db_, it->second);
  }
  Status exec(const char* sql) {
    // Runs a script's statements in turn and stops at the first that fails; those before it stay
    // done unless a surrounding transaction is rolled back, as in migrate. The message is SQLite's
    // allocation, copied into `text` before it is freed.
    char* message = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
      std::string text = "storage: " + std::string(message ? message : "failed");
      sqlite3_free(message);
      return fail(text);
    }
    return ok();
  }

 private:
  sqlite3* db_;
  // Keyed by the full SQL text. Entries stay until the connection closes, so the texts export_rows
  // and import_rows build add one entry for each different text.
  std::map<std::string, sqlite3_stmt*, std::less<>> cache_;
};

// Declares `name` as a Statement& and, beside it, the pointer that owns it until the enclosing
// block ends. It expands to several statements, so it cannot be the body of an unbraced if, and it
// needs a conn_ in scope.
#define TRY_PREPARE(name, sql)                        \
  auto name##_prepared = conn_.prepare(sql);          \
  if (!name##_prepared) return fail(name##_prepared.error()); \
  Statement& name = **name##_prepared

// Evaluates the call once and returns its error from the enclosing function, or from the lambda it
// stands in. The do-while makes it one statement, so it can follow an unbraced if, as in connect.
#define TRY(expr)                          \
  do {                                     \
    if (auto st_ = (expr); !st_) return fail(st_.error()); \
  } while (0)

// A view, not a copy: the vector has to live until the span has been bound.
std::span<const std::uint8_t> bytes_of(const std::vector<std::uint8_t>& v) { return {v.data(), v.size()}; }

// The data calls of one open transaction. It neither begins nor commits, which run_begun does
// around it, and later calls see what earlier ones wrote. An UPDATE or DELETE that matches no row
// still answers ok.
class SqliteTransaction final : public Transaction {
 public:
  explicit SqliteTransaction(Connection& conn) : conn_(conn) {}
  using Transaction::vault;

  Result<bool> account_exists(std::string_view account_id) override {
    TRY_PREPARE(s, "SELECT 1 FROM accounts WHERE account_id = ?1");
    return s.text(1, account_id).step();
  }
  Status ensure_account(std::string_view account_id, std::string_view now) override {
    // An account already there keeps its created_at and the conflict counts as success, so the
    // call can be repeated before anything that needs the account row.
    TRY_PREPARE(s, "INSERT INTO accounts (account_id, created_at) VALUES (?1, ?2) ON CONFLICT DO NOTHING");
    return s.text(1, account_id).text(2, now).run();
  }
  Result<std::vector<std::uint8_t>> sealed_totp_secret(std::string_view account_id) override {
    TRY_PREPARE(s, "SELECT totp_secret_sealed FROM accounts WHERE account_id = ?1");
    auto row = s.text(1, account_id).step();
    if (!row) return fail(row.error());
    // An unknown account and one without a secret give the same empty answer; account_exists tells
    // them apart.
    if (!*row || s.column_null(0)) return std::vector<std::uint8_t>();
    return s.column_blob(0);
  }
  Status set_sealed_totp_secret(std::string_view account_id, std::span<const std::uint8_t> sealed) override {
    TRY_PREPARE(s, "UPDATE accounts SET totp_secret_sealed = ?2 WHERE account_id = ?1");
    s.text(1, account_id);
    // Having no secret is stored as NULL, which is also what ensure_account leaves in a new row.
    if (sealed.empty()) s.null(2);
    else s.blob(2, sealed);
    return s.run();
  }

  // Answers nothing for an unknown vault. A vault that has no file yet still answers, with neither
  // slot assigned, so the two cases can be told apart.
  Result<std::optional<StoredVault>> vault(std::string_view account_id, std::string_view vault_id,
                                           FileBytes bytes) override {
    TRY_PREPARE(s, "SELECT schema_v1_enabled, required_schema FROM vaults WHERE account_id = ?1 AND vault_id = ?2");
    auto row = s.text(1, account_id).text(2, vault_id).step();
    if (!row) return fail(row.error());
    if (!*row) return std::optional<StoredVault>();
    StoredVault vault;
    vault.schema_v1_enabled = s.column_int(0) != 0;
    vault.required_schema = static_cast<std::uint32_t>(s.column_int(1));
    // The bytes column is left out of the rows that do not need it, so its overflow pages are
    // never read.
    TRY_PREPARE(f, "SELECT f.slot, CASE WHEN ?3 = 2 OR (?3 = 1 AND f.slot = 'current') THEN c.bytes END, "
                   "c.sha256_hash, f.version_tag, f.updated_at, f.generation FROM vault_files f JOIN contents c "
                   "ON c.content_id = f.content_id WHERE f.account_id = ?1 AND f.vault_id = ?2");
    // With 1, the 'current' row carries its bytes and the 'previous' row gets NULL from the CASE,
    // read as an empty string, while its hash, tag and generation are still filled. With 0 both
    // rows come without bytes.
    f.text(1, account_id).text(2, vault_id).integer(3, bytes == FileBytes::both ? 2 : bytes == FileBytes::current ? 1 : 0);
    for (;;) {
      auto more = f.step();
      if (!more) return fail(more.error());
      if (!*more) break;
      StoredFile file{f.column_blob_text(1), f.column_text(2), f.column_text(3), f.column_text(4),
                      static_cast<std::uint64_t>(f.column_int(5))};
      (f.column_text(0) == "current" ? vault.current : vault.previous) = std::move(file);
    }
    return std::optional<StoredVault>(std::move(vault));
  }
  Status ensure_vault(std::string_view account_id, std::string_view vault_id, std::string_view now) override {
    // The account row must be there first, as vaults.account_id references it. `now` is used only
    // for rows this call creates.
    TRY(ensure_account(account_id, now));
    TRY_PREPARE(s, "INSERT INTO vaults (account_id, vault_id, created_at) VALUES (?1, ?2, ?3) ON CONFLICT DO NOTHING");
    return s.text(1, account_id).text(2, vault_id).text(3, now).run();
  }
  Result<std::vector<std::string>> vault_ids(std::string_view account_id) override {
    TRY_PREPARE(s, "SELECT vault_id FROM vaults WHERE account_id = ?1 ORDER BY vault_id");
    s.text(1, account_id);
    return s.rows([](const Statement& row) { return row.column_text(0); });
  }
  // Loads the account's current files whole, bytes included. A vault without a current file has no
  // row in the join and is left out.
  Result<std::vector<std::pair<std::string, StoredFile>>> current_files(std::string_view account_id) override {
    TRY_PREPARE(s, "SELECT f.vault_id, c.bytes, c.sha256_hash, f.version_tag, f.updated_at, f.generation FROM "
                   "vault_files f JOIN contents c ON c.content_id = f.content_id WHERE f.account_id = ?1 AND "
                   "f.slot = 'current' ORDER BY f.vault_id");
    s.text(1, account_id);
    std::vector<std::pair<std::string, StoredFile>> out;
    for (;;) {
      auto more = s.step();
      if (!more) return fail(more.error());
      if (!*more) return out;
      out.emplace_back(s.column_text(0), StoredFile{s.column_blob_text(1), s.column_text(2), s.column_text(3),
                                                    s.column_text(4), static_cast<std::uint64_t>(s.column_int(5))});
    }
  }
  Status put_file(std::string_view account_id, std::string_view vault_id, const StoredFile& file) override {
    // (account_id, vault_id, slot) is the primary key, so a slot must be empty before it is
    // filled. With A current and B previous, putting C deletes B, moves A to 'previous' and
    // inserts C as 'current'; moving A first would collide with B.
    TRY_PREPARE(drop, "DELETE FROM vault_files WHERE account_id = ?1 AND vault_id = ?2 AND slot = 'previous'");
    TRY(drop.text(1, account_id).text(2, vault_id).run());
    // Only the slot changes, so vault_files_repoint, which watches content_id, does not fire and
    // no file bytes are rewritten.
    TRY_PREPARE(shift, "UPDATE vault_files SET slot = 'previous' WHERE account_id = ?1 AND vault_id = ?2 AND "
                       "slot = 'current'");
    TRY(shift.text(1, account_id).text(2, vault_id).run());
    // The deletion above may have released a content through the vault_files_release trigger.
    // Looking the content up only now means an id found here still exists; found earlier, it could
    // be gone when the row below names it.
    auto content = content_of(file);
    if (!content) return fail(content.error());
    // The foreign key refuses this row unless the vault exists, so a new vault needs ensure_vault
    // first.
    TRY_PREPARE(put, "INSERT INTO vault_files (account_id, vault_id, slot, content_id, version_tag, updated_at, "
                     "generation) VALUES (?1, ?2, 'current', ?3, ?4, ?5, ?6)");
    // The generation is unsigned in memory and signed in SQLite. The casts here and in the readers
    // undo each other, so even a value above INT64_MAX comes back unchanged.
    return put.text(1, account_id)
        .text(2, vault_id)
        .integer(3, *content)
        .text(4, file.version_tag)
        .text(5, file.updated_at)
        .integer(6, static_cast<std::int64_t>(file.generation))
        .run();
  }
  Status set_rollout(std::string_view account_id, std::string_view vault_id, bool schema_v1_enabled,
                     std::uint32_t required_schema) override {
    TRY_PREPARE(s, "UPDATE vaults SET schema_v1_enabled = ?3, required_schema = ?4 WHERE account_id = ?1 AND "
                   "vault_id = ?2");
    return s.text(1, account_id).text(2, vault_id).integer(3, schema_v1_enabled ? 1 : 0).integer(4, required_schema).run();
  }
  Status add_operation_id(std::string_view account_id, std::string_view vault_id,
                          std::string_view operation_id) override {
    // Nothing in the table makes operation_id unique, so adding one twice gives two rows; seq
    // records the order in which operation_ids returns them.
    TRY_PREPARE(s, "INSERT INTO operation_ids (account_id, vault_id, operation_id) VALUES (?1, ?2, ?3)");
    return s.text(1, account_id).text(2, vault_id).text(3, operation_id).run();
  }
  Result<std::vector<std::string>> operation_ids(std::string_view account_id, std::string_view vault_id) override {
    TRY_PREPARE(s, "SELECT operation_id FROM operation_ids WHERE account_id = ?1 AND vault_id = ?2 ORDER BY seq");
    s.text(1, account_id).text(2, vault_id);
    return s.rows([](const Statement& row) { return row.column_text(0); });
  }

  Status add_backup(std::string_view account_id, std::string_view vault_id, const StoredBackup& b) override {
    // When put_file has just stored the same bytes under the same hash, this finds that content
    // row and the backup adds no second copy. A backup_id the vault already has breaks the UNIQUE
    // rule and fails the call.
    auto content = content_of(b.file);
    if (!content) return fail(content.error());
    TRY_PREPARE(s, "INSERT INTO backups (account_id, vault_id, backup_id, content_id, version_tag, updated_at, "
                   "generation, created_at, schema_rollout_waiting) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
    return s.text(1, account_id)
        .text(2, vault_id)
        .text(3, b.id)
        .integer(4, *content)
        .text(5, b.file.version_tag)
        .text(6, b.file.updated_at)
        .integer(7, static_cast<std::int64_t>(b.file.generation))
        .text(8, b.created_at)
        .integer(9, b.schema_rollout_waiting ? 1 : 0)
        .run();
  }
  Status add_current_as_backup(std::string_view account_id, std::string_view vault_id, std::string_view backup_id,
                               std::string_view created_at, bool schema_rollout_waiting) override {
    // Copies the current row's content_id and labels inside SQLite, so no file bytes are moved.
    // The new row then keeps that content alive when the vault goes on to other files.
    TRY_PREPARE(s, "INSERT INTO backups (account_id, vault_id, backup_id, content_id, version_tag, updated_at, "
                   "generation, created_at, schema_rollout_waiting) SELECT account_id, vault_id, ?3, content_id, "
                   "version_tag, updated_at, generation, ?4, ?5 FROM vault_files WHERE account_id = ?1 AND "
                   "vault_id = ?2 AND slot = 'current'");
    TRY(s.text(1, account_id).text(2, vault_id).text(3, backup_id).text(4, created_at)
            .integer(5, schema_rollout_waiting ? 1 : 0)
            .run());
    // Selecting no row is a success that inserts nothing, so only the count of changed rows shows
    // it. The count belongs to the latest statement and is read before another one runs.
    if (sqlite3_changes64(conn_.db()) == 0) return fail("storage: the vault has no current file");
    return ok();
  }
  // Reads columns by position: backups and backup must both select them in this order, with the
  // bytes at 1 and the rollout flag at 7.
  static StoredBackup backup_row(const Statement& s) {
    return {s.column_text(0),
            {s.column_blob_text(1), s.column_text(2), s.column_text(3), s.column_text(4),
             static_cast<std::uint64_t>(s.column_int(5))},
            s.column_text(6),
            s.column_int(7) != 0};
  }
  Result<std::vector<StoredBackup>> backups(std::string_view account_id, std::string_view vault_id) override {
    TRY_PREPARE(s, "SELECT b.backup_id, c.bytes, c.sha256_hash, b.version_tag, b.updated_at, b.generation, "
                   "b.created_at, b.schema_rollout_waiting FROM backups b JOIN contents c ON c.content_id = "
                   "b.content_id WHERE b.account_id = ?1 AND b.vault_id = ?2 ORDER BY b.seq");
    s.text(1, account_id).text(2, vault_id);
    return s.rows(backup_row);
  }
  Result<std::optional<StoredBackup>> backup(std::string_view account_id, std::string_view vault_id,
                                             std::string_view backup_id) override {
    TRY_PREPARE(s, "SELECT b.backup_id, c.bytes, c.sha256_hash, b.version_tag, b.updated_at, b.generation, "
                   "b.created_at, b.schema_rollout_waiting FROM backups b JOIN contents c ON c.content_id = "
                   "b.content_id WHERE b.account_id = ?1 AND b.vault_id = ?2 AND b.backup_id = ?3");
    return s.text(1, account_id).text(2, vault_id).text(3, backup_id).first_row(backup_row);
  }
  Result<std::uint64_t> drop_old_backups(std::string_view account_id, std::string_view vault_id,
                                         std::uint64_t keep) override {
    // seq grows with each insert, so the highest are the newest. With seqs 4, 7 and 9 and keep 2,
    // the inner select gives 9 and 7 and row 4 is deleted; keep 0 deletes all three. The
    // backups_release trigger then drops contents no row names any more.
    TRY_PREPARE(s, "DELETE FROM backups WHERE account_id = ?1 AND vault_id = ?2 AND seq NOT IN (SELECT seq FROM "
                   "backups WHERE account_id = ?1 AND vault_id = ?2 ORDER BY seq DESC LIMIT ?3)");
    // The parameter is a signed 64-bit number, so a larger `keep` is held at INT64_MAX instead of
    // turning negative.
    TRY(s.text(1, account_id).text(2, vault_id).integer(3, static_cast<std::int64_t>(std::min<std::uint64_t>(keep, INT64_MAX))).run());
    // Counts backup rows alone; SQLite leaves the contents removed by the trigger out of this
    // number.
    return static_cast<std::uint64_t>(sqlite3_changes64(conn_.db()));
  }

  // Column 7 is passed over in the list and set below only when it is not NULL, so a device not
  // seen yet has no last_seen_at rather than an empty one. The SELECT lists of devices and device
  // must keep this column order.
  static StoredDevice device_row(const Statement& s) {
    StoredDevice d{s.column_text(0), s.column_text(1), s.column_text(2), s.column_text(3), s.column_text(4),
                   s.column_text(5), s.column_text(6), std::nullopt,      s.column_int(8) != 0,
                   s.column_text(9)};
    if (!s.column_null(7)) d.last_seen_at = s.column_text(7);
    return d;
  }
  Result<std::vector<StoredDevice>> devices(std::string_view account_id, std::string_view vault_id) override {
    TRY_PREPARE(s, "SELECT device_id, device_name, device_public_key, platform, device_model, app_version, created_at, "
                   "last_seen_at, revoked, last_public_ip FROM devices WHERE account_id = ?1 AND vault_id = ?2 ORDER BY seq");
    s.text(1, account_id).text(2, vault_id);
    return s.rows(device_row);
  }
  Result<std::optional<StoredDevice>> device(std::string_view account_id, std::string_view vault_id,
                                             std::string_view device_id) override {
    TRY_PREPARE(s, "SELECT device_id, device_name, device_public_key, platform, device_model, app_version, created_at, "
                   "last_seen_at, revoked, last_public_ip FROM devices WHERE account_id = ?1 AND vault_id = ?2 AND device_id = ?3");
    return s.text(1, account_id).text(2, vault_id).text(3, device_id).first_row(device_row);
  }
  Status put_device(std::string_view account_id, std::string_view vault_id, const StoredDevice& d) override {
    // A device can be the first thing stored for a vault: its created_at then becomes the creation
    // time of the vault, and of the account, where these are new.
    TRY(ensure_vault(account_id, vault_id, d.created_at));
    // For a known device the columns outside the key take the new values, except created_at, which
    // stays as first stored. revoked is among those replaced, so writing a device back with
    // revoked false lifts a revocation. The row keeps its seq and so its place in devices.
    TRY_PREPARE(s, "INSERT INTO devices (account_id, vault_id, device_id, device_name, device_public_key, platform, "
                   "device_model, app_version, created_at, last_seen_at, revoked, last_public_ip) VALUES (?1, ?2, ?3, ?4, "
                   "?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12) ON CONFLICT (account_id, vault_id, device_id) DO UPDATE SET device_name = "
                   "excluded.device_name, device_public_key = excluded.device_public_key, platform = excluded.platform, "
                   "device_model = excluded.device_model, app_version = excluded.app_version, last_seen_at = "
                   "excluded.last_seen_at, revoked = excluded.revoked, last_public_ip = excluded.last_public_ip");
    s.text(1, account_id)
        .text(2, vault_id)
        .text(3, d.device_id)
        .text(4, d.device_name)
        .text(5, d.device_public_key)
        .text(6, d.platform)
        .text(7, d.device_model)
        .text(8, d.app_version)
        .text(9, d.created_at)
        .integer(11, d.revoked ? 1 : 0)
        .text(12, d.last_public_ip);
    // Parameter 10 is left out of the chain above because an unset time has to be bound as NULL,
    // which text does not do.
    if (d.last_seen_at) s.text(10, *d.last_seen_at);
    else s.null(10);
    return s.run();
  }
  Status set_device_revoked(std::string_view account_id, std::string_view vault_id,
                            std::string_view device_id) override {
    TRY_PREPARE(s, "UPDATE devices SET revoked = 1 WHERE account_id = ?1 AND vault_id = ?2 AND device_id = ?3");
    return s.text(1, account_id).text(2, vault_id).text(3, device_id).run();
  }
  Status set_device_last_seen(std::string_view account_id, std::string_view vault_id, std::string_view device_id,
                              std::string_view at, std::string_view address) override {
    TRY_PREPARE(s, "UPDATE devices SET last_seen_at = ?4, last_public_ip = ?5 WHERE account_id = ?1 AND vault_id = ?2 "
                   "AND device_id = ?3");
    return s.text(1, account_id).text(2, vault_id).text(3, device_id).text(4, at).text(5, address).run();
  }

  Status add_token(std::span<const std::uint8_t> digest, const StoredToken& t) override {
    // The digest is the primary key: adding the same one twice fails, and a lookup in token finds
    // one row at most.
    TRY_PREPARE(s, "INSERT INTO tokens (digest, account_id, vault_id, device_id, backup) VALUES (?1, ?2, ?3, ?4, ?5)");
    return s.blob(1, digest).text(2, t.account_id).text(3, t.vault_id).text(4, t.device_id).integer(5, t.backup).run();
  }
  Result<std::optional<StoredToken>> token(std::span<const std::uint8_t> digest) override {
    TRY_PREPARE(s, "SELECT account_id, vault_id, device_id, backup FROM tokens WHERE digest = ?1");
    auto row = s.blob(1, digest).step();
    if (!row) return fail(row.error());
    if (!*row) return std::optional<StoredToken>();
    return std::optional<StoredToken>(
        StoredToken{s.column_text(0), s.column_text(1), s.column_text(2), s.column_int(3) != 0});
  }

  Status put_authorization(const StoredAuthorization& r) override {
    // A later call for the same request replaces only the record. account_id and vault_id stay as
    // first stored, and so does seq, which orders authorizations.
    TRY_PREPARE(s, "INSERT INTO authorizations (request_id, account_id, vault_id, record) VALUES (?1, ?2, ?3, ?4) "
                   "ON CONFLICT (request_id) DO UPDATE SET record = excluded.record");
    return s.text(1, r.request_id).text(2, r.account_id).text(3, r.vault_id).text(4, authorization_record_text(r)).run();
  }
  Result<std::optional<StoredAuthorization>> authorization(std::string_view request_id) override {
    TRY_PREPARE(s, "SELECT request_id, account_id, vault_id, record FROM authorizations WHERE request_id = ?1");
    auto row = s.text(1, request_id).step();
    if (!row) return fail(row.error());
    if (!*row) return std::optional<StoredAuthorization>();
    auto r = authorization_of(s.column_text(0), s.column_text(1), s.column_text(2), s.column_text(3));
    // A stored record that does not parse is reported as an error, not as a request that does not
    // exist.
    if (!r) return fail(r.error());
    return std::optional<StoredAuthorization>(std::move(*r));
  }
  Result<std::vector<StoredAuthorization>> authorizations(std::string_view account_id,
                                                          std::string_view vault_id) override {
    TRY_PREPARE(s, "SELECT request_id, account_id, vault_id, record FROM authorizations WHERE account_id = ?1 AND "
                   "vault_id = ?2 ORDER BY seq");
    s.text(1, account_id).text(2, vault_id);
    std::vector<StoredAuthorization> out;
    for (;;) {
      auto more = s.step();
      if (!more) return fail(more.error());
      if (!*more) return out;
      auto r = authorization_of(s.column_text(0), s.column_text(1), s.column_text(2), s.column_text(3));
      // One unreadable record fails the whole list, so the caller does not act on a partial one.
      if (!r) return fail(r.error());
      out.push_back(std::move(*r));
    }
  }

  Status put_challenge(std::string_view id, const StoredChallenge& c) override {
    // A plain insert: an id already waiting is refused by the primary key rather than replaced.
    TRY_PREPARE(s, "INSERT INTO challenges (challenge_id, account_id, vault_id, device_id, bytes, expires_ms) VALUES "
                   "(?1, ?2, ?3, ?4, ?5, ?6)");
    return s.text(1, id).text(2, c.account_id).text(3, c.vault_id).text(4, c.device_id).blob(5, bytes_of(c.bytes))
        .integer(6, c.expires_ms)
        .run();
  }
  // Reads and deletes in one statement, so a second call with the same id finds nothing, unless
  // the transaction was rolled back. The expiry is not tested here but handed back in expires_ms
  // for the caller to compare.
  Result<std::optional<StoredChallenge>> take_challenge(std::string_view id) override {
    TRY_PREPARE(s, "DELETE FROM challenges WHERE challenge_id = ?1 RETURNING account_id, vault_id, device_id, bytes, "
                   "expires_ms");
    auto row = s.text(1, id).step();
    if (!row) return fail(row.error());
    if (!*row) return std::optional<StoredChallenge>();
    // Copied out before the next step, which invalidates the row.
    StoredChallenge c{s.column_text(0), s.column_text(1), s.column_text(2), s.column_blob(3), s.column_int(4)};
    // The statement runs to its end so the deletion is done before the next one.
    while (true) {
      auto more = s.step();
      if (!more) return fail(more.error());
      if (!*more) break;
    }
    return std::optional<StoredChallenge>(std::move(c));
  }
  Status drop_expired_challenges(std::int64_t now_ms) override {
    // Strictly less: at now_ms 5000 a challenge expiring at 4999 goes and one expiring at 5000
    // stays.
    TRY_PREPARE(s, "DELETE FROM challenges WHERE expires_ms < ?1");
    return s.integer(1, now_ms).run();
  }

  Result<std::vector<std::uint8_t>> server_key_check() override {
    // The table's CHECK holds id at 1, so there is one row at most. An empty answer means that no
    // value has been stored.
    TRY_PREPARE(s, "SELECT sealed FROM server_key_check WHERE id = 1");
    auto row = s.first_row([](const Statement& r) { return r.column_blob(0); });
    if (!row) return fail(row.error());
    return *row ? std::move(**row) : std::vector<std::uint8_t>();
  }
  Status put_server_key_check(std::span<const std::uint8_t> sealed) override {
    // There is no ON CONFLICT clause: once a value is stored, a second insert fails, so this call
    // cannot replace it.
    TRY_PREPARE(s, "INSERT INTO server_key_check (id, sealed) VALUES (1, ?1)");
    return s.blob(1, sealed).run();
  }

  Result<bool> accept_code_step(std::string_view account_id, std::string_view kind, std::int64_t step,
                                std::int64_t forget_before) override {
    // Clears the account's old steps of every kind, so the table does not grow without end. With
    // forget_before 97, step 96 goes and 97 stays. A forgotten step would be accepted again, so
    // the caller must not offer one below the limit.
    TRY_PREPARE(forget, "DELETE FROM accepted_steps WHERE account_id = ?1 AND step < ?2");
    TRY(forget.text(1, account_id).integer(2, forget_before).run());
    TRY_PREPARE(s, "INSERT INTO accepted_steps (account_id, kind, step) VALUES (?1, ?2, ?3) ON CONFLICT DO NOTHING");
    TRY(s.text(1, account_id).text(2, kind).integer(3, step).run());
    // One changed row means the step is new. The first call for step 100 inserts it and answers
    // true; a second with the same account and kind hits the conflict, changes nothing and answers
    // false. The insert itself decides, so there is no gap between a check and a write.
    return sqlite3_changes64(conn_.db()) == 1;
  }

  Result<std::optional<StoredRemoteVault>> remote_vault(std::string_view account_id) override {
    TRY_PREPARE(s, "SELECT account_id, vault_id, share_sealed, share_version, created_at FROM remote_vaults WHERE "
                   "account_id = ?1");
    return s.text(1, account_id).first_row([](const Statement& row) {
      return StoredRemoteVault{row.column_text(0), row.column_text(1), row.column_blob(2),
                               static_cast<std::uint32_t>(row.column_int(3)), row.column_text(4)};
    });
  }
  Status put_remote_vault(const StoredRemoteVault& v) override {
    // account_id alone is the key, so an account has one remote vault at most. Storing another
    // replaces the vault id, share, version and creation time together.
    TRY_PREPARE(s, "INSERT INTO remote_vaults (account_id, vault_id, share_sealed, share_version, created_at) VALUES "
                   "(?1, ?2, ?3, ?4, ?5) ON CONFLICT (account_id) DO UPDATE SET vault_id = excluded.vault_id, "
                   "share_sealed = excluded.share_sealed, share_version = excluded.share_version, "
                   "created_at = excluded.created_at");
    return s.text(1, v.account_id).text(2, v.vault_id).blob(3, bytes_of(v.sealed_share))
        .integer(4, v.share_version)
        .text(5, v.created_at)
        .run();
  }
  Status remove_remote_vault(std::string_view account_id) override {
    TRY_PREPARE(s, "DELETE FROM remote_vaults WHERE account_id = ?1");
    return s.text(1, account_id).run();
  }

  Result<std::vector<std::uint8_t>> sealed_recovery_chat(std::string_view account_id,
                                                         std::string_view vault_id) override {
    TRY_PREPARE(s, "SELECT chat_sealed FROM recovery_chats WHERE account_id = ?1 AND vault_id = ?2");
    auto row = s.text(1, account_id).text(2, vault_id).first_row([](const Statement& r) { return r.column_blob(0); });
    if (!row) return fail(row.error());
    return *row ? std::move(**row) : std::vector<std::uint8_t>();
  }
  Status set_sealed_recovery_chat(std::string_view account_id, std::string_view vault_id,
                                  std::span<const std::uint8_t> sealed) override {
    // An empty chat removes the row, which sealed_recovery_chat answers with an empty vector. The
    // early return keeps the upsert below from storing a zero-length blob.
    if (sealed.empty()) {
      TRY_PREPARE(s, "DELETE FROM recovery_chats WHERE account_id = ?1 AND vault_id = ?2");
      return s.text(1, account_id).text(2, vault_id).run();
    }
    TRY_PREPARE(s, "INSERT INTO recovery_chats (account_id, vault_id, chat_sealed) VALUES (?1, ?2, ?3) ON CONFLICT "
                   "(account_id, vault_id) DO UPDATE SET chat_sealed = excluded.chat_sealed");
    return s.text(1, account_id).text(2, vault_id).blob(3, sealed).run();
  }

  Status add_audit(const AuditEntry& e) override {
    // seq is assigned by SQLite and comes back through audit_entries. The table has no foreign key
    // to accounts, so an entry may name an unknown account and outlasts delete_account.
    TRY_PREPARE(s, "INSERT INTO audit (at_ms, event, outcome, account_id, vault_id, device_id, client_address, "
                   "detail) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
    return s.integer(1, e.at_ms).text(2, e.event).text(3, e.outcome).text(4, e.account_id).text(5, e.vault_id)
        .text(6, e.device_id)
        .text(7, e.client_address)
        .text(8, e.detail)
        .run();
  }
  Result<std::vector<AuditEntry>> audit_entries(std::string_view account_id, std::uint64_t limit) override {
    TRY_PREPARE(s, "SELECT seq, at_ms, event, outcome, account_id, vault_id, device_id, client_address, detail FROM "
                   "audit WHERE (?1 = '' OR account_id = ?1) ORDER BY seq DESC LIMIT ?2");
    // The order is newest first, so the limit cuts off the oldest entries. It is held at INT64_MAX
    // because SQLite takes a negative LIMIT as no limit at all.
    s.text(1, account_id).integer(2, static_cast<std::int64_t>(std::min<std::uint64_t>(limit, INT64_MAX)));
    return s.rows([](const Statement& r) {
      return AuditEntry{r.column_int(0),  r.column_int(1),  r.column_text(2), r.column_text(3), r.column_text(4),
                        r.column_text(5), r.column_text(6), r.column_text(7), r.column_text(8)};
    });
  }

  Result<std::optional<RateWindow>> rate_window(std::string_view key) override {
    TRY_PREPARE(s, "SELECT window_start_ms, failures FROM rate_windows WHERE key = ?1");
    auto row = s.text(1, key).step();
    if (!row) return fail(row.error());
    if (!*row) return std::optional<RateWindow>();
    return std::optional<RateWindow>(RateWindow{s.column_int(0), static_cast<std::uint32_t>(s.column_int(1))});
  }
  Status set_rate_window(std::string_view key, const RateWindow& w) override {
    // Overwrites both values. Counting is left to the caller, who needs one write transaction
    // around rate_window and this call if no failure is to be lost between them.
    TRY_PREPARE(s, "INSERT INTO rate_windows (key, window_start_ms, failures) VALUES (?1, ?2, ?3) ON CONFLICT (key) "
                   "DO UPDATE SET window_start_ms = excluded.window_start_ms, failures = excluded.failures");
    return s.text(1, key).integer(2, w.window_start_ms).integer(3, w.failures).run();
  }
  Status clear_rate_window(std::string_view key) override {
    TRY_PREPARE(s, "DELETE FROM rate_windows WHERE key = ?1");
    return s.text(1, key).run();
  }

 private:
  // The content row holding `file`'s bytes: one already kept (the same digest and the same bytes;
  // the digest alone only finds the candidates, so a caller's wrong digest never joins two
  // different files), else a new one.
  Result<std::int64_t> content_of(const StoredFile& file) {
    // `file` outlives both statements here, as kept_blob_text requires, so the bytes are compared
    // and inserted without a copy made for the binding.
    TRY_PREPARE(find, "SELECT content_id FROM contents WHERE sha256_hash = ?1 AND length(bytes) = ?2 AND bytes = ?3");
    auto found = find.text(1, file.sha256_hash)
                     .integer(2, static_cast<std::int64_t>(file.bytes.size()))
                     .kept_blob_text(3, file.bytes)
                     .first_row([](const Statement& row) { return row.column_int(0); });
    if (!found) return fail(found.error());
    if (*found) return **found;
    TRY_PREPARE(add, "INSERT INTO contents (sha256_hash, bytes) VALUES (?1, ?2)");
    TRY(add.text(1, file.sha256_hash).kept_blob_text(2, file.bytes).run());
    // content_id is an INTEGER PRIMARY KEY and thus the rowid the insert has just given; another
    // insert on this connection in between would change the answer. No row names the new content
    // until the caller adds one, and both belong to the same transaction, so a failure there
    // undoes both.
    return static_cast<std::int64_t>(sqlite3_last_insert_rowid(conn_.db()));
  }

  Connection& conn_;
};

// Opens one connection with its settings. Foreign keys, synchronous, secure_delete and temp_store
// belong to the connection and not to the file, so they are set again for each one, before a
// BEGIN, inside which SQLite ignores a change of foreign_keys.
Result<std::unique_ptr<Connection>> connect(const std::string& path) {
  sqlite3* db = nullptr;
  // NOMUTEX turns off SQLite's own lock for the connection, so it must stay with one thread at a
  // time. EXRESCODE makes calls return the extended error codes.
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
  if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) {
    // A failed open may still have given a handle: its message is read first, then it is closed.
    // Closing a null handle does nothing.
    std::string text = sqlite_error(db, "open");
    sqlite3_close_v2(db);
    return fail(text);
  }
  // From here the Connection owns the handle, so an early return below closes it. Further down the
  // page size is set before the journal mode, since a database already in WAL mode cannot change
  // it.
  auto conn = std::make_unique<Connection>(db);
  // Another connection's writer is waited for (up to 10 s) rather than failed at once.
  sqlite3_busy_timeout(db, 10'000);
  // WAL: readers never wait for the writer. synchronous=FULL: every commit syncs the log before
  // it answers, so an upload the server acknowledged survives a power cut, not only a crash of
  // the process (NORMAL in WAL mode may lose the last commits when the machine stops).
  // 64 KiB pages (taken by a new file only; one made before keeps its own): the rows that matter
  // are megabyte envelopes, and SQLite writes, syncs and checkpoints a page at a time, so 4 KiB
  // pages cost an upload thousands of system calls.
  if (path != ":memory:") TRY(conn->exec("PRAGMA page_size = 65536; PRAGMA journal_mode = WAL"));
  // secure_delete=FAST: a deleted row is zeroed on its page when that page is written anyway, so a
  // removed small value (a sealed authenticator secret, a token's digest) leaves no trace in the
  // file; freed overflow pages are not written again. Those hold only vault envelopes, which are
  // ciphertext the server cannot read, and rewriting a megabyte of them on every upload doubled
  // what an upload writes and syncs.
  TRY(conn->exec("PRAGMA synchronous = FULL; PRAGMA foreign_keys = ON; PRAGMA secure_delete = FAST"));
  // temp_store=MEMORY: a statement that may fail half-way inside a transaction (a delete that fires
  // a trigger, an INSERT … SELECT) keeps the pages it changes in a statement journal, which SQLite
  // otherwise writes to a new file in the temporary folder once it passes a few pages: at 64 KiB
  // pages, every upload opened one and wrote hundreds of kilobytes to it. It only serves to undo
  // one statement of an open transaction, never to recover after a crash (the WAL does that), so
  // memory loses no durability.
  TRY(conn->exec("PRAGMA temp_store = MEMORY"));
  return conn;
}

// Brings the schema up to kSqliteSchemaVersion in one transaction, so a migration that fails
// leaves the database at the version it had.
Status migrate(Connection& conn) {
  // Takes the write lock before the version is read. Of two processes starting at once, the second
  // waits, then reads the version the first one left and finds nothing to do.
  TRY(conn.exec("BEGIN IMMEDIATE"));
  // The rollback's own result is ignored, as the failure that led to it is the one to report.
  auto undo = [&](const std::string& error) -> Status {
    (void)conn.exec("ROLLBACK");
    return fail(error);
  };
  if (auto st = conn.exec("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)"); !st)
    return undo(st.error());
  auto read = conn.prepare("SELECT coalesce(max(version), 0) FROM schema_version");
  if (!read) return undo(read.error());
  auto row = (*read)->step();
  if (!row) return undo(row.error());
  // An empty schema_version table gives 0 through coalesce, so a new database starts with the
  // first migration.
  const int version = static_cast<int>((*read)->column_int(0));
  // Destroys the Statement and so ends its read: a query still open on the connection would make a
  // DROP TABLE in a migration fail.
  read->reset();
  if (version > kSqliteSchemaVersion) return undo("storage: the database is of a newer server (schema " +
                                                  std::to_string(version) + ")");
  // A database at version 2 runs migrations 3 and 4, which are kMigrations[2] and kMigrations[3];
  // one already at the newest version runs none.
  for (int next = version + 1; next <= kSqliteSchemaVersion; ++next) {
    if (auto st = conn.exec(kMigrations[next - 1]); !st) return undo(st.error());
    // Each migration adds a row of its own, so max(version) is the present version. The text can
    // be prepared again in the next pass because this `mark` is gone by then.
    auto mark = conn.prepare("INSERT INTO schema_version (version) VALUES (?1)");
    if (!mark) return undo(mark.error());
    if (auto st = (*mark)->integer(1, next).run(); !st) return undo(st.error());
  }
  return conn.exec("COMMIT");
}

// A pool of connections to one database. After start, a public call borrows a connection, works in
// one transaction (backup_to works without one) and gives the connection back, so several threads
// may call at once.
class SqliteStore final : public Store {
 public:
  SqliteStore(std::string path, std::size_t pool_size) : path_(std::move(path)), pool_size_(pool_size) {}

  // Must succeed before the store is shared, as it fills the pool without taking the lock. The
  // migrated connection is kept, not reopened: an in-memory database would lose its schema with
  // it.
  Status start() {
    auto first = connect(path_);
    if (!first) return fail(first.error());
    TRY(migrate(**first));
    idle_.push_back(std::move(*first));
    open_ = 1;
    return ok();
  }

  Result<int> schema_version() override {
    // Set through the lambda's capture, because the work can answer only a Status. The list calls
    // below hand out their rows the same way.
    int version = 0;
    TRY(read_only([&](Connection& conn) -> Status {
      auto s = conn.prepare("SELECT coalesce(max(version), 0) FROM schema_version");
      if (!s) return fail(s.error());
      auto row = (*s)->step();
      if (!row) return fail(row.error());
      version = static_cast<int>((*s)->column_int(0));
      return ok();
    }));
    return version;
  }

  Status export_rows(std::string_view table, std::size_t batch,
                     const std::function<Status(const TableRows&)>& sink) override {
    // The name is checked first because it becomes part of the SQL text, where a bound parameter
    // cannot stand.
    TRY(copied_table(table));
    const std::string sql = "SELECT * FROM " + std::string(table) + " ORDER BY rowid";
    // One read transaction: the rows are one moment's, whatever the servers write meanwhile.
    return read_only([&](Connection& conn) -> Status {
      auto s = conn.prepare(sql.c_str());
      if (!s) return fail(s.error());
      Statement& rows = **s;
      // Reused for each batch: the table and columns are set once and only the rows are cleared,
      // so the sink must copy what it wants to keep after it returns.
      TableRows out;
      out.table = std::string(table);
      for (int i = 0; i < rows.column_count(); ++i) out.columns.push_back(rows.column_name(i));
      for (;;) {
        auto more = rows.step();
        if (!more) return fail(more.error());
        if (!*more) break;
        std::vector<Cell>& row = out.rows.emplace_back();
        for (int i = 0; i < rows.column_count(); ++i) {
          auto value = rows.column_cell(i);
          if (!value) return fail("storage: " + out.table + "." + out.columns[i] + " holds a value of an unknown kind");
          row.push_back(std::move(*value));
        }
        // A batch of 0 works as 1. With 250 rows and a batch of 100 the sink gets 100, 100 and,
        // after the loop, 50; for an empty table it is not called. A failure from the sink ends
        // the export with that error.
        if (out.rows.size() >= std::max<std::size_t>(batch, 1)) {
          TRY(sink(out));
          out.rows.clear();
        }
      }
      if (!out.rows.empty()) TRY(sink(out));
      return ok();
    });
  }

  // The ids come along as they are: AUTOINCREMENT's counter follows the highest id inserted, and a
  // plain integer key takes the highest one's next.
  Status import_rows(const TableRows& rows) override {
    TRY(copied_table(rows.table));
    if (rows.columns.empty()) return fail("storage: rows of " + rows.table + " without columns");
    // The batch is one transaction, so a refused row takes the rows before it along. Foreign keys
    // are enforced meanwhile, so the rows referred to must be in already: accounts before vaults,
    // contents before vault_files.
    return writing([&](Connection& conn) -> Status {
      // Only the table's own columns: the names go into the statement's text.
      std::vector<std::string> known;
      {
        auto info = conn.prepare(("SELECT name FROM pragma_table_info('" + rows.table + "')").c_str());
        if (!info) return fail(info.error());
        auto names = (*info)->rows([](const Statement& s) { return s.column_text(0); });
        if (!names) return fail(names.error());
        known = std::move(*names);
      }
      // Columns a and b of a table t give INSERT INTO t (a, b) VALUES (?1, ?2). A column the
      // caller leaves out takes its default.
      std::string sql = "INSERT INTO " + rows.table + " (";
      std::string values;
      for (std::size_t i = 0; i < rows.columns.size(); ++i) {
        if (std::find(known.begin(), known.end(), rows.columns[i]) == known.end())
          return fail("storage: " + rows.table + " has no column " + rows.columns[i]);
        sql += (i ? ", " : "") + rows.columns[i];
        values += (i ? ", ?" : "?") + std::to_string(i + 1);
      }
      sql += ") VALUES (" + values + ")";
      auto s = conn.prepare(sql.c_str());
      if (!s) return fail(s.error());
      for (const std::vector<Cell>& row : rows.rows) {
        // Bindings outlast rewind, so a shorter row would silently repeat the last cells of the
        // row before it.
        if (row.size() != rows.columns.size()) return fail("storage: a row of " + rows.table + " of another width");
        for (std::size_t i = 0; i < row.size(); ++i) (*s)->cell(static_cast<int>(i + 1), row[i]);
        TRY((*s)->run());
        (*s)->rewind();
      }
      return ok();
    });
  }

  Status in_transaction(Mode mode, const std::function<Status(Transaction&)>& work) override {
    // Waits while the whole pool is lent out. Work that begins another transaction on this store
    // needs a second connection; an in-memory store has none, so it would wait for itself.
    auto conn = acquire();
    if (!conn) return fail(conn.error());
    Status result = run(**conn, mode, work);
    // The connection goes back whether or not the work succeeded. By now run has committed or
    // rolled back, so the next borrower can begin afresh.
    release(std::move(*conn));
    return result;
  }

  Result<std::vector<AccountSummary>> list_accounts() override {
    std::vector<AccountSummary> out;
    TRY(read_only([&](Connection& conn) -> Status {
      // devices holds a row for each vault a device belongs to, so DISTINCT counts a device in two
      // vaults of the account once.
      auto s = conn.prepare(
          "SELECT a.account_id, a.created_at, (SELECT count(*) FROM vaults v WHERE v.account_id = a.account_id), "
          "(SELECT count(DISTINCT device_id) FROM devices d WHERE d.account_id = a.account_id) FROM accounts a "
          "ORDER BY a.account_id");
      if (!s) return fail(s.error());
      for (;;) {
        auto more = (*s)->step();
        if (!more) return fail(more.error());
        if (!*more) return ok();
        out.push_back({(*s)->column_text(0), (*s)->column_text(1), static_cast<std::uint64_t>((*s)->column_int(2)),
                       static_cast<std::uint64_t>((*s)->column_int(3))});
      }
    }));
    return out;
  }

  Result<std::vector<VaultSummary>> list_vaults(std::string_view account_id) override {
    std::vector<VaultSummary> out;
    TRY(read_only([&](Connection& conn) -> Status {
      // The LEFT JOINs keep a vault without a current file, which comes out with generation 0 and
      // size 0. The slot test belongs in the join condition: in the WHERE clause it would drop
      // those vaults again.
      auto s = conn.prepare(
          "SELECT v.account_id, v.vault_id, coalesce(f.generation, 0), coalesce(length(c.bytes), 0), "
          "coalesce(f.updated_at, ''), (SELECT count(*) FROM backups b WHERE b.account_id = v.account_id AND "
          "b.vault_id = v.vault_id) FROM vaults v LEFT JOIN vault_files f ON f.account_id = v.account_id AND "
          "f.vault_id = v.vault_id AND f.slot = 'current' LEFT JOIN contents c ON c.content_id = f.content_id "
          "WHERE ?1 = '' OR v.account_id = ?1 ORDER BY v.account_id, v.vault_id");
      if (!s) return fail(s.error());
      (*s)->text(1, account_id);
      for (;;) {
        auto more = (*s)->step();
        if (!more) return fail(more.error());
        if (!*more) return ok();
        out.push_back({(*s)->column_text(0), (*s)->column_text(1), static_cast<std::uint64_t>((*s)->column_int(2)),
                       static_cast<std::uint64_t>((*s)->column_int(3)), (*s)->column_text(4),
                       static_cast<std::uint64_t>((*s)->column_int(5))});
      }
    }));
    return out;
  }

  Result<std::vector<DeviceSummary>> list_devices(std::string_view account_id) override {
    std::vector<DeviceSummary> out;
    TRY(read_only([&](Connection& conn) -> Status {
      // A device that belongs to several vaults gives one entry for each of them.
      auto s = conn.prepare(
          "SELECT account_id, device_id, device_name, platform, coalesce(last_seen_at, ''), revoked FROM devices "
          "WHERE ?1 = '' OR account_id = ?1 ORDER BY account_id, seq");
      if (!s) return fail(s.error());
      (*s)->text(1, account_id);
      for (;;) {
        auto more = (*s)->step();
        if (!more) return fail(more.error());
        if (!*more) return ok();
        out.push_back({(*s)->column_text(0), (*s)->column_text(1), (*s)->column_text(2), (*s)->column_text(3),
                       (*s)->column_text(4), (*s)->column_int(5) != 0});
      }
    }));
    return out;
  }

  Status revoke_device(std::string_view account_id, std::string_view device_id) override {
    return writing([&](Connection& conn) -> Status {
      // No vault is named, so the device is revoked in each vault of the account that has it.
      // SQLite counts matched rows even where revoked was 1 already, so revoking twice succeeds
      // and only an unknown device is an error.
      auto s = conn.prepare("UPDATE devices SET revoked = 1 WHERE account_id = ?1 AND device_id = ?2");
      if (!s) return fail(s.error());
      TRY((*s)->text(1, account_id).text(2, device_id).run());
      if (sqlite3_changes64(conn.db()) == 0) return fail("device_not_found");
      return ok();
    });
  }

  Status delete_account(std::string_view account_id) override {
    return writing([&](Connection& conn) -> Status {
      // The cascades take the vaults, tokens, authorizations, challenges, remote vault and
      // recovery chats, and through the vaults their files, backups, devices and operation ids.
      // The triggers then free contents no longer named.
      auto s = conn.prepare("DELETE FROM accounts WHERE account_id = ?1");
      if (!s) return fail(s.error());
      TRY((*s)->text(1, account_id).run());
      // Read before the deletes below, which would replace the count.
      if (sqlite3_changes64(conn.db()) == 0) return fail("account_not_found");
      // accepted_steps and rate_windows have no foreign key to accounts, so no cascade reaches
      // them and they are cleared by hand in the same transaction.
      auto steps = conn.prepare("DELETE FROM accepted_steps WHERE account_id = ?1");
      if (!steps) return fail(steps.error());
      TRY((*steps)->text(1, account_id).run());
      auto window = conn.prepare("DELETE FROM rate_windows WHERE key = ?1");
      if (!window) return fail(window.error());
      // Only the window whose key is "account:" followed by the id is removed; windows under other
      // keys stay.
      return (*window)->text(1, "account:" + std::string(account_id)).run();
    });
  }

  Result<std::uint64_t> prune_backups(std::uint64_t keep) override {
    std::uint64_t removed = 0;
    TRY(writing([&](Connection& conn) -> Status {
      // Numbers each vault's backups from the newest, starting at 1, and deletes those numbered
      // above `keep`. With keep 2, a vault with three backups loses its oldest and a vault with
      // two loses none.
      auto s = conn.prepare(
          "DELETE FROM backups WHERE seq IN (SELECT seq FROM (SELECT seq, row_number() OVER (PARTITION BY account_id, "
          "vault_id ORDER BY seq DESC) AS newest FROM backups) WHERE newest > ?1)");
      if (!s) return fail(s.error());
      // Without this limit a `keep` above INT64_MAX would turn negative, each number would exceed
      // it and all backups would go.
      TRY((*s)->integer(1, static_cast<std::int64_t>(std::min<std::uint64_t>(keep, INT64_MAX))).run());
      removed = static_cast<std::uint64_t>(sqlite3_changes64(conn.db()));
      return ok();
    }));
    return removed;
  }

  Status backup_to(const std::string& path) override {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return fail("storage: the backup file exists already");
    // Borrowed directly and not through run, because SQLite refuses VACUUM inside a transaction.
    auto conn = acquire();
    if (!conn) return fail(conn.error());
    // VACUUM INTO writes one consistent snapshot of the database as a new file.
    Status result = [&]() -> Status {
      // The lambda's end resets this statement before the connection is handed on, and an early
      // return from it still reaches release.
      auto s = (*conn)->prepare("VACUUM INTO ?1");
      if (!s) return fail(s.error());
      return (*s)->text(1, path).run();
    }();
    release(std::move(*conn));
    return result;
  }

 private:
  // Takes an idle connection if there is one, opens another while fewer than pool_size_ exist, and
  // otherwise waits for release.
  Result<std::unique_ptr<Connection>> acquire() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (!idle_.empty()) {
        // The latest one returned goes out first, so under light load the same few connections,
        // with their statements already prepared, are used again.
        auto conn = std::move(idle_.back());
        idle_.pop_back();
        return conn;
      }
      if (open_ < pool_size_) {
        // The place is counted before the lock is let go, so threads opening at the same time
        // cannot together pass pool_size_. The opening itself may be slow and happens without the
        // lock.
        ++open_;
        lock.unlock();
        auto conn = connect(path_);
        if (!conn) {
          // A failed open gives its place back and wakes one waiter, which can now try to open a
          // connection; without the wake it might sleep on although there is room.
          std::lock_guard again(mutex_);
          --open_;
          returned_.notify_one();
        }
        return conn;
      }
      // The loop looks again after each wake, since another caller may have taken the connection
      // first and a wake can come without a signal.
      returned_.wait(lock);
    }
  }
  void release(std::unique_ptr<Connection> conn) {
    {
      // The lock ends with this block, before the notify, so the woken thread does not run
      // straight into a held mutex.
      std::lock_guard lock(mutex_);
      idle_.push_back(std::move(conn));
    }
    returned_.notify_one();
  }

  Status run(Connection& conn, Mode mode, const std::function<Status(Transaction&)>& work) {
    // Readers skip the queue, since in WAL mode they run beside a writer.
    if (mode == Mode::read) return run_begun(conn, mode, work);
    // Entered before BEGIN IMMEDIATE and left after the commit or rollback, so the next writer in
    // line does not meet this one's write lock. run_begun turns a std::exception from the work
    // into a failed Status, after which leave still runs.
    writers_.enter();
    Status result = run_begun(conn, mode, work);
    writers_.leave();
    return result;
  }
  static Status copied_table(std::string_view table) {
    if (std::find(kCopiedTables.begin(), kCopiedTables.end(), table) == kCopiedTables.end())
      return fail("storage: " + std::string(table) + " is not a table a copy moves");
    return ok();
  }

  static Status run_begun(Connection& conn, Mode mode, const std::function<Status(Transaction&)>& work) {
    // IMMEDIATE takes the write lock now, so a writer waits here, before its work has run, and not
    // at its first write. DEFERRED takes nothing yet: a reader's view is fixed by its first read.
    TRY(conn.exec(mode == Mode::write ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED"));
    SqliteTransaction tx(conn);
    Status result = [&]() -> Status {
      // An exception that passed the ROLLBACK below would leave the transaction open on its
      // connection.
      try {
        return work(tx);
      } catch (const std::exception&) {
        return fail("storage: the transaction's work failed");
      }
    }();
    // A reader that wrote became a writer mid-way, which in WAL fails at once when another writer
    // came first: a handler that may write asks for a writer from the start.
    if (result && mode == Mode::read && sqlite3_txn_state(conn.db(), "main") == SQLITE_TXN_WRITE)
      result = fail("storage: a read transaction wrote");
    // This also covers a reader that wrote, whose result has just been turned into a failure, so
    // its writes are undone.
    if (!result) {
      (void)conn.exec("ROLLBACK");
      return result;
    }
    // A failed COMMIT may leave the transaction open, so it is rolled back before the connection
    // is lent again; the error of the COMMIT is the one reported.
    if (auto st = conn.exec("COMMIT"); !st) {
      (void)conn.exec("ROLLBACK");
      return st;
    }
    return ok();
  }

  Status read_only(const std::function<Status(Connection&)>& work) { return raw(Mode::read, work); }
  Status writing(const std::function<Status(Connection&)>& work) { return raw(Mode::write, work); }
  // Runs the store's own queries on the bare Connection, with the same queueing, commit and
  // rollback as in_transaction. The Transaction object that run passes in is not used.
  Status raw(Mode mode, const std::function<Status(Connection&)>& work) {
    auto conn = acquire();
    if (!conn) return fail(conn.error());
    Status result = run(**conn, mode, [&](Transaction&) { return work(**conn); });
    release(std::move(*conn));
    return result;
  }

  std::string path_;
  std::size_t pool_size_;
  // Guards idle_ and open_; it is not held while a connection is being opened or used.
  std::mutex mutex_;
  // Signalled when a connection comes back or a failed open frees its place.
  std::condition_variable returned_;
  std::vector<std::unique_ptr<Connection>> idle_;
  // Counts connections lent, idle and being opened together, so release does not lower it; only a
  // failed open does.
  std::size_t open_ = 0;
  // The writers of this process, one at a time in the order they came. SQLite's busy handler
  // sleeps and retries, so among writers waiting for the write lock a later one often got it
  // first and some waited for seconds (16 uploads at once had a 99th percentile of a second and
  // more). The busy timeout stays for the writers of other processes (the admin commands).
  WriterQueue writers_;
};

}  // namespace

// Versions count from 1 and the array from 0, so version 3 is kMigrations[2]. The range test keeps
// 0, or a version past the last, from indexing outside the array.
const char* sqlite_migration(int version) {
  return version >= 1 && version <= kSqliteSchemaVersion ? kMigrations[version - 1] : "";
}

Result<std::unique_ptr<Store>> open_sqlite_store(const std::string& path) {
  // An in-memory database lives in its one connection, so that store has exactly one.
  auto store = std::make_unique<SqliteStore>(path, path == ":memory:" ? 1 : 8);
  // The store is handed out only once its schema is up to date; on an error it is destroyed
  // together with its connections.
  TRY(store->start());
  return std::unique_ptr<Store>(std::move(store));
}

// Replaces the whole content of the database at `path` with the backup's, then upgrades it. The
// backup is checked before `path` is opened, so a refused backup leaves the store there untouched.
Status restore_sqlite_store(const std::string& path, const std::string& backup_path) {
  sqlite3* source = nullptr;
  // Opened read-only and without the create flag, so a mistyped path is an error and not a new
  // empty database.
  if (sqlite3_open_v2(backup_path.c_str(), &source, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    std::string text = sqlite_error(source, "open the backup");
    sqlite3_close_v2(source);
    return fail(text);
  }
  // Takes over the source handle, so each return below closes it. It is declared before `target`
  // and the copy, and so outlives both.
  Connection from(source);
  {
    // A copy of a store of this kind, of a schema this server reads.
    auto s = from.prepare("SELECT max(version) FROM schema_version");
    // SQLite reads a file only when it first needs to, so one that is no database may open without
    // an error and is found out here, as is a database that has no schema_version table.
    if (!s) return fail("storage: the file is not a backup of the server's store");
    auto row = (*s)->step();
    // max over an empty table still answers one row, holding NULL, which column_int reads as 0 and
    // the lower limit refuses.
    if (!row || !*row || (*s)->column_int(0) < 1 || (*s)->column_int(0) > kSqliteSchemaVersion)
      return fail("storage: the file is not a backup of the server's store");
  }
  auto target = connect(path);
  if (!target) return fail(target.error());
  // Out of WAL mode for the copy: a WAL file cannot take pages of another size, and a copy made by
  // a server of smaller pages keeps its own.
  TRY((*target)->exec("PRAGMA journal_mode = DELETE"));
  sqlite3_backup* copy = sqlite3_backup_init((*target)->db(), "main", source, "main");
  if (!copy) return fail(sqlite_error((*target)->db(), "restore"));
  // With -1 all pages are copied in one call, so success is SQLITE_DONE and not SQLITE_OK.
  const int rc = sqlite3_backup_step(copy, -1);
  // Releases the copy whether or not it succeeded, so it comes before rc is tested. An error of
  // the copy is left on the target connection, where sqlite_error reads it.
  sqlite3_backup_finish(copy);
  if (rc != SQLITE_DONE) return fail(sqlite_error((*target)->db(), "restore"));
  // The journal mode is kept in the database file, whose pages have just been replaced, so it is
  // set again.
  TRY((*target)->exec("PRAGMA journal_mode = WAL"));
  // A backup at schema version 2 runs migrations 3 and 4 here; one at the newest version runs
  // none.
  return migrate(**target);
}

}  // namespace tessaryn::server

#undef TRY
#undef TRY_PREPARE
