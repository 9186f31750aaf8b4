/*
 * Tests how a sync direction is chosen, how a manual download replaces the local file, and how
 * whole sync runs end, all against a fake sync server. Nearly every case works through
 * SyncedDevice, which holds one device's open vault, settings, server and call environment;
 * devices built on one SyncServerRig see each other's uploads. A run case usually syncs once to
 * agree on a version, changes one or both sides, runs again, then checks the outcome, the stored
 * settings, the stages and the file bytes. take_stages() empties the list it returns, so it has to
 * be called between runs for each check to see one run only.
 */
#include "sync/run.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "common/encoding.hpp"
#include "support/files.hpp"
#include "sync/merge_base.hpp"
#include "sync/perf.hpp"
#include "sync/record.hpp"
#include "sync/sync_test_support.hpp"
#include "sync/upload.hpp"
#include "vault/store/vault_file_io.hpp"

namespace tessaryn::sync {
namespace {

using vault::VaultSession;

// A side counts as changed when its string differs from the base, letter case aside: in the
// download row "B" and "b" are equal, otherwise both sides would have changed and the answer would
// be conflict.
TEST(SyncDirection, OnlyAKnownBaseSaysWhichSideChanged) {
  using D = SyncDirection;
  struct Row {
    const char* name;
    const char *local, *base, *remote;
    std::uint64_t l, r;
    D expect;
  };
  // A change moves only if its side also has the higher generation. Local "a" over base and remote
  // "b" uploads at 4 against 3, but the like change at 3 against 4 is a conflict.
  const Row rows[] = {
      {"equal generations, different files", "a", "b", "c", 3, 3, D::conflict},
      {"no base, server older", "a", "", "c", 4, 3, D::conflict},
      {"no base, server newer", "a", "", "c", 3, 4, D::conflict},
      {"only local changed, local newer", "a", "b", "b", 4, 3, D::upload},
      {"only local changed, local not newer", "a", "b", "B", 3, 4, D::conflict},
      {"only the server changed, server newer", "B", "b", "c", 3, 4, D::download},
      {"only the server changed, server not newer", "b", "b", "c", 4, 3, D::conflict},
      {"both changed", "a", "b", "c", 3, 4, D::conflict},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(decide_sync_direction(row.local, row.base, row.remote, row.l, row.r), row.expect);
  }
}

Result<ServerSyncOutcome> download_now(SyncedDevice& d, bool force) {
  return server_sync_download(d.world.state, force, d.server.code(), "", *d.world.ctx, d.env);
}

// Synced once, then another device's next version on the service.
struct DownloadCase : SyncedDevice {
  // The other device's sealed file. Tests compare the local file with it byte for byte to see
  // whether a download replaced it.
  std::string theirs;
  // The upload comes first, so the local file is the recorded last sync before the server moves
  // on. The marker entry "别处" then tells the other version apart, and it is seeded under the
  // generation its own file carries. EXPECT is used since gtest's ASSERT macros cannot stand in a
  // constructor.
  DownloadCase() {
    EXPECT_TRUE(server_sync_upload(world.state, false, server.code(), *world.ctx, env));
    theirs = world.sealed_copy_text([](vault::VaultData& doc) { doc.deleted_system_template_types.push_back("别处"); });
    seed(theirs, vault::read_vault_file(theirs)->generation);
  }
};

// Without force, the download needs proof that the local file is what was last synced: a changed
// file or a missing last hash both end in a conflict. Force overrides either.
TEST(ServerSyncDownload, ReplacesOnlyAFileTheServerAlreadyHas) {
  struct Row {
    const char* name;
    std::function<void(DownloadCase&)> setup;
    bool force;
    bool replaced;
  };
  const auto local_change = [](DownloadCase& c) { c.world.add("本机修改"); };
  // With the hash gone, nothing shows whether the local file has changed since the last sync, so
  // it is treated like a changed one.
  const auto no_base = [](DownloadCase& c) {
    c.world.with_session([](VaultSession& s) { s.data.server_sync.last_sync_hash.clear(); });
  };
  const Row rows[] = {
      {"the local file is the last sync", [](DownloadCase&) {}, false, true},
      {"a local change", local_change, false, false},
      {"a local change, forced", local_change, true, true},
      {"no last sync", no_base, false, false},
      {"no last sync, forced", no_base, true, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    DownloadCase c;
    row.setup(c);
    const std::string before = read_file_text(c.world.file());
    c.world.with_session([](VaultSession& s) { s.data.login_history.clear(); });
    auto got = download_now(c, row.force);
    // A declined replacement is still a successful result, with the status "conflict"; an error
    // here means that the download itself broke off.
    ASSERT_TRUE(got) << got.error();
    if (row.replaced) {
      EXPECT_EQ(got->status, "synced");
      EXPECT_TRUE(read_file_text(c.world.file()) == c.theirs);
      EXPECT_EQ(c.world.doc().deleted_system_template_types.back(), "别处");
      // The other side's copy carries the unlock's sign-in entry; this device's (cleared) stays.
      EXPECT_TRUE(c.world.doc().login_history.empty());
      // The hash covers the whole encrypted file as stored, so the next comparison finds the local
      // side unchanged.
      EXPECT_EQ(c.settings().last_sync_hash, vault::hex_digest32(text_bytes(c.theirs)));
      auto base = load_merge_base(c.world.device_store(), c.world.vault_id(), c.world.vault_key().span());
      // The first test asks whether the load succeeded, the second whether a base is stored at
      // all.
      ASSERT_TRUE(base && *base);
      EXPECT_EQ((*base)->deleted_system_template_types.back(), "别处");
    } else {
      EXPECT_EQ(got->status, "conflict");
      EXPECT_EQ(c.settings().status, "conflict");
      // The empty list is tested first because back() on an empty vector is undefined.
      EXPECT_TRUE(c.world.doc().deleted_system_template_types.empty() ||
                  c.world.doc().deleted_system_template_types.back() != "别处");
    }
  }
}

// Even a forced download must first keep a copy of unsynced work: when that copy fails, the
// download fails with the same message and the file stays as it was. The second half shows that
// the copy is not a condition where the local file is already the last sync.
TEST(ServerSyncDownload, AFailedLocalCopyKeepsAnUnsyncedChange) {
  DownloadCase c;
  c.world.add("本机修改");
  c.world.ctx->hooks.backups.create_versioned_backup = [](const std::string&, const std::string&,
                                                          std::uint32_t) -> Status { return fail("本地备份失败"); };
  const std::string before = read_file_text(c.world.file());
  auto got = download_now(c, true);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "本地备份失败");
  EXPECT_TRUE(read_file_text(c.world.file()) == before);

  DownloadCase synced;
  // The same failing backup is used, so the only difference from the first half is the missing
  // local change.
  synced.world.ctx->hooks.backups.create_versioned_backup = c.world.ctx->hooks.backups.create_versioned_backup;
  ASSERT_TRUE(download_now(synced, false));
  EXPECT_TRUE(read_file_text(synced.world.file()) == synced.theirs);
}

TEST(ServerSyncDownload, EqualFilesAndEmptyCopies) {
  SyncedDevice d;
  ASSERT_TRUE(server_sync_upload(d.world.state, false, d.server.code(), *d.world.ctx, d.env));
  auto same = download_now(d, false);
  ASSERT_TRUE(same) << same.error();
  EXPECT_EQ(same->status, "unchanged");
  EXPECT_EQ(same->message, "本地已经是当前云端版本，已拒绝重复覆盖");

  // The body has every required key and omits only updated_at, which is optional. It therefore
  // reads as a valid answer, and the error comes from the empty ciphertext, force or not.
  d.fault(fakes::sync_endpoint::vault_get, "status", 200,
          R"({"ciphertext_base64":"","sha256_hash":"x","size_bytes":0,"version_tag":"t"})");
  EXPECT_EQ(download_now(d, true).error(), kServerCopyEmpty);

  auto info = server_sync_current_info(d.world.state, d.server.code(), *d.world.ctx, d.env);
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->status, "current");
  EXPECT_EQ(info->local_hash, vault::hex_digest32(text_bytes(read_file_text(d.world.file()))));
  EXPECT_EQ(info->remote_hash, d.current()->sha256_hash);
}


using Stages = std::vector<std::string>;
// The stages of a run that fetched the server's copy and compared it. A run that ends there, as
// unchanged or in conflict, reports just these; one that moves data adds a single stage.
const Stages kCompared = {"local_read_hash", "remote_fetch", "remote_verify"};
Stages compared_then(const char* stage) {
  Stages out = kCompared;
  out.emplace_back(stage);
  return out;
}

// Sync switched off is a normal outcome with the status "disabled", while a missing device
// credential and a remote session are errors. In each case the run has to stop before it reads the
// file or contacts the server.
TEST(SyncRun, EarlyEndsTouchNothing) {
  SyncedDevice off;
  off.authorise_device();
  auto disabled = off.run();
  ASSERT_TRUE(disabled) << disabled.error();
  EXPECT_EQ(disabled->status, "disabled");
  EXPECT_EQ(disabled->message, "Tessaryn 云端跨平台同步未开启");
  EXPECT_TRUE(disabled->remote_hash.empty() && disabled->local_hash.empty());

  SyncedDevice no_token;
  no_token.world.with_session([](VaultSession& s) { s.data.server_sync.automatic = true; });
  EXPECT_EQ(no_token.run().error(), kDeviceSyncCredentialRequired);

  SyncedDevice remote;
  remote.ready_for_runs();
  remote.world.with_session([](VaultSession& s) { s.remote_ephemeral = true; });
  EXPECT_EQ(remote.run().error(), kRemoteSessionNotSynced);

  // No stage means that not even the local read was timed, and no sync request means that the
  // server was not asked.
  for (SyncedDevice* d : {&off, &no_token, &remote}) {
    EXPECT_TRUE(d->server.sync_requests().empty());
    EXPECT_TRUE(d->take_stages().empty());
  }
}

// The steps build on each other: each starts from the files, settings and base the one before
// left, so they cannot be reordered.
TEST(SyncRun, EachPathAnswersItsOutcomeAndTimesItsStages) {
  SyncServerRig rig;
  SyncedDevice a(rig);
  a.ready_for_runs("device-1");

  // No server copy: the first version, timed only up to the local read.
  auto first = a.run();
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->status, "uploaded");
  EXPECT_EQ(first->message, "已建立当前保险箱的首个跨平台加密版本");
  // The outcome names no remote version, although the settings hold one once the upload is done.
  EXPECT_TRUE(first->remote_version.empty());
  EXPECT_EQ(a.take_stages(), Stages{"local_read_hash"});
  EXPECT_EQ(first->local_hash, a.file_digest());
  EXPECT_TRUE(a.current_bytes() == read_file_text(a.vault_path()));
  EXPECT_EQ(a.settings().last_sync_hash, first->local_hash);
  EXPECT_FALSE(a.settings().remote_version.empty());
  EXPECT_FALSE(a.world.doc().backup_settings.remote.pending);

