/*
 * Exercises the work database on real SQLite files in a temporary folder: each case writes through
 * open_work_database or refresh_work_database, then reads the file back through a separate
 * connection. A fixed clock moved forward by hand makes the stored times exact, so a time tells
 * which write produced a row. The writer's connection is shared by the whole process and stays
 * open after a call. The cases on failed, replaced and concurrent writes therefore depend on the
 * order in which databases are opened, changed and closed.
 */
#include "vault/store/work_db.hpp"

#include <sqlite3.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <thread>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "support/files.hpp"

namespace tessaryn::vault {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

// The three kdf_params are memory in KiB, time cost and parallelism, as the JSON expected further
// down shows. The ciphertext is a marker text that a later test searches for in the database file.
VaultFile sample_envelope() {
  VaultFile file;
  file.format = "tessaryn-vault";
  file.version = 2;
  file.kdf = "argon2id";
  file.kdf_params = {65536, 3, 2};
  file.cipher = "xchacha20poly1305";
  file.salt = "c2FsdHNhbHRzYWx0c2FsdA==";
  file.ciphertext = "secret ciphertext that must not reach the database";
  return file;
}

// Rows of a query as texts (NULL as "NULL").
std::vector<std::vector<std::string>> query(const fs::path& db_path, const std::string& sql) {
  // A connection of its own sees just what was committed, even while the writer's connection is
  // still open. The checks are EXPECT because ASSERT cannot be used in a function that returns a
  // value. After a failed prepare, stmt is null, the step does not yield a row, and the caller
  // compares against an empty result.
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  std::vector<std::vector<std::string>> rows;
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    std::vector<std::string> row;
    for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
      const unsigned char* text = sqlite3_column_text(stmt, i);
      // SQLite hands back a null pointer for an SQL NULL, which must not reach the string
      // constructor. The text is copied at once, since the next step invalidates the pointer.
      row.push_back(text ? reinterpret_cast<const char*>(text) : "NULL");
    }
    rows.push_back(row);
  }
  // The statement goes first: sqlite3_close refuses to close a connection that still has
  // unfinalized statements.
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return rows;
}

// Gives each test a fresh folder and a clock of its own. The data folder is only named here, not
// created, so the first write also has to make the folders.
class WorkDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the real name over the X's, so it needs a writable string, and pattern holds
    // the created folder afterwards.
    std::string pattern = (fs::temp_directory_path() / "work-db-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    data_ = root_ / "data";
  }
  // The process-wide connection may still be open on a file in here. The next write names a path
  // under another temporary folder, which makes the writer drop that connection first.
  void TearDown() override { fs::remove_all(root_); }

  // Opens at the current time of clock_. The error text is evaluated only when the check fails, so
  // db.error() is not called on a success.
  fs::path open(const fs::path& vault_path, const VaultFile& file = sample_envelope()) {
    auto db = open_work_database(data_, vault_path, file, clock_);
    EXPECT_TRUE(db) << db.error();
    return db ? *db : fs::path();
  }

  fs::path root_, data_;
  FixedClock clock_{sys_days(year(2024) / 5 / 1) + hours(8)};
};

