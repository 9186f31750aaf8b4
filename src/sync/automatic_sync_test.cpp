#include "sync/automatic_sync.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "common/uuid.hpp"
#include "support/files.hpp"
#include "sync/merge_base.hpp"
#include "sync/sync_test_support.hpp"
#include "vault/codec/readers.hpp"
#include "vault/store/anchors.hpp"
#include "vault/store/paths.hpp"
#include "vault/store/session.hpp"
#include "vault/store/session_commands.hpp"
#include "vault/store/vault_file_io.hpp"

namespace tessaryn::sync {
namespace {

namespace fs = std::filesystem;

TEST(CopySyncSettings, TakesTheSettingsAndTheRemotePendingMarkOnly) {
  vault::VaultData live;
  live.vault_id = "live";
  live.server_sync.status = "synced";
  live.server_sync.device_sync_token = "old-token";
  live.backup_settings.remote.pending = false;
  live.backup_settings.remote.keep_latest = 30;
  live.backup_settings.local.keep_latest = 5;

  vault::VaultData worker;
  worker.vault_id = "worker";
  worker.server_sync.status = "pending";
  worker.server_sync.automatic = true;
  worker.server_sync.last_sync_hash = "abc";
  worker.backup_settings.remote.pending = true;
  worker.backup_settings.remote.keep_latest = 7;
  worker.backup_settings.local.keep_latest = 9;

  copy_sync_settings_into_session(live, worker);
  EXPECT_EQ(live.server_sync, worker.server_sync);
  EXPECT_TRUE(live.backup_settings.remote.pending);
  EXPECT_EQ(live.vault_id, "live");
  EXPECT_EQ(live.backup_settings.remote.keep_latest, 30u);
  EXPECT_EQ(live.backup_settings.local.keep_latest, 5u);
}

// Devices of one vault on one fake service, their automatic runs on one pool and one in-flight
// set, as the program has them.
struct AutoSyncRig {
  SyncServerRig server;
  SyncedDevice a{server};
  ThreadPool pool{2, "auto-sync-test"};
  std::shared_ptr<SyncFlights> flights = SyncFlights::create();
  AutoSyncHooks hooks;

  AutoSyncRig() { a.ready_for_runs("device-1"); }

