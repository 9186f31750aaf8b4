/*
 * Exercises the SQLite store through the public Store and Transaction calls and then looks behind
 * them, opening the same database file with plain SQLite handles to read schema versions, row
 * counts, page sizes and query plans. Upgrade tests build a file with the released migrations up
 * to an older version, fill it by raw SQL, close it, and let the store migrate it on opening. The
 * other tests cover locking between readers and a writer, the sharing and release of stored bytes,
 * backup and restore, and temporary files. The helpers that read a file open their own read-only
 * connection, so they see committed work only, and they can run while a store is open on it.
 */
#include "server/store/sqlite/sqlite_store.hpp"

#include <sqlite3.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <latch>
#include <tuple>
#include <thread>

#include <gtest/gtest.h>

#include "server/store/store_testing.hpp"

namespace tessaryn::server {
namespace {

namespace fs = std::filesystem;

// Packs two facts into one number, the highest version times 100 plus the count of rows, so one
// comparison catches a migration recorded twice or skipped. Versions 1 to 4 recorded once each
// give 404; a repeated row would give 405. The result stays -1 when the table cannot be read, and
// an empty table gives 0, since SQLite turns the NULL maximum into 0.
int schema_version_of(const fs::path& file) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* s = nullptr;
  int version = -1;
  if (sqlite3_prepare_v2(db, "SELECT max(version), count(*) FROM schema_version", -1, &s, nullptr) == SQLITE_OK &&
      sqlite3_step(s) == SQLITE_ROW)
    version = sqlite3_column_int(s, 0) * 100 + sqlite3_column_int(s, 1);
  sqlite3_finalize(s);
  sqlite3_close(db);
  return version;
}

// Runs a whole script of statements separated by semicolons; SQLite stops at the first that fails.
// The check is an EXPECT, so a failure marks the test but the caller carries on. The message is
// null on success, which sqlite3_free accepts.
void exec_all(sqlite3* db, const char* sql) {
  char* message = nullptr;
  const int rc = sqlite3_exec(db, sql, nullptr, nullptr, &message);
  EXPECT_EQ(rc, SQLITE_OK) << (message ? message : "");
  sqlite3_free(message);
}

// A new file of schema `version`, made by the released migrations up to it, as a server of that
// release left it; the caller closes it.
sqlite3* old_server_file(const fs::path& file, int version) {
  sqlite3* db = nullptr;
  if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) return nullptr;
  // The version table has to exist before the loop, which records each migration in it.
  exec_all(db, "PRAGMA journal_mode = WAL; CREATE TABLE schema_version (version INTEGER NOT NULL)");
  // Migrations run in ascending order because each starts from the schema the one before it left.
  // Version 3 therefore leaves rows 1, 2 and 3, and the store has only the fourth migration to run
  // when it opens the file.
  for (int v = 1; v <= version; ++v) {
    exec_all(db, sqlite_migration(v));
    exec_all(db, ("INSERT INTO schema_version (version) VALUES (" + std::to_string(v) + ")").c_str());
  }
  return db;
}

// Gives the first column of the first row as a 64-bit number. A statement that cannot be prepared
// or yields no row gives -1, which keeps a mistyped query apart from a true count of 0.
std::int64_t count_of(const fs::path& file, const char* sql) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* s = nullptr;
  std::int64_t n = -1;
  if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW)
    n = sqlite3_column_int64(s, 0);
  sqlite3_finalize(s);
  sqlite3_close(db);
  return n;
}

TEST(SqliteStore, MigratesAnEmptyFileOnceAndReopensItAsItIs) {
  TempFolder folder;
  const fs::path file = folder.path / "server.db";
  const std::string url = "sqlite://" + file.string();
  // The returned store is not kept, so it is destroyed at the end of this statement and the file
  // is closed before its versions are read.
  must_open(url);
  EXPECT_EQ(schema_version_of(file), kSqliteSchemaVersion * 100 + kSqliteSchemaVersion);
  must_open(url);
  // A second run of any migration would add a row and raise the count above the highest version.
  EXPECT_EQ(schema_version_of(file), kSqliteSchemaVersion * 100 + kSqliteSchemaVersion);
  // The file stays in write-ahead-log mode for every later connection.
  sqlite3* db = nullptr;
  sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* s = nullptr;
  // Write-ahead-log mode is recorded in the database file itself, so a fresh connection that sets
  // nothing reports it too.
  ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &s, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)), "wal");
  sqlite3_finalize(s);
  sqlite3_close(db);
}

