// The admin commands over a real SQLite store in a temporary data folder.
#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>

#include "fakes/test_tls.hpp"
#include "server/admin/admin.hpp"
#include "server/admin/data_folder.hpp"
#include "server/store/copy_store_test_support.hpp"
#include "server/store/store.hpp"
#include "support/postgres_database.hpp"

namespace tessaryn::server::admin {
namespace {

namespace fs = std::filesystem;

// Gives each test its own folder, and with it its own database, token file and folder lock, so
// tests do not see one another's rows. Tests use run() where a command should succeed and
// attempt() where it should parse but may be refused when carried out.
class AdminOverStore : public ::testing::Test {
 protected:
  AdminOverStore() : folder_(fakes::make_temp_folder("tessaryn-admin-store")) {
    env_.data_folder = folder_;
    env_.database_url = "sqlite://" + folder_ + "/server.db";
    env_.sync_token_file = folder_ + "/sync-token";
    // The real store functions are plugged in, so parsing, commands and SQL are tested together.
    env_.open_store = [](std::string_view url) { return open_store(url); };
    env_.restore_store = [](std::string_view url, const std::string& file) { return restore_store(url, file); };
  }
  // Stores and locks held by a test are local to its body and closed before this runs.
  ~AdminOverStore() override { fs::remove_all(folder_); }

  // Two accounts: one with a vault, two devices and three backups; one with an empty vault.
  void seed() {
    // Local to seed(), so the store is closed again before a command opens it by its URL.
    auto store = open_store(env_.database_url);
    // A failed ASSERT leaves seed() but not the test that called it.
    ASSERT_TRUE(store.has_value()) << store.error();
    // One write transaction for everything; the first step that fails ends it with its error.
    auto done = (*store)->in_transaction(Store::Mode::write, [](Transaction& tx) -> Status {
      if (auto s = tx.ensure_vault("acct-a", "Vault 01/Home", "2026-01-01T00:00:00Z"); !s) return s;
      if (auto s = tx.ensure_vault("acct-b", "v-b", "2026-01-02T00:00:00Z"); !s) return s;
      StoredFile file;
      // Eight bytes, which together with generation 4 below appear as "4" and "8" in the vault
      // listing.
      file.bytes = "envelope";
      file.sha256_hash = std::string(64, '0');
      file.version_tag = "t1";
      file.updated_at = "2026-01-03T00:00:00Z";
      file.generation = 4;
      if (auto s = tx.put_file("acct-a", "Vault 01/Home", file); !s) return s;
      // b0, b1 and b2 are dated 4, 5 and 6 January, so there is a clear newest backup for pruning
      // to keep.
      for (int i = 0; i < 3; ++i) {
        StoredBackup b;
        b.id = "b" + std::to_string(i);
        b.file = file;
        b.created_at = "2026-01-0" + std::to_string(4 + i) + "T00:00:00Z";
        if (auto s = tx.add_backup("acct-a", "Vault 01/Home", b); !s) return s;
      }
      for (const char* id : {"dev-1", "dev-2"}) {
        // last_seen_at is left unset, which is why the listings show "-" in that column.
        StoredDevice d;
        d.device_id = id;
        d.device_name = std::string("desk ") + id;
        d.platform = "linux";
        d.created_at = "2026-01-01T00:00:00Z";
        if (auto s = tx.put_device("acct-a", "Vault 01/Home", d); !s) return s;
      }
      return {};
    });
    ASSERT_TRUE(done.has_value()) << done.error();
  }

  // Uses EXPECT because ASSERT needs a function that returns void. The printed text is returned
  // for the test to search.
  std::string run(std::vector<std::string> args) {
    std::ostringstream out;
    auto command = parse_admin_command(args);
    EXPECT_TRUE(command.has_value()) << command.error();
    auto st = run_admin_command(*command, env_, out);
    EXPECT_TRUE(st.has_value()) << args[0] << ": " << st.error();
    return out.str();
  }
  // The words must parse, since the result is used without a check. What comes back is the outcome
  // of running the command; its output is dropped.
  Status attempt(std::vector<std::string> args) {
    std::ostringstream out;
    return run_admin_command(*parse_admin_command(args), env_, out);
  }

