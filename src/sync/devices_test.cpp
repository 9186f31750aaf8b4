// Several devices of one vault, each with its own data root, syncing through one fake service.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>

#include "common/encoding.hpp"
#include "support/files.hpp"
#include "sync/backups.hpp"
#include "sync/device_state.hpp"
#include "sync/merge_run.hpp"
#include "sync/run.hpp"
#include "sync/sync_test_support.hpp"
#include "sync/upload.hpp"
#include "vault/store/commit.hpp"
#include "vault/store/container.hpp"
#include "vault/store/master_password.hpp"

namespace tessaryn::sync {
namespace {

using vault::VaultSession;

// Collects titles in a set, so that two devices compare equal whatever order their records are in.
// Records sharing a title count once, which is why the tests give each added record a title of its
// own.
std::set<std::string> record_titles(SyncedDevice& d) {
  std::set<std::string> out;
  for (const auto& r : d.world.doc().records) out.insert(r.title);
  return out;
}

// A first device that created the vault and synced it, and `more` others that opened it.
struct Fleet {
  // Declared before the devices, which are built on it, so that it is destroyed after them.
  SyncServerRig rig;
  std::vector<std::unique_ptr<SyncedDevice>> devices;
  // Each device is set up and synced before the next one is made. A later device therefore opens a
  // copy of a vault that the first has already synced, and the whole fleet has had a successful
  // run before the test body starts.
  explicit Fleet(int count) {
    for (int i = 0; i < count; ++i) {
      devices.push_back(std::make_unique<SyncedDevice>(rig));
      SyncedDevice& d = *devices.back();
      if (i > 0) d.open_copy_of(*devices.front());
      d.ready_for_runs("device-" + std::to_string(i + 1));
      d.world.with_session([](VaultSession& s) { switch_remote_backup_on(s.data.backup_settings.remote); });
      EXPECT_TRUE(d.run());
    }
  }
  // The reference stays good for the life of the fleet, as the devices are held by pointer and not
  // inside the vector.
  SyncedDevice& operator[](std::size_t i) { return *devices[i]; }
};

// The three edits are made before any run, so each device starts from the same agreed version with
// one change of its own.
TEST(SyncDevices, ThreeDevicesConvergeOnEveryChange) {
  Fleet fleet(3);
  SyncedDevice &a = fleet[0], &b = fleet[1], &c = fleet[2];
  a.world.add("甲");
  b.world.add("乙");
  c.world.add("丙");
  // A uploads first, then B and C each merge what they find, so after three runs only C holds all
  // three records. A and B need one more run each to take them over.
  for (SyncedDevice* d : {&a, &b, &c, &a, &b}) {
    auto got = d->run();
    ASSERT_TRUE(got) << got.error();
  }
  const std::set<std::string> all = record_titles(a);
  EXPECT_TRUE(all.count("甲") && all.count("乙") && all.count("丙"));
  EXPECT_EQ(record_titles(b), all);
  EXPECT_EQ(record_titles(c), all);
  // Equal titles are not enough: the files must match the service's bytes. Comparing inside
  // EXPECT_TRUE keeps whole vault files out of the failure message.
  EXPECT_TRUE(read_file_text(a.vault_path()) == a.current_bytes());
  EXPECT_TRUE(read_file_text(b.vault_path()) == a.current_bytes());
  // A further run finds nothing to do, so the devices do not keep answering each other's versions
  // with new ones.
  for (SyncedDevice* d : {&a, &b, &c}) EXPECT_EQ(d->run()->status, "unchanged");
}

// Forces the order of the race with the fake service's hold, and not by timing: A's upload is on
// its way, B's completes, and A's is then let go and must be refused.
TEST(SyncDevices, ARaceHeldByTheServiceIsRefusedAndMergedNextRun) {
  Fleet fleet(2);
  SyncedDevice &a = fleet[0], &b = fleet[1];
  a.world.add("甲方");
  // A's manual upload has passed its check and waits at the service while B uploads.
  a.fault(fakes::sync_endpoint::vault_post, "hold");
  // Given a failure to begin with, as the thread assigns it by reference later. It may be read
  // only after the join.
  Result<ServerSyncOutcome> raced = fail(Error("not run"));
  std::thread upload([&] { raced = server_sync_upload(a.world.state, false, a.server.code(), *a.world.ctx, a.env); });
  // Waits until the service reports the held request. If B ran earlier, A's check could already
  // see B's version and there would be no race.
  while (fleet.rig.fakes.sync().held(fakes::sync_endpoint::vault_post) == 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  b.world.add("乙方");
  ASSERT_EQ(b.run()->status, "uploaded");
  // The hold must be released before the join, since the uploading thread is waiting for the
  // answer.
  fleet.rig.fakes.sync().release_hold(fakes::sync_endpoint::vault_post);
  upload.join();

  ASSERT_FALSE(raced);
  EXPECT_EQ(raced.error(), kServerSyncConflict);
  // The refused upload keeps A's change marked as pending, and the next run picks it up and merges
  // it.
  EXPECT_TRUE(a.world.doc().backup_settings.remote.pending);
  auto merged = a.run();
  ASSERT_TRUE(merged) << merged.error();
  EXPECT_EQ(merged->status, "merged");
  EXPECT_EQ(b.run()->status, "downloaded");
  EXPECT_EQ(record_titles(a), record_titles(b));
  EXPECT_TRUE(record_titles(a).count("甲方") && record_titles(a).count("乙方"));
}

// A changes the password while B, still under the old one, adds records. The merge must carry the
// new key header together with B's records, and must not bring the old password back to life.
TEST(SyncDevices, APasswordChangedOnOneDeviceOpensEveryMergedCopy) {
  Fleet fleet(2);
  SyncedDevice &a = fleet[0], &b = fleet[1];
  const SecretString old_password(vault::testing::kStrongPassword);
  const SecretString new_password(vault::testing::kOtherStrongPassword);
  a.world.with_session([&](VaultSession& s) {
    ASSERT_TRUE(vault::change_master_password_core(s, old_password, new_password, "", *a.world.ctx));
  });
  b.world.add("乙方新增");
  b.world.add("乙方再增");
  ASSERT_EQ(a.run()->status, "uploaded");
  auto merged = b.run();
  ASSERT_TRUE(merged) << merged.error();
  EXPECT_EQ(merged->status, "merged");
  ASSERT_EQ(a.run()->status, "downloaded");

  for (SyncedDevice* d : {&a, &b}) {
    // Read from disk and not from the session, since the question is which password opens the file
    // each device has stored.
    const auto file = vault::read_vault_file(read_file_text(d->vault_path()));
    ASSERT_TRUE(file);
    EXPECT_TRUE(vault::open_vault_with_password(*file, new_password.bytes()));
    // Checking the new password alone would not show that the old one has stopped working.
    EXPECT_FALSE(vault::open_vault_with_password(*file, old_password.bytes()));
  }
  EXPECT_TRUE(record_titles(a).count("乙方再增"));
  // Both sides must also agree on the security epoch, as a later merge is decided by comparing it.
  EXPECT_EQ(a.world.doc().sync_metadata.security_epoch, b.world.doc().sync_metadata.security_epoch);
}

// Restoring an older backup is a change in its own right. If the next run treated the restored
// file as merely out of date, it would bring the dropped record back from the service.
TEST(SyncDevices, ARestoredBackupStaysAndReachesTheOtherDevice) {
  Fleet fleet(2);
  SyncedDevice &a = fleet[0], &b = fleet[1];
  // Taken before the new record is added, so this backup cannot contain it.
  const std::string first_backup = a.served()->backups.front().id;
  a.world.add("恢复前新增");
  ASSERT_EQ(a.run()->status, "uploaded");
  ASSERT_EQ(b.run()->status, "downloaded");
  ASSERT_TRUE(record_titles(b).count("恢复前新增"));

  auto restored = server_sync_download_backup(a.world.state, first_backup, "", a.server.code(), *a.world.ctx, a.env);
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_FALSE(record_titles(a).count("恢复前新增"));
  // Must upload the restored version, not merge or download the newer one the service still holds.
  auto run = a.run();
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->status, "uploaded");
  EXPECT_FALSE(record_titles(a).count("恢复前新增"));
  // B had the record and now loses it through an ordinary download.
  ASSERT_EQ(b.run()->status, "downloaded");
  EXPECT_FALSE(record_titles(b).count("恢复前新增"));
}

// Two devices that each added a record since they last agreed: the first one's next run merges.
struct BothAdded {
  // Must come before the two references, which are bound to its elements: members are initialised
  // in the order they are declared.
  Fleet fleet;
  SyncedDevice &a, &b;
  // B's change is uploaded and A's is only local. A's next run thus finds a newer version on the
  // service and a change of its own, which is the case that calls for a merge.
  BothAdded() : fleet(2), a(fleet[0]), b(fleet[1]) {
    b.world.add("乙方");
    EXPECT_EQ(b.run()->status, "uploaded");
    a.world.add("甲方");
  }
};

// The merged version is already in the local file when the service's answer is checked. A wrong
// answer therefore fails the run without losing the merge, which stays marked as still to be
// uploaded.
TEST(MergeRun, KeepsThisDevicesHistoryAndAWrongAnswerLeavesTheMergePending) {
  BothAdded both;
  SyncedDevice& a = both.a;
  // Gives A's login history and scan time values that the test can recognise afterwards. The merge
  // must keep them and not take B's.
  a.world.with_session([](VaultSession& s) {
    s.data.login_history.clear();
    s.data.password_health.last_local_scan_at = "2025-01-01T00:00:00Z";
  });
  const std::string served = a.current_bytes();
  // The fault is in the answer to the upload, not in the download, so the run gets as far as
  // merging and fails only when it compares that answer.
  a.fault(fakes::sync_endpoint::backups_post, "wrong_size");
  auto got = a.run();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), kMergeDigestMismatch);
  // The merged version is the local file and the next run's local change.
  const auto doc = a.world.doc();
  EXPECT_TRUE(doc.login_history.empty());
  EXPECT_EQ(doc.password_health.last_local_scan_at, "2025-01-01T00:00:00Z");
  EXPECT_EQ(doc.server_sync.status, "pending");
  EXPECT_TRUE(doc.backup_settings.remote.pending);
  std::set<std::string> stored;
  // Looks at the vault as stored, to show that both records reached the disk and not only the
  // session.
  for (const auto& r : a.world.stored().records) stored.insert(r.title);
  EXPECT_TRUE(stored.count("甲方") && stored.count("乙方"));
  EXPECT_EQ(doc.sync_metadata.schema_version, 1u);
}