TEST(SqliteStore, AFileOfTheFirstSchemaIsBroughtUpToDateWithItsRowsKept) {
  TempFolder folder;
  const fs::path file = folder.path / "server.db";
  const std::string url = "sqlite://" + file.string();
  // The file as a server of the first release left it.
  sqlite3* db = old_server_file(file, 1);
  ASSERT_NE(db, nullptr);
  exec_all(db, "INSERT INTO accounts (account_id, created_at) VALUES ('acct', 'now'); "
               "INSERT INTO vaults (account_id, vault_id, created_at) VALUES ('acct', 'v', 'now')");
  sqlite3_close(db);
  auto store = must_open(url);
  EXPECT_EQ(schema_version_of(file), kSqliteSchemaVersion * 100 + kSqliteSchemaVersion);
  // Reads a row from before the upgrade and then writes beside it, so the migrated tables are
  // tried in both directions.
  write(*store, [](Transaction& tx) -> Status {
    EXPECT_TRUE(*tx.account_exists("acct"));
    return tx.put_remote_vault({"acct", "v", {1}, 1, "t"});
  });
}

TEST(SqliteStore, ReadersAnswerWhileAWriterHoldsTheLock) {
  TempFolder folder;
  auto store = must_open("sqlite://" + (folder.path / "server.db").string());
  write(*store, [](Transaction& tx) { return tx.ensure_vault("acct", "v", "then"); });
  // The writer keeps its lock until every reader has answered; a reader that queued behind it
  // would wait out the busy timeout and fail.
  std::latch holding(1), readers_done(1);
  std::thread writer([&] {
    write(*store, [&](Transaction& tx) -> Status {
      if (auto st = tx.ensure_vault("acct", "w", "now"); !st) return st;
      // Counted down after the first write inside the transaction, not before it, so the main
      // thread goes on only once the writer has uncommitted work.
      holding.count_down();
      readers_done.wait();
      return ok();
    });
  });
  holding.wait();
  std::vector<std::thread> readers;
  std::atomic<int> answered{0};
  for (int i = 0; i < 4; ++i)
    readers.emplace_back([&] {
      for (int round = 0; round < 5; ++round) {
        // Read mode is what lets these transactions run beside the open writer. Each must find the
        // committed vault "v" and get a successful but empty answer for "w".
        auto st = store->in_transaction(Store::Mode::read, [&](Transaction& tx) -> Status {
          auto vault = tx.vault("acct", "v");
          if (!vault) return fail(vault.error());
          EXPECT_TRUE(vault->has_value());
          auto unseen = tx.vault("acct", "w");
          EXPECT_TRUE(unseen && !unseen->has_value()) << "the writer's work is not seen before its commit";
          return ok();
        });
        if (st) ++answered;
      }
    });
  // The readers are joined before the writer is let go. The other way round, the writer could
  // commit early, "w" could become visible, and the reads would no longer prove anything about a
  // held lock.
  for (auto& t : readers) t.join();
  readers_done.count_down();
  writer.join();
  // Four readers of five rounds each make 20; a read that failed or timed out would leave the
  // number lower.
  EXPECT_EQ(answered.load(), 20);
}

TEST(SqliteStore, AReadTransactionThatWritesIsRefusedAndLeavesNothing) {
  TempFolder folder;
  auto store = must_open("sqlite://" + (folder.path / "server.db").string());
  auto st = store->in_transaction(Store::Mode::read, [](Transaction& tx) { return tx.ensure_vault("acct", "v", "now"); });
  EXPECT_FALSE(st);
  // A second transaction looks for the account because ensure_vault creates the account row along
  // with the vault; finding none shows that the refused transaction left no part of its work.
  write(*store, [](Transaction& tx) -> Status {
    EXPECT_FALSE(*tx.account_exists("acct"));
    return ok();
  });
}

