#include "server/store/sqlite/sqlite_store.hpp"

#include <sqlite3.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <latch>
#include <thread>

#include <gtest/gtest.h>

namespace tessaryn::server {
namespace {

namespace fs = std::filesystem;

// A folder of its own under the system's temporary folder, removed afterwards.
struct TempFolder {
  fs::path path;
  TempFolder() {
    std::string pattern = (fs::temp_directory_path() / "tessaryn-store-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~TempFolder() { fs::remove_all(path); }
};

std::unique_ptr<Store> must_open(std::string_view url) {
  auto store = open_store(url);
  EXPECT_TRUE(store) << (store ? "" : store.error());
  return store ? std::move(*store) : nullptr;
}

void write(Store& store, const std::function<Status(Transaction&)>& work) {
  auto st = store.in_transaction(Store::Mode::write, work);
  ASSERT_TRUE(st) << st.error();
}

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

// The conformance suite: what every store must do, whatever keeps it.
struct StoreFactory {
  std::string name;
  std::function<std::string(const TempFolder&)> url;
};

class StoreConformance : public ::testing::TestWithParam<StoreFactory> {
 protected:
  TempFolder folder;
  std::unique_ptr<Store> store = must_open(GetParam().url(folder));
};

TEST_P(StoreConformance, AnUploadKeepsThePreviousFileAndBackupsArePrunedOldestFirst) {
  write(*store, [](Transaction& tx) -> Status {
    if (auto st = tx.ensure_vault("acct", "v", "2024-01-01T00:00:00Z"); !st) return st;
    for (std::uint64_t g = 1; g <= 3; ++g) {
      StoredFile f{"bytes" + std::to_string(g), "h", "t", "u", g};
      if (auto st = tx.put_file("acct", "v", f); !st) return st;
      if (auto st = tx.add_backup("acct", "v", {"b" + std::to_string(g), f, "c", false}); !st) return st;
    }
    return ok();
  });
  write(*store, [](Transaction& tx) -> Status {
    auto vault = tx.vault("acct", "v");
    EXPECT_TRUE(vault && *vault);
    EXPECT_EQ((*vault)->current->generation, 3u);
    EXPECT_EQ((*vault)->previous->generation, 2u);
    EXPECT_EQ((*vault)->current->bytes, "bytes3");
    auto dropped = tx.drop_old_backups("acct", "v", 1);
    EXPECT_EQ(*dropped, 2u);
    auto left = tx.backups("acct", "v");
    EXPECT_EQ(left->size(), 1u);
    EXPECT_EQ(left->at(0).id, "b3");
    return ok();
  });
}

TEST_P(StoreConformance, ChallengesAreTakenOnceAndCodeStepsAcceptedOncePerKind) {
  write(*store, [](Transaction& tx) -> Status {
    if (auto st = tx.ensure_vault("acct", "v", "now"); !st) return st;
    if (auto st = tx.put_challenge("c1", {"acct", "v", "dev", {1, 2, 3}, 100}); !st) return st;
    auto first = tx.take_challenge("c1");
    EXPECT_TRUE(first && *first);
    EXPECT_EQ((*first)->bytes, (std::vector<std::uint8_t>{1, 2, 3}));
    auto second = tx.take_challenge("c1");
    EXPECT_TRUE(second && !*second);
    EXPECT_TRUE(*tx.accept_code_step("acct", "vault_get", 7, 0));
    EXPECT_FALSE(*tx.accept_code_step("acct", "vault_get", 7, 0));
    EXPECT_TRUE(*tx.accept_code_step("acct", "vault_post", 7, 0));
    // Forgotten steps are accepted again.
    EXPECT_TRUE(*tx.accept_code_step("acct", "vault_get", 7, 8));
    return ok();
  });
}

TEST_P(StoreConformance, RemoteVaultsAndRecoveryChatsGoWithTheirAccountWhileTheAuditStays) {
  write(*store, [](Transaction& tx) -> Status {
    if (auto st = tx.ensure_vault("acct", "v", "now"); !st) return st;
    if (auto st = tx.ensure_vault("other", "w", "now"); !st) return st;
    if (auto st = tx.put_remote_vault({"acct", "v", {9, 8, 7}, 1, "t1"}); !st) return st;
    if (auto st = tx.put_remote_vault({"acct", "v", {6}, 2, "t2"}); !st) return st;  // replaced, not added
    const std::vector<std::uint8_t> chat{4, 4};
    if (auto st = tx.set_sealed_recovery_chat("acct", "v", chat); !st) return st;
    for (const auto& [event, account] : {std::pair{"release", "acct"}, {"revoke", "other"}, {"release_refused", "acct"}})
      if (auto st = tx.add_audit({0, 5, event, "ok", account, "v", "dev", "127.0.0.1", ""}); !st) return st;
    auto vault = tx.remote_vault("acct");
    EXPECT_TRUE(vault && *vault);
    EXPECT_EQ((*vault)->sealed_share, std::vector<std::uint8_t>{6});
    EXPECT_EQ((*vault)->share_version, 2u);
    EXPECT_EQ(*tx.sealed_recovery_chat("acct", "v"), chat);
    EXPECT_TRUE(tx.sealed_recovery_chat("acct", "w")->empty());
    auto mine = tx.audit_entries("acct", 10);
    EXPECT_EQ(mine->size(), 2u);
    EXPECT_EQ(mine->front().event, "release_refused");  // newest first
    EXPECT_EQ(tx.audit_entries("", 2)->size(), 2u);
    return ok();
  });
  ASSERT_TRUE(store->delete_account("acct"));
  write(*store, [](Transaction& tx) -> Status {
    EXPECT_FALSE(*tx.remote_vault("acct"));
    EXPECT_TRUE(tx.sealed_recovery_chat("acct", "v")->empty());
    EXPECT_EQ(tx.audit_entries("acct", 10)->size(), 2u);
    // An empty chat unbinds.
    if (auto st = tx.set_sealed_recovery_chat("other", "w", std::vector<std::uint8_t>{1}); !st) return st;
    if (auto st = tx.set_sealed_recovery_chat("other", "w", {}); !st) return st;
    EXPECT_TRUE(tx.sealed_recovery_chat("other", "w")->empty());
    return ok();
  });
}

TEST_P(StoreConformance, AWorkThatFailsLeavesNothingBehind) {
  auto st = store->in_transaction(Store::Mode::write, [](Transaction& tx) -> Status {
    if (auto st = tx.ensure_vault("acct", "v", "now"); !st) return st;
    return fail("refused");
  });
  EXPECT_FALSE(st);
  write(*store, [](Transaction& tx) -> Status {
    EXPECT_FALSE(*tx.account_exists("acct"));
    return ok();
  });
}

TEST_P(StoreConformance, TheOperatorSeesRevokesDeletesAndPrunes) {
  write(*store, [](Transaction& tx) -> Status {
    StoredDevice d{"dev", "Laptop", "key", "Linux", "", "", "now", std::nullopt, false, ""};
    if (auto st = tx.put_device("acct", "v", d); !st) return st;
    StoredFile f{"x", "h", "t", "u", 1};
    for (const char* id : {"b1", "b2", "b3"})
      if (auto st = tx.add_backup("acct", "v", {id, f, "c", false}); !st) return st;
    return tx.add_token(std::vector<std::uint8_t>(32, 7), {"acct", "v", "dev", false});
  });
  auto accounts = store->list_accounts();
  ASSERT_TRUE(accounts);
  ASSERT_EQ(accounts->size(), 1u);
  EXPECT_EQ(accounts->at(0).vaults, 1u);
  EXPECT_EQ(accounts->at(0).devices, 1u);
  EXPECT_EQ(store->list_vaults("")->at(0).backups, 3u);
  EXPECT_EQ(*store->prune_backups(1), 2u);
  EXPECT_TRUE(store->revoke_device("acct", "dev"));
  EXPECT_FALSE(store->revoke_device("acct", "nobody"));
  EXPECT_TRUE(store->list_devices("acct")->at(0).revoked);
  EXPECT_TRUE(store->delete_account("acct"));
  EXPECT_TRUE(store->list_accounts()->empty());
  write(*store, [](Transaction& tx) -> Status {
    EXPECT_FALSE(*tx.token(std::vector<std::uint8_t>(32, 7)));
    return ok();
  });
}

INSTANTIATE_TEST_SUITE_P(Stores, StoreConformance,
                         ::testing::Values(StoreFactory{"memory", [](const TempFolder&) { return "sqlite::memory:"; }},
                                           StoreFactory{"file",
                                                        [](const TempFolder& f) {
                                                          return "sqlite://" + (f.path / "server.db").string();
                                                        }}),
                         [](const auto& info) { return info.param.name; });

TEST(SqliteStore, MigratesAnEmptyFileOnceAndReopensItAsItIs) {
  TempFolder folder;
  const fs::path file = folder.path / "server.db";
  const std::string url = "sqlite://" + file.string();
  must_open(url);
  EXPECT_EQ(schema_version_of(file), kSqliteSchemaVersion * 100 + kSqliteSchemaVersion);
  must_open(url);
  EXPECT_EQ(schema_version_of(file), kSqliteSchemaVersion * 100 + kSqliteSchemaVersion);
  // The file stays in write-ahead-log mode for every later connection.
  sqlite3* db = nullptr;
  sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* s = nullptr;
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
  {
    auto store = must_open(url);
    write(*store, [](Transaction& tx) { return tx.ensure_vault("acct", "v", "now"); });
  }
  // Back to the first schema, as a server of that release left it.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db,
                         "DROP TABLE remote_vaults; DROP TABLE recovery_chats; DROP TABLE audit; "
                         "DELETE FROM schema_version WHERE version > 1",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  auto store = must_open(url);
  EXPECT_EQ(schema_version_of(file), kSqliteSchemaVersion * 100 + kSqliteSchemaVersion);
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
  for (auto& t : readers) t.join();
  readers_done.count_down();
  writer.join();
  EXPECT_EQ(answered.load(), 20);
}

TEST(SqliteStore, AReadTransactionThatWritesIsRefusedAndLeavesNothing) {
  TempFolder folder;
  auto store = must_open("sqlite://" + (folder.path / "server.db").string());
  auto st = store->in_transaction(Store::Mode::read, [](Transaction& tx) { return tx.ensure_vault("acct", "v", "now"); });
  EXPECT_FALSE(st);
  write(*store, [](Transaction& tx) -> Status {
    EXPECT_FALSE(*tx.account_exists("acct"));
    return ok();
  });
}

TEST(SqliteStore, RefusesAddressesItDoesNotKnow) {
  for (const char* url : {"sqlite://relative.db", "postgres://x", "", "sqlite:memory"}) EXPECT_FALSE(open_store(url)) << url;
}

TEST(SqliteStore, LimitsAndAcceptedStepsOutliveTheProcessOfTheStore) {
  TempFolder folder;
  const std::string url = "sqlite://" + (folder.path / "server.db").string();
  {
    auto store = must_open(url);
    write(*store, [](Transaction& tx) -> Status {
      if (auto st = tx.set_rate_window("account:a", {1000, 4}); !st) return st;
      return tx.accept_code_step("a", "bootstrap", 42, 0).map([](bool) {});
    });
  }
  auto store = must_open(url);
  write(*store, [](Transaction& tx) -> Status {
    auto window = tx.rate_window("account:a");
    EXPECT_TRUE(window && *window);
    EXPECT_EQ((*window)->failures, 4u);
    EXPECT_FALSE(*tx.accept_code_step("a", "bootstrap", 42, 0));
    return ok();
  });
}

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
  ASSERT_EQ(sqlite3_exec(db, "PRAGMA journal_mode = DELETE; PRAGMA page_size = 4096; VACUUM", nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  ASSERT_EQ(page_size_of(copy), 4096);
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
    write(*store, [](Transaction& tx) { return tx.ensure_vault("later", "v", "now"); });
  }
  ASSERT_TRUE(restore_store(url, copy));
  auto store = must_open(url);
  auto accounts = store->list_accounts();
  ASSERT_EQ(accounts->size(), 1u);
  EXPECT_EQ(accounts->at(0).account_id, "kept");
  EXPECT_FALSE(restore_store(url, (folder.path / "missing.db").string()));
}

}  // namespace
}  // namespace tessaryn::server