// A merged file that cannot be written leaves the file on disk as it was, and the session with the
// merged document under the chosen envelope, whole: its ciphertext is the one that envelope came
// with. With the disk working again, the next run merges and both records reach both devices.
TEST(MergeRun, AnUnwrittenMergeKeepsTheChosenEnvelopeWhole) {
  // Lets small writes through and refuses those above 4096 bytes, so 4096 itself still passes. The
  // vault file is meant to fail while small entries can still be written.
  struct FailingLargeWrites final : platform::FileOps {
    bool failing = true;
    Status write_all(int fd, std::span<const std::uint8_t> bytes) override {
      if (failing && bytes.size() > 4096) return fail(std::string("disk full"));
      return FileOps::write_all(fd, bytes);
    }
  };
  BothAdded both;
  SyncedDevice& a = both.a;
  const std::string file_before = read_file_text(a.vault_path());
  std::string own_ciphertext;
  a.world.with_session([&](VaultSession& s) { own_ciphertext = s.file.data_ciphertext; });
  const std::string served = a.current_bytes();
  FailingLargeWrites ops;
  // Put in only after the fixture is complete, so the setup runs with working files.
  a.world.ctx->env.files = &ops;
  auto got = a.run();
  ASSERT_FALSE(got);
  EXPECT_EQ(read_file_text(a.vault_path()), file_before);
  a.world.with_session([&](VaultSession& s) {
    // Must be checked on its own: searching for an empty string succeeds at position 0, so the
    // next line would accept an empty ciphertext.
    EXPECT_FALSE(s.file.data_ciphertext.empty());
    // Either envelope may have been chosen. What counts is that the ciphertext is a whole one, A's
    // own or the one in the served file, and not empty or half replaced.
    EXPECT_TRUE(s.file.data_ciphertext == own_ciphertext || served.find(s.file.data_ciphertext) != std::string::npos);
    std::set<std::string> titles;
    for (const auto& r : s.data.records) titles.insert(r.title);
    EXPECT_TRUE(titles.count("甲方") && titles.count("乙方"));
  });
  ops.failing = false;
  // A has to run first: it merges and uploads, and B then fetches the result.
  ASSERT_TRUE(a.run());
  ASSERT_TRUE(both.b.run());
  for (SyncedDevice* d : {&a, &both.b}) {
    const auto titles = record_titles(*d);
    EXPECT_TRUE(titles.count("甲方") && titles.count("乙方"));
  }
}