  Result<ServerSyncOutcome> auto_run(SyncedDevice& d) {
    SyncEnv env = d.env;
    env.call.cancel = vault::session_call_token(d.world.state);
    return server_sync_auto(d.world.state, "", pool, *flights, *d.world.ctx, env, hooks);
  }
  Result<ServerSyncOutcome> auto_run() { return auto_run(a); }
  std::future<Result<ServerSyncOutcome>> auto_run_later() {
    return std::async(std::launch::async, [this] { return auto_run(); });
  }
  // Blocks until a download waits on the fake's hold (bounded, so a fault fails instead of hanging).
  void wait_for_held_fetch() {
    for (int i = 0; i < 6000 && server.fakes.sync().held(fakes::sync_endpoint::vault_get) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(server.fakes.sync().held(fakes::sync_endpoint::vault_get), 1);
  }
  void release_fetch() { server.fakes.sync().release_hold(fakes::sync_endpoint::vault_get); }
  std::size_t fetches() {
    std::size_t n = 0;
    for (auto& r : server.sync_requests())
      if (r.method == "GET" && r.path.ends_with("/vault-1")) ++n;
    return n;
  }
  // A second device of the vault, in step with the service.
  SyncedDevice& second() {
    if (!b) {
      b = std::make_unique<SyncedDevice>(server);
      b->open_copy_of(a);
      b->ready_for_runs("device-2");
      EXPECT_EQ(b->run()->status, "unchanged");
    }
    return *b;
  }
  // A synced, then the second device's change on the service.
  SyncedDevice& second_uploads(const std::string& title) {
    EXPECT_EQ(a.run()->status, "uploaded");
    SyncedDevice& other = second();
    other.world.add(title);
    EXPECT_EQ(other.run()->status, "uploaded");
    return other;
  }
  std::unique_ptr<SyncedDevice> b;
};

Result<ServerSyncOutcome> ready(std::future<Result<ServerSyncOutcome>>& later) {
  EXPECT_EQ(later.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  return later.get();
}

// What every round must leave: no work copy beside the vault, no work database of one, and the
// anchor and the file on disk describing the live session's envelope.
void expect_clean_after_round(SyncedDevice& d) {
  const fs::path folder = fs::path(d.world.file()).parent_path();
  for (const auto& entry : fs::directory_iterator(folder))
    EXPECT_FALSE(entry.path().filename().string().starts_with(".tessaryn-sync-")) << entry.path();
  const fs::path workdb = d.world.ctx->locations().data_dir / "workdb";
  if (fs::exists(workdb)) {
    for (const auto& entry : fs::directory_iterator(workdb))
      EXPECT_EQ(entry.path().filename().string().find("tessaryn-sync"), std::string::npos) << entry.path();
  }
  if (!d.world.has_session()) return;
  d.world.with_session([&](vault::VaultSession& s) {
    EXPECT_FALSE(s.is_work_copy());
    auto on_disk = vault::read_vault_file(read_file_text(s.path));
    ASSERT_TRUE(on_disk);
    EXPECT_TRUE(vault::vault_file_equals(*on_disk, s.file));
    EXPECT_TRUE(vault::verify_rollback_anchor(s.path, s.file, d.world.ctx->env));
  });
}

TEST(AutomaticSync, ASecondTriggerWhileOneRunsIsCoalescedAndTheNextOneRuns) {
  AutoSyncRig r;
  ASSERT_EQ(r.a.run(false)->status, "uploaded");
  const std::size_t before = r.fetches();
  r.a.fault(fakes::sync_endpoint::vault_get, "hold");
  auto first = r.auto_run_later();
  r.wait_for_held_fetch();

  auto second = r.auto_run();
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->status, "coalesced");
  EXPECT_EQ(second->message, kAutoSyncCoalescedMessage);
  EXPECT_TRUE(second->local_hash.empty());
  EXPECT_EQ(second->local_generation, 0u);

  r.release_fetch();
  auto done = ready(first);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(done->status, "unchanged");
  EXPECT_EQ(r.fetches(), before + 1);
  EXPECT_FALSE(r.flights->any());

  auto third = r.auto_run();
  ASSERT_TRUE(third) << third.error();
  EXPECT_EQ(third->status, "unchanged");
  expect_clean_after_round(r.a);
}

TEST(AutomaticSync, ARecordSavedDuringTheRunMakesItStaleAndIsKept) {
  AutoSyncRig r;
  r.second_uploads("别处新增");
  r.a.fault(fakes::sync_endpoint::vault_get, "hold");
  auto later = r.auto_run_later();
  r.wait_for_held_fetch();
  const std::string kept = r.a.world.add("同步期间新增");
  r.release_fetch();

  auto got = ready(later);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), vault::kSnapshotStale);
  EXPECT_EQ(r.a.world.stored_record(kept).title, "同步期间新增");
  EXPECT_EQ(r.a.settings().status, "pending");
  expect_clean_after_round(r.a);

  ASSERT_TRUE(vault::lock_vault(r.a.world.state));
  ASSERT_TRUE(r.a.world.unlock(vault::testing::kStrongPassword, "vault.enc"));
  EXPECT_EQ(r.a.world.stored_record(kept).title, "同步期间新增");
}

TEST(AutomaticSync, AnUnchangedRunWritesNothingAndSavesTheBase) {
  AutoSyncRig r;
  ASSERT_EQ(r.a.run(false)->status, "uploaded");
  ASSERT_FALSE(*load_merge_base(r.a.env.store, r.a.world.vault_id(), r.a.world.vault_key().span()));
  const std::string bytes = read_file_text(r.a.vault_path());
  const auto mtime = fs::last_write_time(r.a.vault_path());
  r.a.take_stages();

  auto got = r.auto_run();
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->status, "unchanged");
  EXPECT_TRUE(read_file_text(r.a.vault_path()) == bytes);
  EXPECT_EQ(fs::last_write_time(r.a.vault_path()), mtime);
  EXPECT_TRUE(*load_merge_base(r.a.env.store, r.a.world.vault_id(), r.a.world.vault_key().span()));
  const auto stages = r.a.take_stages();
  EXPECT_EQ(stages.back(), "commit_control_only");
  EXPECT_EQ(std::count(stages.begin(), stages.end(), "worker"), 1);
  EXPECT_EQ(std::count(stages.begin(), stages.end(), "commit"), 0);
  EXPECT_EQ(r.a.settings().status, "synced");
  expect_clean_after_round(r.a);
}