TEST(SqliteStore, RefusesAddressesItDoesNotKnow) {
  // Among the refused forms are a path that is not absolute, a scheme the store does not offer, a
  // scheme without its slashes, and a bare scheme name.
  for (const char* url : {"sqlite://relative.db", "mysql://x", "", "sqlite:memory", "postgresql"}) EXPECT_FALSE(open_store(url)) << url;
}

TEST(SqliteStore, LimitsAndAcceptedStepsOutliveTheProcessOfTheStore) {
  TempFolder folder;
  const std::string url = "sqlite://" + (folder.path / "server.db").string();
  {
    // The inner scope destroys this store, so what the second one finds can only have come from
    // the file.
    auto store = must_open(url);
    write(*store, [](Transaction& tx) -> Status {
      if (auto st = tx.set_rate_window("account:a", {1000, 4}); !st) return st;
      // The call answers with a bool, which map drops because the transaction body has to return a
      // plain Status.
      return tx.accept_code_step("a", "bootstrap", 42, 0).map([](bool) {});
    });
  }
  auto store = must_open(url);
  write(*store, [](Transaction& tx) -> Status {
    auto window = tx.rate_window("account:a");
    EXPECT_TRUE(window && *window);
    EXPECT_EQ((*window)->failures, 4u);
    // Step 42 was taken for the same account and purpose by the earlier store, so offering it
    // again yields false. That is a successful call with a negative answer, not an error, hence
    // the dereference.
    EXPECT_FALSE(*tx.accept_code_step("a", "bootstrap", 42, 0));
    return ok();
  });
}