// The merge base a merge run stores is the merged document as the vault file stores it, with the
// answer's bookkeeping in place.
TEST(MergeRun, StoresTheMergedDocumentAsItsBase) {
  BothAdded both;
  SyncedDevice& a = both.a;
  auto got = a.run();
  ASSERT_TRUE(got) << got.error();
  ASSERT_EQ(got->status, "merged");
  auto path = a.env.store.device_secure_store_path(vault::kSyncBaseEntry, a.world.vault_id());
  ASSERT_TRUE(path);
  // The base is sealed under the vault key, so it is read back with that key and the vault's id.
  auto read = a.env.store.read_vault_sealed_blob(*path, vault::kSyncBaseEntry, a.world.vault_id(),
                                                 a.world.vault_key().span());
  ASSERT_TRUE(read && read->plaintext);
  EXPECT_FALSE(read->user_key_only);
  const SecretBytes& plain = *read->plaintext;
  auto doc = a.world.doc();
  EXPECT_EQ(doc.server_sync.status, "synced");
  // Serialised by the same function that makes the storable form of the document. The comparison
  // is of text, so a bookkeeping field filled in after the base was stored would show as a
  // difference.
  const WipedString expected = vault::storable_text(doc);
  EXPECT_TRUE(std::string_view(reinterpret_cast<const char*>(plain.data()), plain.size()) ==
              std::string_view(expected.data(), expected.size()));
}