// A round over a file on disk that is not the session's: refused, and nothing marked as synced.
void expect_refused_round(AutoSyncRig& r) {
  const std::string last_sync_at = r.a.settings().last_sync_at;
  r.a.world.clock.advance(std::chrono::seconds(30));
  auto got = r.auto_run();
  ASSERT_FALSE(got && got->status == "unchanged");
  EXPECT_FALSE(got) << got->status;
  EXPECT_EQ(r.a.settings().last_sync_at, last_sync_at) << "not marked as synced";
}

// A service that cannot answer now (503 with Retry-After while its database fails over) is a
// passing failure: the round fails, the change stays in the vault, nothing is called a conflict,
// the run is left pending, and the next round sends it.
TEST(AutomaticSync, AServiceThatCannotAnswerNowLeavesTheChangeForTheNextRound) {
  for (const auto endpoint : {fakes::sync_endpoint::vault_get, fakes::sync_endpoint::backups_post}) {
    SCOPED_TRACE(endpoint);
    AutoSyncRig r;
    ASSERT_EQ(r.a.run(false)->status, "uploaded");
    const std::string kept = r.a.world.add("数据库切换时新增");
    r.a.fault(endpoint, "status", 503, R"({"error":"storage_unavailable"})");
    auto failed = r.auto_run();
    EXPECT_FALSE(failed) << failed->status;
    EXPECT_EQ(r.a.settings().status, vault::sync_status::pending);
    const auto& records = r.a.world.doc().records;
    EXPECT_TRUE(std::any_of(records.begin(), records.end(), [&](const vault::Record& x) { return x.id == kept; }));
    auto again = r.auto_run();
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->status, "uploaded");
    EXPECT_EQ(r.a.settings().status, "synced");
  }
}

// The round compares the server's copy with the file on disk while it fetches: a file on disk that
// is the server's copy but not the session's (an older one put back beside the running program) is
// no unchanged round, and the session's record is kept.
TEST(AutomaticSync, AFileOnDiskThatIsTheServersCopyButNotTheSessionsIsNoUnchangedRound) {
  AutoSyncRig r;
  ASSERT_EQ(r.a.run(false)->status, "uploaded");
  const std::string synced = read_file_text(r.a.vault_path());
  const std::string kept = r.a.world.add("只在本机");
  tessaryn::testing::write_file_text(r.a.vault_path(), synced);

  expect_refused_round(r);
  const auto& records = r.a.world.doc().records;
  EXPECT_TRUE(std::any_of(records.begin(), records.end(), [&](const vault::Record& x) { return x.id == kept; }));
}

// An unchanged round knows the session's file by the digest of its text from then on, and still
// tells another file on disk from it: the other device's newer copy, put in the place of the file
// while the session holds the older one, is no unchanged round.
TEST(AutomaticSync, AFileKnownByItsDigestIsNotTakenForAnotherOnDisk) {
  AutoSyncRig r;
  ASSERT_EQ(r.a.run(false)->status, "uploaded");
  ASSERT_EQ(r.auto_run()->status, "unchanged");
  SyncedDevice& b = r.second();
  b.world.add("别处新增");
  ASSERT_EQ(b.run()->status, "uploaded");
  tessaryn::testing::write_file_text(r.a.vault_path(), read_file_text(b.vault_path()));

  expect_refused_round(r);
}

// The round checks the server's copy against the local file it equals, not by hashing it again:
// a copy whose bytes are the local file's but whose announced hash or size is not theirs, or that
// is no Base64 at all, is no unchanged round and nothing is marked as synced.
TEST(AutomaticSync, AServerCopyThatIsNotWhatItAnnouncesIsNoUnchangedRound) {
  for (const char* fault : {"wrong_hash", "wrong_size", "bad_base64"}) {
    SCOPED_TRACE(fault);
    AutoSyncRig r;
    ASSERT_EQ(r.a.run(false)->status, "uploaded");
    r.a.fault(fakes::sync_endpoint::vault_get, fault);
    expect_refused_round(r);
    ASSERT_EQ(r.auto_run()->status, "unchanged");  // the fault spent, the same file is in step
  }
}