  auto same = a.run();
  ASSERT_TRUE(same) << same.error();
  EXPECT_EQ(same->status, "unchanged");
  EXPECT_EQ(same->message, "本机与 Tessaryn 云端已是同一加密版本");
  EXPECT_EQ(same->local_generation, same->remote_generation);
  EXPECT_EQ(a.take_stages(), kCompared);

  a.world.add("本机新增");
  auto up = a.run();
  ASSERT_TRUE(up) << up.error();
  EXPECT_EQ(up->status, "uploaded");
  EXPECT_EQ(up->message, "本机新版本已加密同步到 Tessaryn 云端");
  EXPECT_EQ(a.take_stages(), compared_then("upload"));
  EXPECT_EQ(a.settings().status, "synced");

  // Another device of the vault changes it; this one only downloads.
  SyncedDevice b(rig);
  b.open_copy_of(a);
  b.ready_for_runs("device-2");
  // Shows that b starts level with the server, so its next upload carries its own change alone.
  ASSERT_EQ(b.run()->status, "unchanged");
  b.world.add("别处新增");
  ASSERT_EQ(b.run()->status, "uploaded");
  auto down = a.run();
  ASSERT_TRUE(down) << down.error();
  EXPECT_EQ(down->status, "downloaded");
  EXPECT_EQ(down->message, "已安全接收 Tessaryn 云端的最新加密版本");
  EXPECT_EQ(a.take_stages(), compared_then("remote_install"));
  EXPECT_TRUE(read_file_text(a.vault_path()) == b.current_bytes());
  EXPECT_EQ(down->local_hash, a.file_digest());