TEST(SqliteStore, AFileOfTheSecondSchemaKeepsEveryFileAndBackupByteForByteAndEachEnvelopeOnce) {
  TempFolder folder;
  const fs::path file = folder.path / "server.db";
  // Bytes of every kind (zeros, 0xff, past a page), each file and backup a row holding its own copy.
  std::string big(200'000, '\0');
  // 131 is odd, so it shares no factor with 256 and any 256 neighbouring positions hold every byte
  // value once: 0, 131, 6, 137 and so on.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131) % 256);
  // The length is given because the text begins with a zero byte; without it the string would end
  // there and be empty. The seven bytes are three escapes and the four letters of "tail".
  const std::string small("\x00\xff\x01tail", 7);
  sqlite3* db = old_server_file(file, 2);
  ASSERT_NE(db, nullptr);
  exec_all(db, "INSERT INTO accounts (account_id, created_at) VALUES ('a', 't'), ('b', 't');"
               "INSERT INTO vaults (account_id, vault_id, created_at) VALUES ('a', 'v', 't'), ('a', 'w', 't'), "
               "('b', 'v', 't')");
  sqlite3_stmt* file_row = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db,
                               "INSERT INTO vault_files (account_id, vault_id, slot, bytes, sha256_hash, version_tag, "
                               "updated_at, generation) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
                               -1, &file_row, nullptr),
            SQLITE_OK);
  // Rows point at their bytes, so several can name the same 200,000-byte string without copying
  // it.
  struct Row {
    const char *account, *vault, *slot;
    const std::string* bytes;
    const char *hash, *tag;
    int generation;
  };
  const std::string big_changed = big + "!";
  for (const Row& r : {Row{"a", "v", "current", &big, "hb", "t2", 2}, Row{"a", "v", "previous", &small, "hs", "t1", 1},
                       Row{"a", "w", "current", &big_changed, "hc", "t9", 9},
                       Row{"b", "v", "current", &big, "hb", "tb", 5}}) {
    sqlite3_bind_text(file_row, 1, r.account, -1, SQLITE_STATIC);
    sqlite3_bind_text(file_row, 2, r.vault, -1, SQLITE_STATIC);
    sqlite3_bind_text(file_row, 3, r.slot, -1, SQLITE_STATIC);
    // SQLITE_STATIC tells SQLite not to copy, so the buffers must stay alive and unchanged until
    // the step is done; the strings are declared outside the loop and outlive it. The size is
    // passed because the bytes contain zeros.
    sqlite3_bind_blob(file_row, 4, r.bytes->data(), static_cast<int>(r.bytes->size()), SQLITE_STATIC);
    sqlite3_bind_text(file_row, 5, r.hash, -1, SQLITE_STATIC);
    sqlite3_bind_text(file_row, 6, r.tag, -1, SQLITE_STATIC);
    sqlite3_bind_text(file_row, 7, "u", -1, SQLITE_STATIC);
    sqlite3_bind_int(file_row, 8, r.generation);
    ASSERT_EQ(sqlite3_step(file_row), SQLITE_DONE) << sqlite3_errmsg(db);
    sqlite3_reset(file_row);
  }
  // Both prepared statements are finalized before the handle is closed, since sqlite3_close
  // refuses while a statement is still open.
  sqlite3_finalize(file_row);
  sqlite3_stmt* backup_row = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db,
                               "INSERT INTO backups (account_id, vault_id, backup_id, bytes, sha256_hash, version_tag, "
                               "updated_at, generation, created_at, schema_rollout_waiting) VALUES ('a', 'v', ?1, ?2, "
                               "?3, 'bt', 'bu', ?4, 'bc', ?5)",
                               -1, &backup_row, nullptr),
            SQLITE_OK);
  // b0 is pruned before the upgrade, so the numbering stood past the rows that are left.
  for (const auto& [id, bytes, hash, generation] :
       {std::tuple{"b0", &small, "hs", 0}, {"b1", &small, "hs", 1}, {"b2", &big, "hb", 2}, {"b3", &big, "hx", 3}}) {
    sqlite3_bind_text(backup_row, 1, id, -1, SQLITE_STATIC);
    sqlite3_bind_blob(backup_row, 2, bytes->data(), static_cast<int>(bytes->size()), SQLITE_STATIC);
    sqlite3_bind_text(backup_row, 3, hash, -1, SQLITE_STATIC);
    sqlite3_bind_int(backup_row, 4, generation);
    // Odd generations are marked as waiting, so b1 and b3 carry the flag and b2 does not; the
    // check after the upgrade uses the same rule.
    sqlite3_bind_int(backup_row, 5, generation % 2);
    ASSERT_EQ(sqlite3_step(backup_row), SQLITE_DONE) << sqlite3_errmsg(db);
    sqlite3_reset(backup_row);
  }
  sqlite3_finalize(backup_row);
  exec_all(db, "DELETE FROM backups WHERE backup_id = 'b0'");
  sqlite3_close(db);

  auto store = must_open("sqlite://" + file.string());
  ASSERT_TRUE(store);
  EXPECT_EQ(schema_version_of(file), kSqliteSchemaVersion * 100 + kSqliteSchemaVersion);
  // big under "hb", small under "hs", big_changed, and big under the digest "hx" a caller claimed.
  EXPECT_EQ(count_of(file, "SELECT count(*) FROM contents"), 4);
  write(*store, [&](Transaction& tx) -> Status {
    auto v = tx.vault("a", "v");
    // EXPECT is used inside these bodies because GoogleTest's ASSERT macros return void and would
    // not compile in a lambda that returns a Status.
    EXPECT_TRUE(v && *v);
    EXPECT_EQ((*v)->current->bytes, big);
    EXPECT_EQ((*v)->current->sha256_hash, "hb");
    EXPECT_EQ((*v)->current->version_tag, "t2");
    EXPECT_EQ((*v)->current->updated_at, "u");
    EXPECT_EQ((*v)->current->generation, 2u);
    EXPECT_EQ((*v)->previous->bytes, small);
    EXPECT_EQ((*v)->previous->sha256_hash, "hs");
    EXPECT_EQ((*v)->previous->generation, 1u);
    EXPECT_EQ((*tx.vault("a", "w"))->current->bytes, big_changed);
    EXPECT_EQ((*tx.vault("b", "v"))->current->bytes, big);
    EXPECT_EQ((*tx.vault("b", "v"))->current->version_tag, "tb");
    auto backups = tx.backups("a", "v");
    EXPECT_TRUE(backups);
    EXPECT_EQ(backups->size(), 3u);
    const std::vector<std::tuple<std::string, const std::string*, std::string, std::uint64_t>> want{
        {"b1", &small, "hs", 1}, {"b2", &big, "hb", 2}, {"b3", &big, "hx", 3}};
    // Bounded by both sizes, so a short list fails the size check above instead of throwing from
    // at(). The order matters as well: backups come oldest first.
    for (std::size_t i = 0; i < want.size() && i < backups->size(); ++i) {
      const StoredBackup& b = backups->at(i);
      EXPECT_EQ(b.id, std::get<0>(want[i]));
      EXPECT_EQ(b.file.bytes, *std::get<1>(want[i]));
      EXPECT_EQ(b.file.sha256_hash, std::get<2>(want[i]));
      EXPECT_EQ(b.file.generation, std::get<3>(want[i]));
      EXPECT_EQ(b.file.version_tag, "bt");
      EXPECT_EQ(b.file.updated_at, "bu");
      EXPECT_EQ(b.created_at, "bc");
      EXPECT_EQ(b.schema_rollout_waiting, std::get<3>(want[i]) % 2 == 1);
    }
    // A new backup comes after them, numbered past the pruned one too.
    return tx.add_current_as_backup("a", "v", "b4", "c", false);
  });
  // Four backups were inserted before the upgrade, so b4 is the fifth. Numbering the three
  // survivors afresh would have given it 4.
  EXPECT_EQ(count_of(file, "SELECT seq FROM backups WHERE backup_id = 'b4'"), 5);
  EXPECT_EQ(count_of(file, "SELECT count(*) FROM contents"), 4) << "a backup of the current file adds no bytes";
}