// With equal epochs only two different operation ids forbid a merge. The server may be exactly one
// ahead if it names its operation. This device may be ahead only while its own re-key waits and
// has an id.
TEST(MergeRun, TheSecurityEpochRule) {
  // l and r are the local and the remote epoch, lop and rop the matching operation ids.
  struct Row {
    const char* name;
    std::uint64_t l, r;
    const char *lop, *rop;
    bool rekey_pending;
    bool mergeable;
  };
  const Row rows[] = {
      {"equal, no ids", 1, 1, "", "", false, true},
      {"equal, only the local id", 2, 2, "op-a", "", false, true},
      {"equal, the same id", 2, 2, "op-a", "op-a", false, true},
      {"equal, two ids", 2, 2, "op-a", "op-b", false, false},
      {"the server one re-key ahead", 1, 2, "", "op-b", false, true},
      {"the server ahead without an id", 1, 2, "", "", false, false},
      {"the server two ahead", 1, 3, "", "op-b", false, false},
      {"this device ahead, no re-key waiting", 2, 1, "op-a", "", false, false},
      {"this device ahead, its re-key waiting", 2, 1, "op-a", "", true, true},
      {"this device ahead without an id", 2, 1, "", "", true, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    vault::SyncMetadata local, remote;
    local.security_epoch = row.l;
    local.security_operation_id = row.lop;
    remote.security_epoch = row.r;
    remote.security_operation_id = row.rop;
    EXPECT_EQ(security_epochs_mergeable(local, remote, row.rekey_pending), row.mergeable);
  }

  // The header of the newer epoch, raised to the higher generation.
  vault::VaultFile own, theirs;
  own.generation = 9;
  own.salt = "own";
  theirs.generation = 5;
  theirs.salt = "theirs";
  vault::SyncMetadata local, remote;
  local.security_epoch = 1;
  remote.security_epoch = 2;
  // The remote epoch 2 beats the local 1, so the salt is the remote one. The generation is the
  // higher of 9 and 5, whichever header is chosen, so 9.
  auto chosen = merged_envelope(own, theirs, local, remote, false);
  EXPECT_EQ(chosen.salt, "theirs");
  EXPECT_EQ(chosen.generation, 9u);
  // With the last argument true, this device's header is kept even though its epoch is the lower
  // one.
  EXPECT_EQ(merged_envelope(own, theirs, local, remote, true).salt, "own");
  // Equal epochs give no reason to change the header, so this device's own stays.
  remote.security_epoch = 1;
  EXPECT_EQ(merged_envelope(own, theirs, local, remote, false).salt, "own");
}

}  // namespace
}  // namespace tessaryn::sync