TEST_F(WorkDbTest, DatabaseNamesFromTheVaultPath) {
  // Fixed digests pin the naming: if the derivation changed, the next save of an existing vault
  // would start a new database under another name.
  const std::pair<std::string, std::string> names[] = {
      {"/v/vault.enc", "vault-35f40c7d00faeabc.sqlite"},
      {"/v/我的保险库.enc", "我的保险库-df473116c38d5daa.sqlite"},
  };
  for (const auto& [vault, name] : names) EXPECT_EQ(work_database_path(data_, vault), data_ / "workdb" / name);

  // Only the last dot cuts an extension, and not when it is the first character, so ".enc" stays
  // whole. Replacement goes by code point: "é+x" gives "__x", one underscore for the two-byte é
  // and one for the plus. A name that is not valid UTF-8, or a path without an ordinary last
  // component, falls back to "vault".
  const std::pair<std::string, std::string> stems[] = {
      {"/v/#.enc", "_"},       {"/v/.enc", ".enc"},          {"/v/a b-c_d.e.enc", "a b-c_d.e"},
      {"/v/é+x.enc", "__x"},   {"/v/\xff.enc", "vault"},     {"/v/noext", "noext"},
      {"/v/dir/./", "dir"},    {"/", "vault"},               {"/v/..", "vault"},
  };
  for (const auto& [vault, stem] : stems) {
    SCOPED_TRACE(vault);
    const std::string name = work_database_path(data_, vault).filename().string();
    // The stem in bytes, a dash, 16 hex digits for 8 digest bytes, and the 7 characters of
    // ".sqlite": for the stem "_" that is 1 + 1 + 16 + 7 = 25.
    ASSERT_EQ(name.size(), stem.size() + 1 + 16 + 7);
    EXPECT_EQ(name.substr(0, stem.size() + 1), stem + "-");
    EXPECT_EQ(name.substr(name.size() - 7), ".sqlite");
  }

  EXPECT_NE(work_database_path(data_, "/a/vault.enc"), work_database_path(data_, "/b/vault.enc"));
  // Dropping 6 characters removes "Vault-" or "vault-", so the comparison is of the digests and
  // not of the differing first letter.
  EXPECT_NE(work_database_path(data_, "/a/Vault.enc").filename().string().substr(6),
            work_database_path(data_, "/a/vault.enc").filename().string().substr(6))
      << "path texts differing only in case get different digests";
}