  // Both change: merged against the base, timed as one stage.
  a.world.add("甲方新增");
  b.world.add("乙方新增");
  // b uploads before a runs, so a finds both its own file and the server's copy changed since the
  // base, which is the one case that merges.
  ASSERT_EQ(b.run()->status, "uploaded");
  auto merged = a.run();
  ASSERT_TRUE(merged) << merged.error();
  EXPECT_EQ(merged->status, "merged");
  EXPECT_EQ(merged->message, "已按共同同步基线自动合并本机与其他设备的业务修改。");
  EXPECT_EQ(a.take_stages(), compared_then("merge_encrypt_upload"));
  // After a merge the server and the local file hold the same encrypted bytes, not merely the same
  // records; a second encryption would give a different hash.
  EXPECT_TRUE(a.current_bytes() == read_file_text(a.vault_path()));
  EXPECT_EQ(merged->local_hash, a.file_digest());
  EXPECT_EQ(a.settings().status, "synced");
}

// Runs made with run(false) have no merge base to work from, so changes on both sides end in a
// conflict where run() would merge them.
TEST(SyncRun, BothChangedWithoutABaseStopsAndAFailedMergeIsStillTimed) {
  SyncServerRig rig;
  SyncedDevice a(rig);
  a.ready_for_runs("device-1");
  ASSERT_TRUE(a.run(false));
  SyncedDevice b(rig);
  b.open_copy_of(a);
  b.ready_for_runs("device-2");
  ASSERT_TRUE(b.run(false));
  b.world.add("乙方新增");
  ASSERT_EQ(b.run(false)->status, "uploaded");
  a.world.add("甲方新增");
  const std::string before = read_file_text(a.vault_path());
  // Drops the stages of a's first run, so the check below sees the conflicting run alone.
  a.take_stages();

  auto conflict = a.run(false);
  ASSERT_TRUE(conflict) << conflict.error();
  EXPECT_EQ(conflict->status, "conflict");
  EXPECT_EQ(conflict->message,
            "本机与其他设备都有业务修改，但缺少可验证的共同同步基线，已保留两端版本并停止自动覆盖。");
  EXPECT_EQ(a.take_stages(), kCompared);
  EXPECT_EQ(a.settings().status, "conflict");
  // The pending mark stays set after a conflict, as the local change has not reached the server.
  EXPECT_TRUE(a.world.doc().backup_settings.remote.pending);
  EXPECT_TRUE(read_file_text(a.vault_path()) == before);
  EXPECT_TRUE(b.current_bytes() != before);

  // With a base the merge runs; its upload refused, the line is still written and the merged
  // version stays in the local file for the next run, while the merge base stays the version
  // both sides last agreed on (the merged one, written while the upload waited, is not left
  // behind).
  SyncedDevice c(rig);
  // The copy is taken from b, not a: a stopped in conflict, so b's file is the one the server
  // holds and c's first run is "unchanged".
  c.open_copy_of(b);
  c.ready_for_runs("device-3");
  ASSERT_EQ(c.run()->status, "unchanged");
  c.world.add("丙方新增");
  b.world.add("乙方再增");
  ASSERT_EQ(b.run()->status, "uploaded");
  c.take_stages();
  // The fault is used up by the failing run, so the last run in this test gets through without its
  // being cleared.
  c.fault(fakes::sync_endpoint::backups_post, "status", 500, R"({"error":"boom"})");
  auto failed = c.run();
  ASSERT_FALSE(failed);
  EXPECT_EQ(c.take_stages(), compared_then("merge_encrypt_upload"));
  EXPECT_TRUE(c.world.doc().backup_settings.remote.pending);
  std::set<std::string> titles;
  for (const auto& r : c.world.stored(vault::testing::kStrongPassword, "shared.enc").records) titles.insert(r.title);
  // Both titles must be there: c's own record and the one fetched from b, which shows that the
  // merge was saved before the upload was refused.
  EXPECT_TRUE(titles.count("丙方新增") && titles.count("乙方再增"));
  // Loads the base anew on each call, since it is checked before and after the last run. ASSERT
  // cannot be used in a lambda that returns a value, hence the EXPECT with an if behind it.
  const auto base_titles = [&] {
    std::set<std::string> out;
    auto base = load_merge_base(c.env.store, c.world.vault_id(), c.world.vault_key().span());
    EXPECT_TRUE(base && *base);
    if (base && *base)
      for (const auto& r : (*base)->records) out.insert(r.title);
    return out;
  };
  // Were c's record already in the base but absent from the server's copy, a three-way merge could
  // take it for a deletion by the other side.
  EXPECT_FALSE(base_titles().count("丙方新增"));
  const auto store_folder = c.world.ctx->locations().data_dir / "config" / "device-security";
  // No transaction file may be left in the device store after the failed run.
  for (const auto& entry : std::filesystem::directory_iterator(store_folder))
    EXPECT_EQ(entry.path().filename().string().find(".txn-"), std::string::npos) << entry.path();
  // The server still holds the other side's version: the next run merges again and sends it.
  ASSERT_EQ(c.run()->status, "merged");
  EXPECT_TRUE(c.current_bytes() == read_file_text(c.vault_path()));
  EXPECT_TRUE(base_titles().count("丙方新增") && base_titles().count("乙方再增"));
}