// Each removal road frees the bytes no row names any more, and only those.
TEST(SqliteStore, TheBytesGoWithTheLastRowThatNamesThem) {
  TempFolder folder;
  const fs::path file = folder.path / "server.db";
  auto store = must_open("sqlite://" + file.string());
  const auto contents = [&] { return count_of(file, "SELECT count(*) FROM contents"); };
  // Puts a file in a transaction of its own. The digest is made from the bytes, so equal text
  // shares its content across accounts, and the generation also names the backup: generation 2
  // becomes "b2".
  const auto put = [&](const char* account, const std::string& bytes, std::uint64_t generation, bool backup) {
    write(*store, [&](Transaction& tx) -> Status {
      if (auto st = tx.ensure_vault(account, "v", "now"); !st) return st;
      if (auto st = tx.put_file(account, "v", {bytes, "h" + bytes, "t", "u", generation}); !st) return st;
      if (!backup) return ok();
      return tx.add_current_as_backup(account, "v", "b" + std::to_string(generation), "c", false);
    });
  };
  put("a", "one", 1, true);
  put("a", "two", 2, true);
  put("a", "three", 3, true);  // "one" leaves the vault's files but stays a backup
  EXPECT_EQ(contents(), 3);
  put("a", "four", 4, false);  // "two" is only a backup now
  put("a", "five", 5, false);  // "three" is only a backup now; "four" is the previous file
  // Held now are one, two and three as backups, four as the previous file and five as the current
  // one.
  EXPECT_EQ(contents(), 5);
  put("a", "six", 6, false);  // "four" was named by nothing else
  // The number is unchanged because six came in as four went out; five is now the previous file.
  EXPECT_EQ(contents(), 5);
  // The 2 is how many backups of this vault stay: b2 and b3 are kept and b1 goes.
  write(*store, [](Transaction& tx) -> Status { return tx.drop_old_backups("a", "v", 2).map([](auto) {}); });
  EXPECT_EQ(contents(), 4) << "one, the oldest backup";
  put("b", "two", 1, true);  // the same bytes and digest in another account: kept once
  EXPECT_EQ(contents(), 4);
  // Keeps no backup in any account and returns how many rows it removed. Three loses its last row
  // here, while two stays as the current file of b.
  EXPECT_EQ(*store->prune_backups(0), 3u);  // a's two and three, b's two
  EXPECT_EQ(contents(), 3) << "five and six of a, two of b";
  ASSERT_TRUE(store->delete_account("a"));
  EXPECT_EQ(contents(), 1);
  write(*store, [](Transaction& tx) -> Status {
    EXPECT_EQ((*tx.vault("b", "v"))->current->bytes, "two");
    return ok();
  });
  ASSERT_TRUE(store->delete_account("b"));
  EXPECT_EQ(contents(), 0);
  // The copy a backup_to makes keeps the rule.
  put("c", "x", 1, true);
  const std::string copy = (folder.path / "copy.db").string();
  ASSERT_TRUE(store->backup_to(copy));
  EXPECT_EQ(count_of(copy, "SELECT count(*) FROM contents"), 1);
  // The store is closed before its file is overwritten and opened again afterwards, so the checks
  // below run on a new connection to the restored data.
  store.reset();
  ASSERT_TRUE(restore_store("sqlite://" + file.string(), copy));
  store = must_open("sqlite://" + file.string());
  // Removes only the backup row of x, which is still the current file. Putting y makes x the
  // previous file, and putting z pushes it out, which leaves y and z.
  EXPECT_EQ(*store->prune_backups(0), 1u);
  put("c", "y", 2, false);
  put("c", "z", 3, false);
  EXPECT_EQ(contents(), 2) << "x went with its last row in the restored store";
}

