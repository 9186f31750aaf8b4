/*
 * Drives run_locked_sync against a fake sync service and checks the outcome together with what is
 * left behind: the vault file, its previous copy, the backups and the stored sync state. A typical
 * test builds a rig, takes the server's copy while the vault is still open, locks, saves a device
 * state and calls run(). The order matters, because the state records the digest of the file on
 * disk at that moment.
 */
#include "sync/locked_sync.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/device.hpp"
#include "support/files.hpp"
#include "sync/device_state.hpp"
#include "sync/sync_test_support.hpp"
#include "vault/codec/readers.hpp"
#include "vault/store/key_header.hpp"
#include "vault/store/master_password.hpp"
#include "vault/store/session_commands.hpp"
#include "vault/store/vault_file_io.hpp"

namespace tessaryn::sync {
namespace {

namespace fs = std::filesystem;

// A locked vault whose device holds its sync state and credential for the fakes' service, the
// service's vault named by the vault's own id (as the program's are). The device state names a
// second listener, which must never be called.
struct LockedSyncRig {
  SyncServerRig server;
  fakes::FakeServices elsewhere;
  SyncWorld world;
  SyncEnv env = sync_env_for(*world.ctx);
  std::shared_ptr<SyncFlights> flights = SyncFlights::create();
  std::string path = world.file();
  std::string vault_id = world.envelope().vault_id;
  std::vector<std::string> backups_made;

