// The conformance suite: what every store must do, whatever engine keeps it.
#include <functional>
#include <optional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "server/store/store.hpp"
#include "server/store/store_testing.hpp"
#include "support/postgres_database.hpp"

namespace tessaryn::server {
namespace {

// A SQLite store names its place by the test's folder; a PostgreSQL one is a scratch database.
struct StoreFactory {
  std::string name;
  std::function<std::string(const TempFolder&)> url;  // empty: PostgreSQL
};

// GoogleTest finds this by argument-dependent lookup and prints the factory's name instead of the
// struct's raw bytes.
void PrintTo(const StoreFactory& factory, std::ostream* out) { *out << factory.name; }

// Runs each test below once per factory, on a store opened for that test alone, so fixed ids such
// as "acct" cannot collide between tests.
class StoreConformance : public ::testing::TestWithParam<StoreFactory> {
 protected:
  void SetUp() override {
    std::string url;
    if (GetParam().url) {
      url = GetParam().url(folder);
    } else {
      scratch.emplace();
      // A missing PostgreSQL fails the test only where the environment requires one; elsewhere the
      // test is skipped. Both macros return from SetUp, and GoogleTest then does not run the test
      // body.
      if (!scratch->ready()) {
        if (scratch->required()) FAIL() << scratch->why();
        GTEST_SKIP() << scratch->why();
      }
      url = scratch->url();
    }
    store = must_open(url);
    ASSERT_TRUE(store);
  }
  // Closes the store while its folder or scratch database still exists; both are members that go
  // only when the fixture is destroyed.
  void TearDown() override { store.reset(); }