TEST_F(WorkDbTest, SchemaMatchesTheTables) {
  const fs::path db = open("/v/vault.enc");
  using Column = std::vector<std::string>;  // name, type, notnull, default, pk
  // Defaults are given as SQL source text, so an empty string appears as two quotes and a missing
  // default as NULL. Primary keys show notnull 0 because the schema does not spell out NOT NULL
  // for them.
  const std::map<std::string, std::vector<Column>> tables = {
      {"schema_meta",
       {{"key", "TEXT", "0", "NULL", "1"}, {"value", "TEXT", "1", "NULL", "0"}, {"updated_at", "TEXT", "1", "NULL", "0"}}},
      {"vault_meta",
       {{"id", "INTEGER", "0", "NULL", "1"},
        {"format", "TEXT", "1", "NULL", "0"},
        {"version", "INTEGER", "1", "NULL", "0"},
        {"kdf_algorithm", "TEXT", "1", "NULL", "0"},
        {"kdf_params_json", "TEXT", "1", "NULL", "0"},
        {"encryption_algorithm", "TEXT", "1", "NULL", "0"},
        {"vault_salt", "TEXT", "1", "NULL", "0"},
        {"created_at", "TEXT", "1", "NULL", "0"},
        {"updated_at", "TEXT", "1", "NULL", "0"}}},
      {"records",
       {{"id", "TEXT", "0", "NULL", "1"},
        {"category", "TEXT", "1", "''", "0"},
        {"title", "TEXT", "1", "''", "0"},
        {"username", "TEXT", "1", "''", "0"},
        {"url_or_host", "TEXT", "1", "''", "0"},
        {"encrypted_secret", "TEXT", "1", "''", "0"},
        {"encrypted_notes", "TEXT", "1", "''", "0"},
        {"tags", "TEXT", "1", "''", "0"},
        {"favorite", "INTEGER", "1", "0", "0"},
        {"created_at", "TEXT", "1", "NULL", "0"},
        {"updated_at", "TEXT", "1", "NULL", "0"}}},
      {"record_secrets",
       {{"id", "TEXT", "0", "NULL", "1"},
        {"record_id", "TEXT", "1", "NULL", "0"},
        {"field_key", "TEXT", "1", "NULL", "0"},
        {"encrypted_value", "TEXT", "1", "NULL", "0"},
        {"nonce", "TEXT", "1", "''", "0"},
        {"algorithm", "TEXT", "1", "'xchacha20poly1305'", "0"},
        {"created_at", "TEXT", "1", "NULL", "0"},
        {"updated_at", "TEXT", "1", "NULL", "0"}}},
      {"sync_meta",
       {{"provider", "TEXT", "0", "NULL", "1"},
        {"remote_file_id", "TEXT", "1", "''", "0"},
        {"remote_version", "TEXT", "1", "''", "0"},
        {"last_sync_at", "TEXT", "1", "''", "0"},
        {"last_sync_hash", "TEXT", "1", "''", "0"},
        {"status", "TEXT", "1", "'not_configured'", "0"},
        {"updated_at", "TEXT", "1", "NULL", "0"}}},
  };
  for (const auto& [table, columns] : tables) {
    SCOPED_TRACE(table);
    // notnull is quoted because it is an SQLite keyword; the same goes for table, from, to and
    // unique in the queries below.
    EXPECT_EQ(query(db, "SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info('" + table + "')"),
              columns);
  }
  // The whole list is compared, so an added table has to be entered here too. "record_secrets"
  // sorts before "records" because the underscore comes before "s" in byte order.
  EXPECT_EQ(query(db, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"),
            (std::vector<Column>{{"record_secrets"}, {"records"}, {"schema_meta"}, {"sync_meta"}, {"vault_meta"}}));

  EXPECT_EQ(query(db, "SELECT \"table\", \"from\", \"to\", on_delete FROM pragma_foreign_key_list('record_secrets')"),
            (std::vector<Column>{{"records", "record_id", "id", "CASCADE"}}));
  EXPECT_EQ(query(db, "SELECT name FROM pragma_index_info('idx_record_secrets_record_id')"),
            (std::vector<Column>{{"record_id"}}));
  // The unique pair is an automatic index over both columns.
  EXPECT_EQ(query(db,
                  "SELECT group_concat(ii.name) FROM pragma_index_list('record_secrets') il, "
                  "pragma_index_info(il.name) ii WHERE il.\"unique\" = 1 AND il.origin = 'u'"),
            (std::vector<Column>{{"record_id,field_key"}}));
  // WAL mode is stored in the database file, so a new connection reports it. The synchronous and
  // foreign_keys settings belong to a single connection and could not be checked this way.
  EXPECT_EQ(query(db, "PRAGMA journal_mode"), (std::vector<Column>{{"wal"}}));
  // records, record_secrets and sync_meta stay empty.
  EXPECT_EQ(query(db, "SELECT (SELECT count(*) FROM records) + (SELECT count(*) FROM record_secrets) + "
                      "(SELECT count(*) FROM sync_meta)"),
            (std::vector<Column>{{"0"}}));

  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
  // All nine columns get acceptable values except id, so the refusal comes from CHECK (id = 1).
  EXPECT_NE(sqlite3_exec(raw,
                         "INSERT INTO vault_meta VALUES (2, 'f', 1, 'k', '{}', 'c', 's', 't', 't')", nullptr,
                         nullptr, nullptr),
            SQLITE_OK)
      << "vault_meta holds row 1 only";
  sqlite3_close(raw);
}

TEST_F(WorkDbTest, RowsFollowTheEnvelopeAndKeepTheirFirstTime) {
  const fs::path db = open("/v/vault.enc");
  using Row = std::vector<std::string>;
  EXPECT_EQ(query(db, "SELECT key, value, updated_at FROM schema_meta"),
            (std::vector<Row>{{"schema_version", "2", "2024-05-01T08:00:00+00:00"}}));
  const std::string meta = "SELECT id, format, version, kdf_algorithm, kdf_params_json, encryption_algorithm, "
                           "vault_salt, created_at, updated_at FROM vault_meta";
  // A first insert binds one time to both created_at and updated_at, hence the equal values.
  EXPECT_EQ(query(db, meta),
            (std::vector<Row>{{"1", "tessaryn-vault", "2", "argon2id",
                               R"({"memory_cost_kib":65536,"time_cost":3,"parallelism":2})", "xchacha20poly1305",
                               "c2FsdHNhbHRzYWx0c2FsdA==", "2024-05-01T08:00:00+00:00",
                               "2024-05-01T08:00:00+00:00"}}));

  // The extra 250 ms show that a fraction is written when there is one: 08:05:00.250, against
  // plain 08:00:00 for the first write.
  clock_.advance(minutes(5) + milliseconds(250));
  VaultFile rekeyed = sample_envelope();
  rekeyed.kdf_params = {131072, 4, 2};
  rekeyed.salt = "bmV3c2FsdG5ld3NhbHQ=";
  // The envelope plays no part in the file name, so new key parameters and a new salt update row 1
  // of the same database.
  EXPECT_EQ(open("/v/vault.enc", rekeyed), db);
  EXPECT_EQ(query(db, meta),
            (std::vector<Row>{{"1", "tessaryn-vault", "2", "argon2id",
                               R"({"memory_cost_kib":131072,"time_cost":4,"parallelism":2})", "xchacha20poly1305",
                               "bmV3c2FsdG5ld3NhbHQ=", "2024-05-01T08:00:00+00:00",
                               "2024-05-01T08:05:00.250+00:00"}}));
  EXPECT_EQ(query(db, "SELECT value, updated_at FROM schema_meta"),
            (std::vector<Row>{{"2", "2024-05-01T08:05:00.250+00:00"}}));

  // Nothing of the vault's ciphertext is stored anywhere in the file.
  const std::string bytes = tessaryn::testing::read_file_text(db);
  EXPECT_EQ(bytes.find("secret ciphertext"), std::string::npos);
}

TEST_F(WorkDbTest, RefreshSkipsMemoryOnlySessionsAndReportsFailures) {
  VaultSession session;
  session.file = sample_envelope();
  session.remote_ephemeral = true;
  // The skip comes before any folder is made, so even the workdb folder must be absent afterwards.
  ASSERT_TRUE(refresh_work_database(data_, session, "/v/vault.enc", clock_));
  EXPECT_FALSE(fs::exists(data_ / "workdb"));

  session.remote_ephemeral = false;
  ASSERT_TRUE(refresh_work_database(data_, session, "/v/vault.enc", clock_));
  EXPECT_TRUE(fs::exists(work_database_path(data_, "/v/vault.enc")));

  const fs::path other = root_ / "other";
  fs::create_directories(other);
  // A regular file in the place of the workdb folder makes folder creation fail before SQLite is
  // involved.
  tessaryn::testing::write_file_text(other / "workdb", "a file");
  auto blocked = refresh_work_database(other, session, "/v/vault.enc", clock_);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(), kWorkDbDirCreateFailed);

  // A folder where the database file should be cannot be opened.
  fs::create_directories(work_database_path(other / "x", "/v/vault.enc"));
  // The folders above the database exist here, so the call gets past folder creation and fails in
  // the SQLite open, with a different error text.
  auto unopened = open_work_database(other / "x", "/v/vault.enc", sample_envelope(), clock_);
  ASSERT_FALSE(unopened);
  EXPECT_EQ(unopened.error(), kWorkDbOpenFailed);
}