  LockedSyncRig() {
    env.env = server.env;
    env.call = server.call();
    // Reads the file at the moment the hook is called, so backups_made tells when the backup ran:
    // the old text means before the replacement, the server's text after it. The hook captures
    // this, so the rig must stay where it was built.
    world.ctx->hooks.backups.create_versioned_backup = [this](const std::string& p, const std::string&,
                                                              std::uint32_t keep) -> Status {
      EXPECT_EQ(keep, kLockedBackupKeep);
      backups_made.push_back(read_file_text(p));
      return ok();
    };
    LocalDeviceCredential device = new_local_device_credential(system_random(), "desk-7");
    device.device_id = "device-1";
    EXPECT_TRUE(env.store.upsert_local_device_credential(vault_id, std::move(device)));
    fakes::SyncFakeDevice registered;
    registered.device_id = "device-1";
    registered.device_name = "test";
    registered.platform = "Linux";
    auto [backup, sync] = server.fakes.sync().seed_device("acct-1", vault_id, registered);
    EXPECT_TRUE(store_device_sync_credential(env.store, vault_id, DeviceSyncCredential(backup, sync)));
  }
  std::string local_text() { return read_file_text(path); }
  std::string digest_of(const std::string& text) { return vault::hex_digest32(text_bytes(text)); }
  // The state as a device that last synced the file now on disk.
  LocalDeviceSyncState state(bool automatic = true) {
    LocalDeviceSyncState s;
    s.vault_id = vault_id;
    s.server_url = elsewhere.service_url("sync");
    s.account_id = "acct-1";
    s.automatic = automatic;
    s.remote_version = "v-old";
    s.remote_hash = "old-hash";
    // The digest of the current file is what makes a run see no local change, so call state()
    // after the last edit. A test that wants a local change overwrites this field afterwards.
    s.last_sync_hash = digest_of(local_text());
    s.status = "synced";
    return s;
  }
  void save(const LocalDeviceSyncState& s) { EXPECT_TRUE(save_device_sync_state(env.store, s)); }
  LocalDeviceSyncState stored_state() {
    auto s = load_device_sync_state(env.store, vault_id);
    EXPECT_TRUE(s && *s);
    return s && *s ? **s : LocalDeviceSyncState{};
  }
  void seed(std::string bytes, std::uint64_t generation) {
    server.fakes.sync().seed_file("acct-1", vault_id, std::move(bytes), "v-new", generation,
                                  server.fakes.clock().now_ms());
  }
  // The next version of the vault as another device uploads it; the local file stays.
  std::string newer_copy(const std::string& title = "来自另一台设备") {
    // The copy keeps the vault's own key header, which is why a run can accept it; cases that need
    // another header edit the result.
    return world.sealed_copy_text([&](vault::VaultData& d) {
      d.records.push_back(vault::Record{});
      d.records.back().id = "remote-record";
      d.records.back().title = title;
    });
  }
  Result<ServerSyncOutcome> run() { return run_locked_sync(path, "", *flights, *world.ctx, env); }
  void lock() { ASSERT_TRUE(vault::lock_vault(world.state)); }
};

std::uint64_t generation_of(const std::string& text) { return vault::read_vault_file(text)->generation; }

// Another value of the same length whatever the text was (a swap of two equal characters would
// change nothing).
void flip_first_base64_char(std::string& text) { text[0] = text[0] == 'A' ? 'B' : 'A'; }

std::string upper_text(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

// Being switched off is a successful outcome, not an error. Without a saved state the run still
// reports the local digest, and with automatic sync off it repeats the remote version and hash
// last stored; neither sends a request.
TEST(LockedSync, NotConfiguredOrSwitchedOffIsDisabled) {
  LockedSyncRig r;
  r.lock();
  auto none = r.run();
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(none->status, "disabled");
  EXPECT_EQ(none->message, kLockedNotConfiguredMessage);
  EXPECT_EQ(none->local_hash, r.digest_of(r.local_text()));

  r.save(r.state(false));
  auto off = r.run();
  ASSERT_TRUE(off) << off.error();
  EXPECT_EQ(off->status, "disabled");
  EXPECT_EQ(off->message, kLockedAutomaticOffMessage);
  EXPECT_EQ(off->remote_version, "v-old");
  EXPECT_EQ(off->remote_hash, "old-hash");
  EXPECT_TRUE(r.server.sync_requests().empty());
}

TEST(LockedSync, SameFileOnTheServerIsUnchangedAndMarksSynced) {
  LockedSyncRig r;
  r.lock();
  const std::string local = r.local_text();
  LocalDeviceSyncState s = r.state();
  // The recorded digest is overwritten so that it does not vouch for the file: the run has to find
  // both sides equal by themselves and write the right digest back.
  s.last_sync_hash = "";
  r.save(s);
  r.seed(local, generation_of(local));
  auto got = r.run();
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->status, "unchanged");
  EXPECT_EQ(got->message, kLockedUnchangedMessage);
  const LocalDeviceSyncState after = r.stored_state();
  EXPECT_EQ(after.status, "synced");
  EXPECT_FALSE(after.pending);
  EXPECT_EQ(after.last_sync_hash, r.digest_of(local));
  EXPECT_EQ(after.remote_version, "v-new");
  EXPECT_EQ(r.local_text(), local);
}

// The device tokens and the configured sync token go to the configured service only.
TEST(LockedSync, NewerServerVersionIsFastForwardedAndOpens) {
  LockedSyncRig r;
  const std::string newer = r.newer_copy();
  r.lock();
  const std::string local = r.local_text();
  LocalDeviceSyncState s = r.state();
  // Surrounding spaces and upper case must not count as a difference. Compared character by
  // character, the untouched file would look edited and the run would answer pending instead of
  // downloaded.
  s.last_sync_hash = "  " + upper_text(r.digest_of(local)) + " ";
  r.save(s);
  const std::uint64_t local_generation = generation_of(local);
  // One generation ahead is enough: a local file at generation 3 gives way to a server copy at 4,
  // and both generations in the outcome then read 4.
  r.seed(newer, local_generation + 1);
  auto got = r.run();
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->status, "downloaded");
  EXPECT_EQ(got->message, kLockedDownloadedMessage);
  EXPECT_EQ(got->local_generation, local_generation + 1);
  EXPECT_EQ(got->remote_generation, local_generation + 1);
  EXPECT_EQ(r.local_text(), newer);
  EXPECT_EQ(read_file_text(vault::previous_file_path(r.path)), local);
  EXPECT_EQ(r.backups_made, std::vector<std::string>{local});
  const LocalDeviceSyncState after = r.stored_state();
  EXPECT_EQ(after.status, "synced");
  EXPECT_EQ(after.last_sync_hash, r.digest_of(newer));