// Rounds that keep finding both sides at the same file store the merge base once: the base they
// hold is that file's document already. A round after a change stores it again.
TEST(AutomaticSync, UnchangedRoundsStoreTheBaseOnceForTheSameFile) {
  AutoSyncRig r;
  ASSERT_EQ(r.a.run(false)->status, "uploaded");
  auto path = r.a.env.store.device_secure_store_path("sync-base", r.a.world.vault_id());
  ASSERT_TRUE(path);
  ASSERT_EQ(r.auto_run()->status, "unchanged");
  const std::string stored = read_file_text(path->string());
  const vault::ServerSyncSettings first = r.a.settings();
  r.a.world.clock.advance(std::chrono::seconds(30));

  auto again = r.auto_run();
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->status, "unchanged");
  EXPECT_TRUE(read_file_text(path->string()) == stored) << "the base is not written again";
  EXPECT_EQ(r.a.settings().status, "synced");
  EXPECT_NE(r.a.settings().last_sync_at, first.last_sync_at);
  expect_clean_after_round(r.a);

  r.a.world.add("之后新增");
  ASSERT_EQ(r.auto_run()->status, "uploaded");
  ASSERT_EQ(r.auto_run()->status, "unchanged");
  auto base = load_merge_base(r.a.env.store, r.a.world.vault_id(), r.a.world.vault_key().span());
  ASSERT_TRUE(base && *base);
  EXPECT_EQ((*base)->records.size(), r.a.world.doc().records.size());
}

TEST(AutomaticSync, ADownloadReplacesTheLiveFileWithItsAnchorAndKeepsThisDevicesParts) {
  AutoSyncRig r;
  SyncedDevice& b = r.second_uploads("别处新增");
  r.a.world.with_session([](vault::VaultSession& s) {
    s.data.login_history.push_back(vault::LoginHistoryEntry{});
    s.data.login_history.back().id = "this-device-login";
  });
  r.a.take_stages();
  // The versioned copy before the install is of the vault file, named as its own.
  std::vector<std::string> backed_up;
  r.a.world.ctx->hooks.backups.create_versioned_backup = [&](const std::string& path, const std::string&,
                                                             std::uint32_t) -> Status {
    backed_up.push_back(path);
    return ok();
  };

  auto got = r.auto_run();
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->status, "downloaded");
  EXPECT_EQ(backed_up, std::vector<std::string>{r.a.vault_path()});
  EXPECT_TRUE(read_file_text(r.a.vault_path()) == b.current_bytes());
  const vault::VaultData doc = r.a.world.doc();
  EXPECT_EQ(doc.records.size(), b.world.doc().records.size());
  EXPECT_TRUE(std::any_of(doc.login_history.begin(), doc.login_history.end(),
                          [](const vault::LoginHistoryEntry& e) { return e.id == "this-device-login"; }));
  EXPECT_EQ(doc.server_sync.status, "synced");
  EXPECT_EQ(r.a.take_stages().back(), "commit");
  expect_clean_after_round(r.a);

  // The anchor cannot follow the next download: file, anchor and session stay as they were.
  b.world.add("再次新增");
  ASSERT_EQ(b.run()->status, "uploaded");
  const std::string bytes = read_file_text(r.a.vault_path());
  const vault::VaultFile envelope = r.a.world.envelope();
  FailingAnchorOps ops(1);
  r.a.world.ctx->env.files = &ops;
  auto failed = r.auto_run();
  r.a.world.ctx->env.files = &platform::system_file_ops();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), kAutoSyncCommitFailed);
  EXPECT_TRUE(read_file_text(r.a.vault_path()) == bytes);
  r.a.world.with_session([&](vault::VaultSession& s) { EXPECT_TRUE(vault::vault_file_equals(s.file, envelope)); });
  expect_clean_after_round(r.a);
}

TEST(AutomaticSync, AConflictTakesTheWorkersDocumentAndLeavesTheBase) {
  AutoSyncRig r;
  ASSERT_EQ(r.a.run(false)->status, "uploaded");
  SyncedDevice& b = r.second();
  b.world.add("乙方新增");
  ASSERT_EQ(b.run(false)->status, "uploaded");
  r.a.world.add("甲方新增");

  auto got = r.auto_run();
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->status, "conflict");
  const vault::VaultData doc = r.a.world.doc();
  EXPECT_EQ(doc.server_sync.status, "conflict");
  EXPECT_TRUE(doc.backup_settings.remote.pending);
  EXPECT_FALSE(*load_merge_base(r.a.env.store, r.a.world.vault_id(), r.a.world.vault_key().span()));
  expect_clean_after_round(r.a);
}