// A server of the third schema's file: every row it held is there afterwards, the key check
// starts empty, and the challenges it issued are still taken and dropped by their expiry.
TEST(SqliteStore, AFileOfTheThirdSchemaGainsTheKeyCheckAndTheExpiryIndexWithItsRowsKept) {
  TempFolder folder;
  const fs::path file = folder.path / "server.db";
  sqlite3* db = old_server_file(file, 3);
  ASSERT_NE(db, nullptr);
  // The file row names content 1, the id the first row of the empty contents table receives. The
  // two challenges expire at 10 and 1000, so a cutoff between them takes "gone" and spares "kept".
  exec_all(db, "INSERT INTO accounts (account_id, created_at, totp_secret_sealed) VALUES ('a', 't', x'00ff');"
               "INSERT INTO vaults (account_id, vault_id, created_at) VALUES ('a', 'v', 't');"
               "INSERT INTO contents (sha256_hash, bytes) VALUES ('h', x'000102');"
               "INSERT INTO vault_files (account_id, vault_id, slot, content_id, version_tag, updated_at, generation) "
               "VALUES ('a', 'v', 'current', 1, 'tag', 'u', 3);"
               "INSERT INTO challenges (challenge_id, account_id, vault_id, device_id, bytes, expires_ms) VALUES "
               "('gone', 'a', 'v', 'd', x'01', 10), ('kept', 'a', 'v', 'd', x'02', 1000);"
               "INSERT INTO audit (at_ms, event, outcome, account_id, vault_id, device_id, client_address, detail) "
               "VALUES (1, 'approve', 'ok', 'a', 'v', 'd', '127.0.0.1', '')");
  sqlite3_close(db);
  auto store = must_open("sqlite://" + file.string());
  ASSERT_TRUE(store);
  // Written out as 4 * 100 + 4 and not taken from the constant, so a further migration means
  // changing this line too.
  EXPECT_EQ(schema_version_of(file), 404);
  EXPECT_EQ(count_of(file, "SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name = 'challenges_expires'"), 1);
  expect_schema_3_rows_kept(*store);
}

// What SQLite plans for the statement drop_expired_challenges runs: a search of the expiry index,
// not a scan of every challenge.
TEST(SqliteStore, DroppingExpiredChallengesSearchesTheExpiryIndex) {
  TempFolder folder;
  const fs::path file = folder.path / "server.db";
  ASSERT_TRUE(must_open("sqlite://" + file.string()));
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* s = nullptr;
  // EXPLAIN QUERY PLAN only describes the statement, so a DELETE can be examined on a read-only
  // connection with its parameter unbound. The SQL is repeated here by hand: when the store's
  // statement changes, this text must follow, or the test keeps judging the old one.
  ASSERT_EQ(sqlite3_prepare_v2(db, "EXPLAIN QUERY PLAN DELETE FROM challenges WHERE expires_ms < ?1", -1, &s, nullptr),
            SQLITE_OK);
  // Column 3 of a plan row is its readable description; the rows are joined so that a failure
  // prints the whole plan.
  std::string plan;
  while (sqlite3_step(s) == SQLITE_ROW) plan += reinterpret_cast<const char*>(sqlite3_column_text(s, 3)) + std::string("\n");
  sqlite3_finalize(s);
  sqlite3_close(db);
  EXPECT_NE(plan.find("USING INDEX challenges_expires"), std::string::npos) << plan;
  EXPECT_EQ(plan.find("SCAN"), std::string::npos) << plan;
}