  const auto requests = r.server.sync_requests();
  // An empty list would let the loop below pass without checking a single token.
  ASSERT_FALSE(requests.empty());
  for (const auto& request : requests)
    EXPECT_EQ(request.header("x-sync-token"), fakes::SyncFake::kDefaultSyncToken);
  EXPECT_TRUE(r.elsewhere.requests().empty());

  // The anchor follows the installed file: the vault opens with the other device's record.
  ASSERT_TRUE(r.world.unlock());
  EXPECT_EQ(r.world.stored_record("remote-record").title, "来自另一台设备");
  // Nothing new since: the next run finds both sides equal.
  ASSERT_TRUE(vault::lock_vault(r.world.state));
  auto again = r.run();
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->status, "unchanged");
}

// Each case gets a fresh rig and breaks a condition for installing. A local edit or an older
// server copy leaves the state pending for the sync after unlocking; a different vault id or key
// header is an error that leaves the state synced. The vault file, its previous copy and the
// backups must stay untouched throughout.
TEST(LockedSync, WhatItMayNotInstallLeavesTheFileAlone) {
  struct Case {
    const char* name;
    std::function<std::string(LockedSyncRig&)> remote;  // the server's bytes
    bool local_changed;
    std::string error;      // empty: an outcome of `status`
    std::string status;
    std::string state_after;
  };
  // Edits the envelope and writes it back without sealing the contents again, which suffices
  // because the run judges the envelope and decrypts nothing.
  const auto rewrite = [](std::string text, const std::function<void(vault::VaultFile&)>& edit) {
    vault::VaultFile f = *vault::read_vault_file(text);
    edit(f);
    const WipedString out = vault::write_vault_file_text(f);
    return std::string(out.data(), out.size());
  };
  const std::vector<Case> cases = {
      {"server not newer", [](LockedSyncRig& r) {
         // Copied before the local vault gains a record, so the server is left with the lower
         // generation. The saved digest is taken later, from the newer local file, so no local
         // change shows and the generation check has to stop the install.
         std::string older = r.local_text();
         r.world.add("本机新记录");
         return older;
       }, false,
       std::string(kLockedRemoteNotNewer), "", "pending"},
      {"local changes", [](LockedSyncRig& r) { return r.newer_copy(); }, true, "", "pending", "pending"},
      {"another vault", [](LockedSyncRig& r) {
         // The rig fixed its path and vault_id when it was built, so creating a second vault
         // changes neither. Its bytes are seeded under the first vault's id, and the id inside the
         // envelope gives them away.
         EXPECT_TRUE(r.world.create(vault::testing::kStrongPassword, "other.enc"));
         return read_file_text(r.world.file("other.enc"));
       }, false, std::string(kLockedVaultIdMismatch), "", "synced"},
      {"another salt", [&](LockedSyncRig& r) {
         return rewrite(r.newer_copy(), [](vault::VaultFile& f) { flip_first_base64_char(f.salt); });
       }, false, std::string(kLockedRemoteKeyChanged), "", "synced"},
      {"another wrapped key", [&](LockedSyncRig& r) {
         return rewrite(r.newer_copy(), [](vault::VaultFile& f) { flip_first_base64_char(f.wrapped_vault_key); });
       }, false, std::string(kLockedRemoteKeyChanged), "", "synced"},
      {"another key mode", [&](LockedSyncRig& r) {
         return rewrite(r.newer_copy(), [](vault::VaultFile& f) {
           f.key_mode = vault::KeyMode::remote_assisted;
           f.server_share_version = 1;
         });
       }, false, std::string(kLockedRemoteKeyChanged), "", "synced"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LockedSyncRig r;
    const std::string remote = c.remote(r);
    r.lock();
    const std::string local = r.local_text();
    const std::string previous = read_file_text(vault::previous_file_path(r.path));
    LocalDeviceSyncState s = r.state();
    // A digest other than the file's own reads as a change made since the last sync.
    if (c.local_changed) s.last_sync_hash = r.digest_of("an older file");
    r.save(s);
    r.seed(remote, generation_of(remote));
    auto got = r.run();
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(got->status, c.status);
      EXPECT_EQ(got->message, kLockedPendingMessage);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), c.error);
    }
    EXPECT_EQ(r.local_text(), local);
    EXPECT_EQ(read_file_text(vault::previous_file_path(r.path)), previous);
    EXPECT_TRUE(r.backups_made.empty());
    const LocalDeviceSyncState after = r.stored_state();
    EXPECT_EQ(after.status, c.state_after);
    EXPECT_EQ(after.pending, c.state_after == "pending");
  }
}