// The server keeps the upload but the answer is lost, so the device sees a failure. The next run
// compares the files, finds them equal and records the hash, rather than uploading again or
// reporting a conflict.
TEST(SyncRun, AnUploadStoredWithItsAnswerLostIsUnchangedNextTime) {
  SyncedDevice d;
  d.ready_for_runs();
  ASSERT_TRUE(d.run());
  d.world.add("新增");
  d.fault(fakes::sync_endpoint::backups_post, "drop_after_store");
  ASSERT_FALSE(d.run());
  auto next = d.run();
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(next->status, "unchanged");
  EXPECT_EQ(d.settings().last_sync_hash, d.file_digest());
}

TEST(SyncRun, TimingLinesNameTheStageTheMillisecondsAndTheVaultDigest) {
  SyncedDevice d;
  d.ready_for_runs();
  std::chrono::steady_clock::time_point t{};
  // Each reading moves the clock on by 7 ms, so a stage timed by one reading at its start and one
  // at its end lasts exactly 7.
  d.env.perf.now = [&t] { return t += std::chrono::milliseconds(7); };
  ASSERT_TRUE(d.run());
  ASSERT_EQ(d.perf_lines.size(), 1u);
  // The line carries the first 12 hex digits of the vault id's digest, not the id itself.
  const std::string ref = vault::hex_digest32(text_bytes(d.world.vault_id())).substr(0, 12);
  EXPECT_EQ(d.perf_lines[0], "sync_perf stage=local_read_hash duration_ms=7 vault_ref=" + ref + "\n");

  std::vector<std::string> lines;
  SyncPerf backwards{[&](std::string_view line) { lines.emplace_back(line); },
                     [] { return std::chrono::steady_clock::time_point{}; }};
  // The start lies one second after the fixed clock's reading, so the elapsed time would be -1000
  // ms; it is written as 0.
  log_sync_perf(backwards, "upload", "abc", std::chrono::steady_clock::time_point{} + std::chrono::seconds(1));
  EXPECT_EQ(lines, std::vector<std::string>{"sync_perf stage=upload duration_ms=0 vault_ref=abc\n"});
}

// While the rollout waits, uploads still go through, but the status says so in place of
// "uploaded". The first version and a later one are separate paths with their own messages, so
// both are run.
TEST(SyncRun, AWaitingRolloutIsRecordedOnBothUploads) {
  SyncedDevice waiting;
  waiting.ready_for_runs();
  waiting.server.fakes.sync().set_rollout("acct-1", "vault-1", false, 0);
  auto first = waiting.run();
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->status, "schema_rollout_waiting");
  EXPECT_EQ(first->message, "新同步协议等待放行；已继续使用兼容同步建立云端版本");
  // Without a change the second run would find equal files and never reach the upload.
  waiting.world.add("新增");
  auto next = waiting.run();
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(next->status, "schema_rollout_waiting");
  EXPECT_EQ(next->message, "新同步协议等待放行；本机版本已继续使用兼容同步");
  EXPECT_EQ(waiting.settings().status, "schema_rollout_waiting");
}

}  // namespace
}  // namespace tessaryn::sync