TEST(AutomaticSync, ARevokedDeviceIsSignedOutThroughTheHook) {
  AutoSyncRig r;
  ASSERT_EQ(r.a.run()->status, "uploaded");
  const auto refuse_token = [&] { r.a.fault(fakes::sync_endpoint::vault_get, "status", 401, R"({"error":"unauthorized"})"); };

  // Without the hooks a refused token stays the run's error, with the settings marked pending.
  refuse_token();
  auto plain = r.auto_run();
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error(), kFetchAuthFailed);
  EXPECT_EQ(r.a.settings().status, "pending");
  expect_clean_after_round(r.a);

  int checks = 0;
  r.hooks.verify_device = [&](vault::VaultSession&, const CancelToken&, std::string* used) -> Status {
    ++checks;
    *used = "vault-used";
    return fail(Error(kDeviceAuthorizationRevoked));
  };
  std::string signed_out;
  r.hooks.revoked_device = [&](vault::VaultState& state, std::string_view id) -> Status {
    signed_out = std::string(id);
    return vault::lock_vault(state);
  };
  refuse_token();
  auto got = r.auto_run();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), kDeviceAuthorizationRevoked);
  EXPECT_EQ(checks, 1);
  EXPECT_EQ(signed_out, "vault-used");
  EXPECT_FALSE(r.a.world.has_session());
  expect_clean_after_round(r.a);
}

TEST(AutomaticSync, AFileReplacedBeforeTheWorkerStartsIsRefused) {
  AutoSyncRig r;
  ASSERT_EQ(r.a.run()->status, "uploaded");
  std::optional<vault::VaultSession> snapshot;
  r.a.world.with_session([&](vault::VaultSession& s) { snapshot.emplace(vault::clone_session(s)); });
  r.a.world.add("另一个程序写入");

  auto got = run_automatic_sync_worker(std::move(*snapshot), "", *r.a.world.ctx, r.a.env, r.hooks);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), kAutoSyncSnapshotFailed);
  expect_clean_after_round(r.a);
}

TEST(AutomaticSync, ALockDuringTheHeldFetchEndsTheRound) {
  AutoSyncRig r;
  ASSERT_EQ(r.a.run()->status, "uploaded");
  r.a.fault(fakes::sync_endpoint::vault_get, "hold");
  auto later = r.auto_run_later();
  r.wait_for_held_fetch();
  ASSERT_TRUE(vault::lock_vault(r.a.world.state));

  auto got = ready(later);
  r.release_fetch();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "保险库未解锁");
  EXPECT_FALSE(r.flights->any());
  expect_clean_after_round(r.a);
}

TEST(AutomaticSync, UnlockRemovesAbandonedWorkCopiesUnlessARunIsGoing) {
  AutoSyncRig r;
  const fs::path folder = fs::path(r.a.world.file()).parent_path();
  const fs::path abandoned = folder / vault::sync_work_copy_name(new_uuid_v4());
  const fs::path abandoned_previous = fs::path(abandoned.string() + ".previous");
  const fs::path half_written = folder / ("." + abandoned.filename().string() + ".txn-" + new_uuid_v4() + ".tmp");
  const fs::path other = folder / ".tessaryn-sync-not-a-uuid.tmp";
  bool running = true;
  r.a.world.ctx->hooks.sync.runs_in_flight = [&] { return running; };
  for (const fs::path& p : {abandoned, abandoned_previous, half_written, other})
    tessaryn::testing::write_file_text(p, "x");

  ASSERT_TRUE(vault::lock_vault(r.a.world.state));
  ASSERT_TRUE(r.a.world.unlock());
  EXPECT_TRUE(fs::exists(abandoned));

  running = false;
  ASSERT_TRUE(vault::lock_vault(r.a.world.state));
  ASSERT_TRUE(r.a.world.unlock());
  EXPECT_FALSE(fs::exists(abandoned));
  EXPECT_FALSE(fs::exists(abandoned_previous));
  EXPECT_FALSE(fs::exists(half_written));
  EXPECT_TRUE(fs::exists(other));
}

}  // namespace
}  // namespace tessaryn::sync