// Runs statements on the database through a connection of its own.
void execute(const fs::path& db_path, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  // Waits up to five seconds for a lock held by another connection instead of failing at once.
  sqlite3_busy_timeout(db, 5000);
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);
}

// The two rows of a write go in one transaction: when the second cannot be written, the first is
// not changed either, and the write after that starts afresh.
TEST_F(WorkDbTest, BothRowsOrNeither) {
  const fs::path db = open("/v/vault.enc");
  // Row 1 already exists, so the next upsert takes its update branch and fires this trigger. ABORT
  // undoes that one statement but leaves the transaction open with the schema_meta change in it,
  // so the old time survives only if the writer rolls back.
  execute(db, "CREATE TRIGGER refuse BEFORE UPDATE ON vault_meta BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  clock_.advance(minutes(1));
  // The refusal is met twice: first on the kept connection, which is dropped, then on a newly
  // opened one, whose failure is reported.
  auto refused = open_work_database(data_, "/v/vault.enc", sample_envelope(), clock_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kWorkDbMetadataFailed);
  using Row = std::vector<std::string>;
  EXPECT_EQ(query(db, "SELECT updated_at FROM schema_meta"), (std::vector<Row>{{"2024-05-01T08:00:00+00:00"}}));
  EXPECT_EQ(query(db, "SELECT updated_at FROM vault_meta"), (std::vector<Row>{{"2024-05-01T08:00:00+00:00"}}));

  execute(db, "DROP TRIGGER refuse;");
  EXPECT_EQ(open("/v/vault.enc"), db);
  // The clock has not moved since the refused write, so 08:01 proves that this later call did
  // write.
  EXPECT_EQ(query(db, "SELECT updated_at FROM vault_meta"), (std::vector<Row>{{"2024-05-01T08:01:00+00:00"}}));
}

// The connection stays open between writes, yet a database removed or replaced meanwhile is
// written where its path now points, not into the file that went away.
TEST_F(WorkDbTest, ARemovedOrReplacedDatabaseIsWrittenAtItsPath) {
  using Row = std::vector<std::string>;
  const fs::path db = open("/v/vault.enc");
  const std::string rows = "SELECT created_at, updated_at FROM vault_meta";
  // The side files go too, so that no old log lies beside the new database. Removing one that does
  // not exist is not an error.
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(db.string() + suffix);
  clock_.advance(minutes(1));
  EXPECT_EQ(open("/v/vault.enc"), db);
  // A created_at of 08:01 shows a new row in a new file; an update of the old row would have kept
  // 08:00.
  EXPECT_EQ(query(db, rows), (std::vector<Row>{{"2024-05-01T08:01:00+00:00", "2024-05-01T08:01:00+00:00"}}));

  // Another database put in its place (a restored copy of the data folder, say).
  const fs::path elsewhere = root_ / "elsewhere";
  clock_.advance(minutes(1));
  ASSERT_TRUE(open_work_database(elsewhere, "/v/vault.enc", sample_envelope(), clock_));
  close_kept_work_database();  // its rows now in its main file
  // Makes the first database the kept one again, so that the file replaced next is the one the
  // connection has open.
  EXPECT_EQ(open("/v/vault.enc"), db);
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(db.string() + suffix);
  // Only the main file is copied, which is why its log had to be folded in beforehand. The kept
  // connection still holds the removed file, so the copy has another inode and the writer notices
  // the change.
  fs::copy_file(work_database_path(elsewhere, "/v/vault.enc"), db);
  clock_.advance(minutes(1));
  EXPECT_EQ(open("/v/vault.enc"), db);
  // The 08:02 creation time comes from the copied database, whereas the one it replaced was
  // created at 08:01. The 08:03 update shows that the last write reached the copy.
  EXPECT_EQ(query(db, rows), (std::vector<Row>{{"2024-05-01T08:02:00+00:00", "2024-05-01T08:03:00+00:00"}}));
}

// Commands and background work write databases from several threads at once.
TEST_F(WorkDbTest, ThreadsWritingDatabasesAtOnce) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Four threads share two vaults, so threads compete for one database and also make the
      // single kept connection switch between paths.
      const std::string vault = "/v/" + std::to_string(t % 2) + ".enc";
      for (int i = 0; i < 25; ++i)
        if (!open_work_database(data_, vault, sample_envelope(), clock_)) ++failures;
    });
  }
  // Joined before the count is read, and before the locals that the threads hold by reference go
  // away.
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // Each vault gets 2 × 25 = 50 writes, yet one row remains because every write upserts id 1.
  for (const char* vault : {"/v/0.enc", "/v/1.enc"})
    EXPECT_EQ(query(work_database_path(data_, vault), "SELECT count(*) FROM vault_meta"),
              (std::vector<std::vector<std::string>>{{"1"}}));
}

}  // namespace
}  // namespace tessaryn::vault