// Asks the file for its page size, with -1 when it cannot be read.
int page_size_of(const fs::path& file) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* s = nullptr;
  int size = -1;
  if (sqlite3_prepare_v2(db, "PRAGMA page_size", -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW)
    size = sqlite3_column_int(s, 0);
  sqlite3_finalize(s);
  sqlite3_close(db);
  return size;
}

TEST(SqliteStore, ACopyOfSmallerPagesRestoresOverAStoreOfLargeOnes) {
  TempFolder folder;
  const fs::path file = folder.path / "server.db";
  const std::string url = "sqlite://" + file.string();
  const std::string copy = (folder.path / "copy.db").string();
  {
    auto store = must_open(url);
    write(*store, [](Transaction& tx) { return tx.ensure_vault("kept", "v", "now"); });
    ASSERT_TRUE(store->backup_to(copy));
  }
  EXPECT_EQ(page_size_of(file), 65536);
  // The copy as an older server with 4 KiB pages would have made it.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(copy.c_str(), &db), SQLITE_OK);
  // The order counts: SQLite cannot change the page size of a database in write-ahead-log mode, so
  // that mode is left first, and the new size takes effect only when VACUUM rebuilds the file.
  ASSERT_EQ(sqlite3_exec(db, "PRAGMA journal_mode = DELETE; PRAGMA page_size = 4096; VACUUM", nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  // Without this check a VACUUM that left the size alone would let the test pass without ever
  // mixing two page sizes.
  ASSERT_EQ(page_size_of(copy), 4096);
  // SQLite's backup interface refuses a target in write-ahead-log mode whose page size differs
  // from the source's, which makes this a harder case than a restore between equal sizes.
  auto restored = restore_store(url, copy);
  ASSERT_TRUE(restored) << restored.error();
  auto store = must_open(url);
  auto accounts = store->list_accounts();
  ASSERT_TRUE(accounts);
  ASSERT_EQ(accounts->size(), 1u);
  EXPECT_EQ(accounts->at(0).account_id, "kept");
}

TEST(SqliteStore, ABackupIsAConsistentCopyThatRestoresOverTheStore) {
  TempFolder folder;
  const std::string url = "sqlite://" + (folder.path / "server.db").string();
  const std::string copy = (folder.path / "copy.db").string();
  {
    auto store = must_open(url);
    write(*store, [](Transaction& tx) { return tx.ensure_vault("kept", "v", "now"); });
    ASSERT_TRUE(store->backup_to(copy));
    EXPECT_FALSE(store->backup_to(copy)) << "an existing file is never overwritten";
    // Added after the copy was made, so the restore has to make it disappear; one account is left,
    // not two.
    write(*store, [](Transaction& tx) { return tx.ensure_vault("later", "v", "now"); });
  }
  ASSERT_TRUE(restore_store(url, copy));
  auto store = must_open(url);
  auto accounts = store->list_accounts();
  ASSERT_EQ(accounts->size(), 1u);
  EXPECT_EQ(accounts->at(0).account_id, "kept");
  EXPECT_FALSE(restore_store(url, (folder.path / "missing.db").string()));
}

// The files SQLite opens for statement and temporary journals, counted by a VFS of the test's
// that passes every call on to the default one; registered as the default while it lives.
class TemporaryFileCount {
 public:
  TemporaryFileCount() {
    base_ = sqlite3_vfs_find(nullptr);
    // Copying the whole structure keeps the default's file size, limits and other functions; only
    // the name, the data pointer and xOpen are replaced.
    vfs_ = *base_;
    vfs_.zName = "temporary-file-count";
    vfs_.pAppData = this;
    // SQLite takes a plain function pointer, so the lambda can capture nothing and finds its
    // object through pAppData.
    vfs_.xOpen = [](sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags, int* out) {
      auto* self = static_cast<TemporaryFileCount*>(vfs->pAppData);
      // Only kinds of temporary file are counted; the database, its main journal and its
      // write-ahead log pass uncounted. Journals that SQLite holds in memory do not come through
      // here at all.
      if (flags & (SQLITE_OPEN_SUBJOURNAL | SQLITE_OPEN_TEMP_JOURNAL | SQLITE_OPEN_TEMP_DB | SQLITE_OPEN_TRANSIENT_DB))
        ++self->opened;
      // The default VFS is passed in place of the copy, because the copy's pAppData points to this
      // object and not to what the default put there.
      return self->base_->xOpen(self->base_, name, file, flags, out);
    };
    // The 1 makes it the default. A connection picks its VFS when it opens, so only those opened
    // after this point are counted.
    sqlite3_vfs_register(&vfs_, 1);
  }
  ~TemporaryFileCount() {
    // Unregistering the default leaves SQLite to choose another, so the former one is named
    // explicitly. Connections opened through this VFS must be closed by then, since they still
    // point at it.
    sqlite3_vfs_unregister(&vfs_);
    sqlite3_vfs_register(base_, 1);
  }
  // A copy would carry a pAppData pointing at the first object, and SQLite keeps the address of
  // vfs_ while it is registered.
  TemporaryFileCount(const TemporaryFileCount&) = delete;
  TemporaryFileCount& operator=(const TemporaryFileCount&) = delete;
  std::atomic<int> opened{0};

 private:
  sqlite3_vfs* base_ = nullptr;
  sqlite3_vfs vfs_{};
};

TEST(SqliteStore, AnUploadOfAMegabyteFileWritesNoTemporaryFile) {
  TempFolder folder;
  // Declared before the store, so it is in place when the store opens and is destroyed only after
  // the store has closed.
  TemporaryFileCount temporary;
  auto store = must_open("sqlite://" + (folder.path / "server.db").string());
  // As a backup upload writes: the current file replaced (the previous one's row deleted, which
  // fires the release trigger) and taken as a backup (an INSERT … SELECT); several times, so the
  // statements change pages that earlier uploads filled.
  for (int i = 0; i < 4; ++i) {
    // Each round fills its megabyte with another letter and claims another digest, so no upload
    // can reuse stored bytes. From the third round on there is a previous file to drop.
    const std::string bytes(1024 * 1024, static_cast<char>('a' + i));
    write(*store, [&](Transaction& tx) -> Status {
      if (auto st = tx.ensure_vault("account", "vault", "now"); !st) return st;
      if (auto st = tx.add_operation_id("account", "vault", "op-" + std::to_string(i)); !st) return st;
      if (auto st = tx.put_file("account", "vault", StoredFile{bytes, std::string(64, 'a' + i), "tag", "now",
                                                               static_cast<std::uint64_t>(i + 1)});
          !st)
        return st;
      return tx.add_current_as_backup("account", "vault", "backup-" + std::to_string(i), "now", false);
    });
  }
  // Checked before the backups are read, so the number covers opening the store and the four
  // uploads only.
  EXPECT_EQ(temporary.opened.load(), 0);
  std::vector<StoredBackup> backups;
  ASSERT_TRUE(store->in_transaction(Store::Mode::read, [&](Transaction& tx) -> Status {
    auto held = tx.backups("account", "vault");
    if (!held) return fail(held.error());
    backups = std::move(*held);
    return ok();
  }));
  ASSERT_EQ(backups.size(), 4u);
  // The newest backup comes last, and the fourth round wrote 'a' + 3, which is 'd'.
  EXPECT_EQ(backups.back().file.bytes, std::string(1024 * 1024, 'd'));
}

}  // namespace
}  // namespace tessaryn::server