  TempFolder folder;
  std::optional<::tessaryn::testing::ScratchDatabase> scratch;
  std::unique_ptr<Store> store;
};

TEST_P(StoreConformance, AnUploadKeepsThePreviousFileAndBackupsArePrunedOldestFirst) {
  write(*store, [](Transaction& tx) -> Status {
    if (auto st = tx.ensure_vault("acct", "v", "2024-01-01T00:00:00Z"); !st) return st;
    // Three uploads push generation 1 out: after the third, current is 3 and previous is 2. Each
    // upload is also stored as a backup, and all three backups share the created_at "c", so that
    // field cannot tell their age.
    for (std::uint64_t g = 1; g <= 3; ++g) {
      StoredFile f{"bytes" + std::to_string(g), "h", "t", "u", g};
      if (auto st = tx.put_file("acct", "v", f); !st) return st;
      if (auto st = tx.add_backup("acct", "v", {"b" + std::to_string(g), f, "c", false}); !st) return st;
    }
    return ok();
  });
  write(*store, [](Transaction& tx) -> Status {
    auto vault = tx.vault("acct", "v");
    // The lambda answers a Status, so the ASSERT macros, which return nothing, cannot be used
    // inside it; the checks within transactions are EXPECTs.
    EXPECT_TRUE(vault && *vault);
    EXPECT_EQ((*vault)->current->generation, 3u);
    EXPECT_EQ((*vault)->previous->generation, 2u);
    EXPECT_EQ((*vault)->current->bytes, "bytes3");
    // Keeping 1 of b1, b2 and b3 removes two, and the survivor must be the last one added.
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
    // A challenge already taken is a successful answer holding an empty optional, not an error.
    auto second = tx.take_challenge("c1");
    EXPECT_TRUE(second && !*second);
    EXPECT_TRUE(*tx.accept_code_step("acct", "vault_get", 7, 0));
    EXPECT_FALSE(*tx.accept_code_step("acct", "vault_get", 7, 0));
    // Steps are remembered per kind, so step 7 spent on vault_get is still free for vault_post.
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
    // The first element spells out std::pair to fix the list's type; the bare braces after it
    // convert to that type. The order matters too, since the newest-first check below expects
    // release_refused in front.
    for (const auto& [event, account] : {std::pair{"release", "acct"}, {"revoke", "other"}, {"release_refused", "acct"}})
      if (auto st = tx.add_audit({0, 5, event, "ok", account, "v", "dev", "127.0.0.1", ""}); !st) return st;
    auto vault = tx.remote_vault("acct");
    EXPECT_TRUE(vault && *vault);
    EXPECT_EQ((*vault)->sealed_share, std::vector<std::uint8_t>{6});
    EXPECT_EQ((*vault)->share_version, 2u);
    EXPECT_EQ(*tx.sealed_recovery_chat("acct", "v"), chat);
    // Vault "w" belongs to the other account, so asking for it under "acct" finds nothing and
    // answers an empty value.
    EXPECT_TRUE(tx.sealed_recovery_chat("acct", "w")->empty());
    auto mine = tx.audit_entries("acct", 10);
    EXPECT_EQ(mine->size(), 2u);
    EXPECT_EQ(mine->front().event, "release_refused");  // newest first
    // An empty account id means all accounts: three entries exist, and the limit cuts them to two.
    EXPECT_EQ(tx.audit_entries("", 2)->size(), 2u);
    return ok();
  });
  ASSERT_TRUE(store->delete_account("acct"));
  write(*store, [](Transaction& tx) -> Status {
    EXPECT_FALSE(*tx.remote_vault("acct"));
    EXPECT_TRUE(tx.sealed_recovery_chat("acct", "v")->empty());
    // Both entries of the deleted account are still found by its id, so audit rows must not be
    // removed along with the account row.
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
    // ensure_vault creates the account as well, so the account's absence afterwards shows that the
    // rollback undid a write that had already succeeded.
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
    // Nothing here calls ensure_vault, yet one account with one vault is expected below: the
    // writes have to create the parents they need.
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
  // Revoking a device the account does not have is an error, so an operator's mistyped id does not
  // pass as done.
  EXPECT_FALSE(store->revoke_device("acct", "nobody"));
  EXPECT_TRUE(store->list_devices("acct")->at(0).revoked);
  EXPECT_TRUE(store->delete_account("acct"));
  EXPECT_TRUE(store->list_accounts()->empty());
  write(*store, [](Transaction& tx) -> Status {
    // The token went in under this same 32-byte digest; once its account is deleted, the digest
    // must find nothing.
    EXPECT_FALSE(*tx.token(std::vector<std::uint8_t>(32, 7)));
    return ok();
  });
}

// Files with one claimed digest but other bytes stay apart; a backup of the current file reads its
// bytes; an account's deletion leaves another's files of the same bytes as they were.
TEST_P(StoreConformance, FilesKeepTheirOwnBytesWhoeverElseHoldsTheSame) {
  const std::string shared(70'000, 's');  // past a page: bytes in overflow pages
  write(*store, [&](Transaction& tx) -> Status {
    for (const char* account : {"a", "b"}) {
      if (auto st = tx.ensure_vault(account, "v", "now"); !st) return st;
      if (auto st = tx.put_file(account, "v", {shared, "h", "t1", "u1", 1}); !st) return st;
      // This has to come before the next put_file: b1 takes whatever is current now, the plain
      // shared bytes of generation 1. The next upload then moves that file to previous, where it
      // and b1 hold the same bytes.
      if (auto st = tx.add_current_as_backup(account, "v", "b1", "c1", false); !st) return st;
      // The same claimed digest, other bytes.
      if (auto st = tx.put_file(account, "v", {shared + "x", "h", "t2", "u2", 2}); !st) return st;
      if (auto st = tx.add_backup(account, "v", {"b2", {"other", "h", "t3", "u3", 3}, "c2", true}); !st) return st;
    }
    // The work goes on and answers success after this refusal, and the reads of "b" below need its
    // commit, so the refusal must leave the transaction usable.
    EXPECT_FALSE(tx.add_current_as_backup("a", "none", "b9", "c", false)) << "a vault without a current file";
    return ok();
  });
  // Account "b" holds files of identical bytes, so the deletion may only drop bytes that no
  // remaining row uses.
  ASSERT_TRUE(store->delete_account("a"));
  write(*store, [&](Transaction& tx) -> Status {
    EXPECT_FALSE(*tx.account_exists("a"));
    auto vault = tx.vault("b", "v");
    EXPECT_TRUE(vault && *vault);
    EXPECT_EQ((*vault)->current->bytes, shared + "x");
    EXPECT_EQ((*vault)->current->generation, 2u);
    EXPECT_EQ((*vault)->previous->bytes, shared);
    EXPECT_EQ((*vault)->previous->version_tag, "t1");
    auto backups = tx.backups("b", "v");
    EXPECT_TRUE(backups);
    EXPECT_EQ(backups->size(), 2u);
    // b1 was made without passing a file, so its hash, tag, time and generation must come from the
    // file that was current then; only the id, created_at and rollout flag were given by the
    // caller.
    const StoredBackup& first = backups->at(0);
    EXPECT_EQ(first.id, "b1");
    EXPECT_EQ(first.file.bytes, shared);
    EXPECT_EQ(first.file.sha256_hash, "h");
    EXPECT_EQ(first.file.version_tag, "t1");
    EXPECT_EQ(first.file.updated_at, "u1");
    EXPECT_EQ(first.file.generation, 1u);
    EXPECT_EQ(first.created_at, "c1");
    EXPECT_FALSE(first.schema_rollout_waiting);
    EXPECT_EQ(backups->at(1).file.bytes, "other");
    EXPECT_TRUE(backups->at(1).schema_rollout_waiting);
    auto one = tx.backup("b", "v", "b1");
    EXPECT_TRUE(one && *one);
    EXPECT_EQ((*one)->file.bytes, shared);
    // A backup outlives the vault's files that shared its bytes.
    EXPECT_EQ(*tx.drop_old_backups("b", "v", 1), 1u);
    if (auto st = tx.put_file("b", "v", {"g3", "h3", "t", "u", 3}); !st) return st;
    if (auto st = tx.put_file("b", "v", {"g4", "h4", "t", "u", 4}); !st) return st;
    EXPECT_EQ((*tx.backup("b", "v", "b2"))->file.bytes, "other");
    EXPECT_EQ((*tx.vault("b", "v"))->previous->bytes, "g3");
    return ok();
  });
}

TEST_P(StoreConformance, TheServerKeyCheckIsOneRowWrittenOnceAndReadBackAsItWas) {
  // The zero bytes, one of them in front, would cut the value short if it were handled as a C
  // string.
  const std::vector<std::uint8_t> sealed{0, 1, 0, 255, 7};
  write(*store, [&](Transaction& tx) -> Status {
    auto none = tx.server_key_check();
    EXPECT_TRUE(none && none->empty());
    return tx.put_server_key_check(sealed);
  });
  // A second one is refused, and the first stays.
  EXPECT_FALSE(store->in_transaction(Store::Mode::write, [](Transaction& tx) {
    return tx.put_server_key_check(std::vector<std::uint8_t>{9, 9});
  }));
  ASSERT_TRUE(store->in_transaction(Store::Mode::read, [&](Transaction& tx) -> Status {
    auto held = tx.server_key_check();
    EXPECT_TRUE(held);
    if (held) EXPECT_EQ(*held, sealed);
    return ok();
  }));
}

TEST_P(StoreConformance, ExpiredChallengesGoAndTheOthersStay) {
  write(*store, [](Transaction& tx) -> Status {
    if (auto st = tx.ensure_vault("acct", "v", "now"); !st) return st;
    // The three expiry times straddle the cut-off of 100: only 99 lies below it, so a challenge
    // goes when its expiry is strictly less than the time given.
    for (const auto& [id, expires] : {std::pair{"old", 99}, {"edge", 100}, {"new", 101}})
      if (auto st = tx.put_challenge(id, {"acct", "v", "dev", {1}, expires}); !st) return st;
    return tx.drop_expired_challenges(100);
  });
  write(*store, [](Transaction& tx) -> Status {
    EXPECT_FALSE(*tx.take_challenge("old"));
    EXPECT_TRUE(*tx.take_challenge("edge")) << "a challenge expiring now is still valid";
    EXPECT_TRUE(*tx.take_challenge("new"));
    return ok();
  });
}

// The last argument names each variant after its factory, so those names must be unique and use
// only letters, digits and underscores. The postgres entry's null url is what sends SetUp to the
// scratch database.
INSTANTIATE_TEST_SUITE_P(Stores, StoreConformance,
                         ::testing::Values(StoreFactory{"memory", [](const TempFolder&) { return "sqlite::memory:"; }},
                                           StoreFactory{"file",
                                                        [](const TempFolder& f) {
                                                          // The folder's path must be absolute: its leading
                                                          // slash is the third one in the address, and
                                                          // open_store refuses a relative path.
                                                          return "sqlite://" + (f.path / "server.db").string();
                                                        }},
                                           StoreFactory{"postgres", nullptr}),
                         [](const auto& info) { return info.param.name; });


}  // namespace
}  // namespace tessaryn::server