TEST(LockedSync, RunOfTheSameVaultAlreadyInFlightIsRefused) {
  LockedSyncRig r;
  r.lock();
  r.save(r.state());
  // The result stays in scope across run(), which keeps the vault's id taken. The empty request
  // list then shows that the hold is tried before the server is contacted.
  auto held = r.flights->enter(r.vault_id);
  ASSERT_TRUE(held);
  auto got = r.run();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), kSyncAlreadyRunning);
  EXPECT_TRUE(r.server.sync_requests().empty());
}

// No device state is saved here, and a readable file would be answered with disabled. Getting a
// file error instead shows that the file is read and parsed before a missing state is reported.
TEST(LockedSync, UnreadableOrDamagedLocalFile) {
  LockedSyncRig r;
  r.lock();
  fs::remove(r.path);
  EXPECT_EQ(r.run().error(), kLockedLocalReadFailed);
  tessaryn::testing::write_file_text(r.path, "{\"format\":1");
  EXPECT_EQ(r.run().error(), kLockedLocalFormatInvalid);
}

// A file under the header a password change replaced, put in place of this device's file, must
// not let the server's copy under that same header in: the header is checked against the one
// this device holds, not only against the file beside it.
TEST(LockedSync, AServerCopyUnderAReplacedHeaderIsRefusedEvenOverAFileUnderIt) {
  LockedSyncRig r;
  ASSERT_TRUE(vault::save_vault(r.world.state, *r.world.ctx));
  const std::string before = r.local_text();
  ASSERT_TRUE(vault::change_master_password(r.world.state, SecretString(vault::testing::kStrongPassword),
                                            SecretString(vault::testing::kOtherStrongPassword), std::nullopt,
                                            *r.world.ctx));
  // The server's copy is made after the password change and then given the old header back. Its
  // header therefore equals that of the file put on disk below while its generation is higher, so
  // neither of those comparisons can refuse it; the header this device holds must.
  nlohmann::json spliced = nlohmann::json::parse(r.newer_copy());
  const nlohmann::json old = nlohmann::json::parse(before);
  for (const char* member : {"salt", "kdf_params", "wrapping_nonce", "wrapped_vault_key"}) spliced[member] = old[member];
  const std::string served = spliced.dump(2);
  r.lock();
  // Written before state() is called, so the recorded digest matches this file and the refusal
  // cannot come from a local change.
  tessaryn::testing::write_file_text(r.path, before);
  r.save(r.state());
  r.seed(served, generation_of(served));
  ASSERT_GT(generation_of(served), generation_of(before));

  auto got = r.run();
  ASSERT_FALSE(got) << got->status;
  // Not kLockedRemoteKeyChanged, which stands for a server header that differs from the local
  // file's; here those two are the same.
  EXPECT_EQ(got.error(), vault::kOlderKeyHeaderFromServer);
  EXPECT_EQ(r.local_text(), before);
  EXPECT_TRUE(r.backups_made.empty());
}

}  // namespace
}  // namespace tessaryn::sync