  std::string folder_;
  // Not const, so a test can point database_url at another database before it runs a command.
  AdminEnvironment env_;
};

TEST_F(AdminOverStore, ListsAccountsVaultsAndDevices) {
  seed();
  const std::string accounts = run({"accounts"});
  EXPECT_NE(accounts.find("acct-a\t"), std::string::npos) << accounts;
  EXPECT_NE(accounts.find("acct-b\t"), std::string::npos) << accounts;
  const std::string vaults = run({"vaults", "acct-a"});
  // Account, vault, generation and size in bytes, in the order of the header.
  EXPECT_NE(vaults.find("acct-a\tVault 01/Home\t4\t8\t"), std::string::npos) << vaults;
  // Naming an account must leave out the other one's vault, while the next line shows that the
  // same vault appears without the filter.
  EXPECT_EQ(vaults.find("v-b"), std::string::npos);
  EXPECT_NE(run({"vaults"}).find("v-b"), std::string::npos);
  const std::string devices = run({"devices", "acct-a"});
  EXPECT_NE(devices.find("dev-1\tdesk dev-1\tlinux"), std::string::npos) << devices;
  EXPECT_NE(devices.find("dev-2"), std::string::npos);
  EXPECT_EQ(devices.find("已撤销"), std::string::npos);
}

TEST_F(AdminOverStore, ListsTheAuditNewestFirstOfOneAccountOrAll) {
  {
    auto store = open_store(env_.database_url);
    ASSERT_TRUE(store.has_value()) << store.error();
    auto done = (*store)->in_transaction(Store::Mode::write, [](Transaction& tx) -> Status {
      // Stored oldest first, the reverse of the order expected in the listing.
      const char* rows[][3] = {{"acct-a", "release", "ok"}, {"acct-b", "register", "ok"},
                               {"acct-a", "release_refused", "totp_invalid"}};
      std::int64_t at = 1'700'000'000'000;
      for (const auto& [account, event, outcome] : rows) {
        AuditEntry e;
        // The second is added before the value is stored, so the three rows fall at 22:13:21,
        // 22:13:22 and 22:13:23 UTC.
        e.at_ms = at += 1000;
        e.event = event;
        e.outcome = outcome;
        e.account_id = account;
        e.vault_id = "v\t1";  // a tab in a value never breaks the columns
        e.device_id = "dev-1";
        e.client_address = "198.51.100.7";
        if (auto s = tx.add_audit(e); !s) return s;
      }
      return {};
    });
    ASSERT_TRUE(done.has_value()) << done.error();
  }
  const std::string all = run({"audit"});
  // rfind with position 0 can match at the very start alone, so this checks that the header comes
  // first.
  EXPECT_EQ(all.rfind("时间\t事件\t结果\t账户\t保管库\t设备\t地址\t说明\n", 0), 0u) << all;
  // A full row: the tab inside the vault id has become a space, and the detail that was not set
  // shows as "-".
  const auto refused = all.find("\trelease_refused\ttotp_invalid\tacct-a\tv 1\tdev-1\t198.51.100.7\t-\n");
  const auto registered = all.find("\tregister\tok\tacct-b");
  // The tab after "release" keeps this from matching release_refused.
  const auto released = all.find("\trelease\tok\tacct-a");
  ASSERT_NE(refused, std::string::npos) << all;
  // Smaller offsets mean earlier lines, so the newest entry comes first.
  EXPECT_LT(refused, registered);
  EXPECT_LT(registered, released);
  EXPECT_NE(all.find("2023-11-14T22:13:23"), std::string::npos) << all;
  // acct-a has two entries, and a limit of 1 must leave the newer one. This shows the filter and
  // the limit working together.
  const std::string one = run({"audit", "--account", "acct-a", "--limit", "1"});
  EXPECT_NE(one.find("release_refused"), std::string::npos);
  EXPECT_EQ(one.find("\trelease\tok"), std::string::npos);
  EXPECT_EQ(one.find("acct-b"), std::string::npos);
}

TEST_F(AdminOverStore, RevokesDeletesAndPrunes) {
  seed();
  run({"revoke-device", "acct-a", "dev-2"});
  const std::string devices = run({"devices", "acct-a"});
  // A revoked device stays in the list with a changed state, and the other device of the account
  // is unaffected.
  EXPECT_NE(devices.find("dev-2\tdesk dev-2\tlinux\t-\t已撤销"), std::string::npos) << devices;
  EXPECT_NE(devices.find("dev-1\tdesk dev-1\tlinux\t-\t有效"), std::string::npos) << devices;

  // Three backups with one kept leaves two to remove. The next line finds the 1 in the last column
  // of the listing.
  EXPECT_NE(run({"prune-backups", "--keep", "1"}).find("已删除 2 个备份"), std::string::npos);
  EXPECT_NE(run({"vaults", "acct-a"}).find("\t1\n"), std::string::npos);

  run({"delete-account", "acct-b"});
  const std::string accounts = run({"accounts"});
  EXPECT_EQ(accounts.find("acct-b"), std::string::npos);
  EXPECT_NE(accounts.find("acct-a"), std::string::npos);
}

TEST_F(AdminOverStore, BacksUpAndRestoresOnlyWhenNoServerHoldsTheFolder) {
  seed();
  const std::string copy = folder_ + "/copy.db";
  run({"backup", copy});
  ASSERT_TRUE(fs::exists(copy));
  EXPECT_FALSE(attempt({"backup", copy}).has_value());  // never over an existing file

  // Deleted after the copy was made, so the account can come back only through the restore.
  run({"delete-account", "acct-a"});
  EXPECT_EQ(run({"accounts"}).find("acct-a"), std::string::npos);
  {
    // Takes the folder lock the way a running server would; the end of the block releases it for
    // the restore that follows.
    auto serving = DataFolderLock::acquire(folder_);
    ASSERT_TRUE(serving.has_value());
    EXPECT_FALSE(attempt({"restore", copy}).has_value());
    // Listing works while the lock is held, and it shows that the refused restore changed nothing.
    EXPECT_EQ(run({"accounts"}).find("acct-a"), std::string::npos);
  }
  run({"restore", copy});
  EXPECT_NE(run({"accounts"}).find("acct-a"), std::string::npos);
  EXPECT_NE(run({"devices", "acct-a"}).find("dev-2"), std::string::npos);
}

TEST_F(AdminOverStore, MigrateSaysTheSchemaVersionTheDatabaseIsAt) {
  // Nothing is seeded: opening the URL creates the database. The expected number is read from the
  // store, so this test needs no edit when the schema version rises.
  EXPECT_EQ(run({"migrate"}), "数据库结构已是最新：版本 " + std::to_string(*(*open_store(env_.database_url))->schema_version()) +
                                  "。\n");
}

// The move of an old deployment: its SQLite file copied into the configured, empty database.
TEST_F(AdminOverStore, MigrateFromCopiesAnOldDeploymentIntoTheEmptyDatabaseAndCountsTheRows) {
  // Lies inside the test's folder and is removed with it, but has its own lock.
  const std::string old_folder = folder_ + "/old";
  ASSERT_TRUE(prepare_data_folder(old_folder));
  const std::string old_url = "sqlite://" + old_folder + "/server.db";
  std::string before;
  {
    // The block closes the old store before the command opens it, and keeps a text of its whole
    // content for comparison.
    auto old = open_store(old_url);
    ASSERT_TRUE(old.has_value()) << old.error();
    server::testing::fill_every_kind_of_row(**old);
    before = server::testing::everything_read(**old);
  }
  const std::string said = run({"migrate", "--from", old_url});
  // The line breaks on both sides pin the whole line, so a count of 21 or a longer table name
  // would not match.
  EXPECT_NE(said.find("\naccounts\t2\n"), std::string::npos) << said;
  EXPECT_NE(said.find("\ncontents\t" + std::to_string(server::testing::kFilledContents) + "\n"), std::string::npos) << said;
  EXPECT_NE(said.find("\naudit\t3\n"), std::string::npos) << said;
  EXPECT_NE(said.find("服务器密钥文件"), std::string::npos) << said;
  EXPECT_EQ(said.find(old_folder), std::string::npos) << "no address is printed";
  auto copy = open_store(env_.database_url);
  ASSERT_TRUE(copy.has_value());
  // Compares the content itself, which goes further than the printed counts.
  EXPECT_EQ(server::testing::everything_read(**copy), before);
  EXPECT_NE(run({"devices", "acct-1"}).find("dev-2\tPhone\tandroid\t-\t已撤销"), std::string::npos);

  // Once more: the database holds the rows now.
  const auto again = attempt({"migrate", "--from=" + old_url});
  // The second attempt also uses the "--from=URL" spelling, so both forms are covered.
  ASSERT_FALSE(again.has_value());
  EXPECT_NE(again.error().find("不是空的"), std::string::npos) << again.error();
}

// The documented move: an old deployment's SQLite file into the configured PostgreSQL database.
TEST_F(AdminOverStore, MigrateFromMovesASqliteDeploymentIntoPostgresql) {
  TESSARYN_SCRATCH_DATABASE(db);
  // The fixture's own SQLite file plays the old deployment here, and database_url is then turned
  // to PostgreSQL.
  const std::string old_url = env_.database_url;
  std::string before;
  {
    auto old = open_store(old_url);
    ASSERT_TRUE(old.has_value()) << old.error();
    server::testing::fill_every_kind_of_row(**old);
    before = server::testing::everything_read(**old);
  }
  env_.database_url = db.url();
  // Runs first to show that a database with its tables but no rows still counts as empty for
  // --from. The version is written out, so a schema change has to update it.
  EXPECT_EQ(run({"migrate"}), "数据库结构已是最新：版本 4。\n");
  const std::string said = run({"migrate", "--from", old_url});
  EXPECT_NE(said.find("\naccounts\t2\n"), std::string::npos) << said;
  EXPECT_EQ(said.find(db.url()), std::string::npos) << said;
  auto moved = open_store(db.url());
  ASSERT_TRUE(moved.has_value()) << moved.error();
  EXPECT_EQ(server::testing::everything_read(**moved), before);
  // Generation 2 and a size of 3 bytes, read back through the ordinary listing from PostgreSQL.
  EXPECT_NE(run({"vaults", "acct-1"}).find("acct-1\tVault 01/Home\t2\t3\t"), std::string::npos);
  EXPECT_FALSE(attempt({"migrate", "--from", old_url}).has_value()) << "the database holds rows now";
}

TEST_F(AdminOverStore, MigrateFromRefusesASourceInUseMissingOrTheDatabaseItself) {
  const std::string old_folder = folder_ + "/old";
  ASSERT_TRUE(prepare_data_folder(old_folder));
  const std::string old_url = "sqlite://" + old_folder + "/server.db";
  // Creates the file and its tables, then closes the store at the end of the statement. The source
  // therefore exists but has no rows.
  ASSERT_TRUE(open_store(old_url).has_value());
  {
    // Held on the source folder and not on the configured one, since the source must not change
    // during the copy.
    auto serving = DataFolderLock::acquire(old_folder);
    ASSERT_TRUE(serving.has_value());
    const auto refused = attempt({"migrate", "--from", old_url});
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().find("请先停止"), std::string::npos) << refused.error();
  }
  const auto missing = attempt({"migrate", "--from", "sqlite://" + old_folder + "/nothing.db"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().find("不存在"), std::string::npos);
  // Opening a missing SQLite file would create it, so its absence shows that the path was checked
  // first.
  EXPECT_FALSE(fs::exists(old_folder + "/nothing.db")) << "a wrong path makes no empty database";
  EXPECT_FALSE(attempt({"migrate", "--from", env_.database_url}).has_value());
  // The lock is free again, and the refusals before this have left the configured database without
  // rows.
  EXPECT_TRUE(attempt({"migrate", "--from", old_url}).has_value()) << "an empty source copies into an empty database";
}

}  // namespace
}  // namespace tessaryn::server::admin
