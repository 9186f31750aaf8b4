/*
 * Checks the sync state a device keeps for a vault in its own store, outside the vault file.
 * DeviceStateWorld installs the hooks first and then commits settings that look already synced, so
 * a state entry exists before a test body starts. From there the tests change the session, the
 * entry or the credential, go through a commit or a lock and unlock, and compare three views: the
 * session's document, the stored vault file and the stored state. Two tests need no world: one
 * pins the JSON form of the state, the other the JSON and bookkeeping of a sync outcome.
 */
#include "sync/device_state.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "sync/credentials.hpp"
#include "sync/outcome.hpp"
#include "sync/sync_test_support.hpp"
#include "vault/store/commit.hpp"
#include "vault/store/session_commands.hpp"

namespace tessaryn::sync {
namespace {

// A synced vault whose commits and unlocks keep this device's sync state, as the program's do.
struct DeviceStateWorld : testing::SyncWorld {
  // The hooks must be in place before the commit at the end, because that commit is what writes
  // the first state entry. The settings carry a non-blank last_sync_hash and vault_id, since a
  // commit skips the state when either is blank.
  DeviceStateWorld() {
    install_device_state_hooks(*ctx);
    with_session([](vault::VaultSession& s) {
      vault::ServerSyncSettings& sync = s.data.server_sync;
      sync.enabled = true;
      sync.automatic = true;
      sync.server_url = "https://sync.example.com";
      sync.account_id = "acct";
      sync.vault_id = s.data.vault_id;
      sync.remote_version = "rv-1";
      sync.remote_hash = "rh-1";
      sync.last_sync_hash = "lh-1";
      sync.last_sync_at = "2025-01-01T09:00:00Z";
      sync.status = "synced";
    });
    // EXPECT is used because gtest's ASSERT macros return from the function and do not compile in
    // a constructor.
    EXPECT_TRUE(commit());
  }
  // Starts from ok() and takes the commit's result out through the captured reference, as the
  // lambda itself returns nothing.
  Status commit() {
    Status st = ok();
    with_session([&](vault::VaultSession& s) { st = vault::commit_vault_change(s, *ctx); });
    return st;
  }
  // Drives the unlock hook on a real round trip: what the session holds afterwards comes from the
  // vault file plus the device state. The first step that fails ends it, and its error is
  // returned.
  Status lock_and_unlock() {
    if (auto st = vault::lock_vault(state); !st) return st;
    auto view = unlock();
    if (!view) return fail(view.error());
    return ok();
  }
  // An empty result normally means that no entry is stored. A failed load also gives an empty
  // result, but it records a test failure with the error text, so the two cannot be confused in a
  // passing test.
  std::optional<LocalDeviceSyncState> stored_state() {
    auto loaded = load_device_sync_state(device_store(), vault_id());
    EXPECT_TRUE(loaded) << (loaded ? "" : loaded.error());
    return loaded ? *loaded : std::nullopt;
  }
  std::filesystem::path state_path() { return *device_store().device_secure_store_path(vault::kSyncStateEntry, vault_id()); }
  // Goes around the JSON writer so that a test can plant text the reader must refuse. The ASSERT
  // returns only from this helper: after a failed write the calling test is marked failed but goes
  // on.
  void write_raw_state(std::string_view text) {
    ASSERT_TRUE(device_store().write_device_secure_blob(
        state_path(), std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
  }
  vault::ServerSyncSettings settings() { return doc().server_sync; }
};

// The writer's text is compared whole, which fixes both the key order and that empty and false
// fields are written too. The reader is looser about order, blanks and unknown keys, but strict
// about the shape of the JSON.
TEST(DeviceSyncStateText, ReadsLenientlyWritesInOrder) {
  LocalDeviceSyncState state;
  state.vault_id = "v";
  state.status = "synced";
  state.automatic = true;
  EXPECT_EQ(std::string(write_device_sync_state_json(state).data()),
            R"({"vault_id":"v","server_url":"","account_id":"","automatic":true,"remote_version":"","remote_hash":"",)"
            R"("last_sync_hash":"","last_sync_at":"","status":"synced","pending":false,"automatic_opt_out":false,)"
            R"("automatic_enable_prompt":false,"last_sync_generation":0,"locked_install_hash":"","locked_replaced_hash":""})");
  // Each pair is a text and whether it must be readable. An object may miss keys, and an array of
  // four values is accepted although the writer puts out fifteen keys. A repeated key, a null for
  // a string, text after the closing brace and plain non-JSON are refused.
  const std::pair<std::string, bool> cases[] = {
      {R"( {"status":"s","vault_id":"v","unknown":1,"automatic_opt_out":true} )", true},
      {R"(["v","u","a",true])", true},
      {R"({"status":"a","status":"b"})", false},
      {R"({"vault_id":null})", false},
      {R"({"vault_id":"v"} x)", false},
      {"not json", false},
  };
  for (const auto& [text, readable] : cases) {
    auto read = read_device_sync_state_json(text);
    ASSERT_EQ(read.has_value(), readable) << text;
    if (!readable) {
      // The refused texts differ in what is wrong, yet the caller sees one and the same error for
      // them.
      EXPECT_EQ(read.error(), kDeviceSyncStateStoreFailed);
    } else {
      // Neither readable text gives these two fields, so they must come out at their defaults.
      EXPECT_FALSE(read->pending);
      EXPECT_FALSE(read->automatic_enable_prompt);
    }
  }
}

// A commit copies the document's sync settings into the device state, but the opt-out is this
// device's own choice and must survive that copy.
TEST(DeviceSyncState, CommitsMirrorTheSettingsAndKeepThisDevicesChoices) {
  DeviceStateWorld w;
  auto state = w.stored_state();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->status, "synced");
  EXPECT_EQ(state->remote_hash, "rh-1");
  EXPECT_TRUE(state->automatic);

  // The last two arguments are the opt-out and the enable prompt, in that order: here opted out,
  // with no prompt.
  ASSERT_TRUE(update_device_sync_state(w.device_store(), w.doc(), true, false));
  w.with_session([](vault::VaultSession& s) { s.data.server_sync.remote_version = "rv-2"; });
  ASSERT_TRUE(w.commit());
  EXPECT_EQ(w.stored_state()->remote_version, "rv-2");
  EXPECT_TRUE(w.stored_state()->automatic_opt_out);

  // Without a last-synced digest, or without a vault id, a commit leaves the state alone.
  for (const auto& [hash, vault_id] : {std::pair<std::string, std::string>{" \t", "keep"}, {"lh", "  "}}) {
    // The first turn blanks only the hash, with a space and a tab, so blank means white space as
    // well as empty. The second restores a hash and blanks the vault id instead, so each condition
    // is tested alone. The "rv-ignored" version would show up in the state if a commit wrote it.
    w.with_session([&](vault::VaultSession& s) {
      s.data.server_sync.last_sync_hash = hash;
      // "keep" is a marker of this loop and is not written to the settings.
      if (vault_id != "keep") s.data.server_sync.vault_id = vault_id;
      s.data.server_sync.remote_version = "rv-ignored";
    });
    ASSERT_TRUE(w.commit());
    EXPECT_EQ(w.stored_state()->remote_version, "rv-2");
  }
}

// Goes through the three outcomes of an unlock in turn: plain settings restored from the state, an
// opt-out, and a waiting prompt. Each later case overwrites the state entry first and then unlocks
// again, so the result cannot be left over from the session before.
TEST(DeviceSyncState, UnlockAppliesTheStateTheFileLeavesBlank) {
  DeviceStateWorld w;
  ASSERT_TRUE(w.lock_and_unlock());
  vault::ServerSyncSettings sync = w.settings();
  EXPECT_EQ(sync.status, "synced");
  EXPECT_EQ(sync.remote_version, "rv-1");
  EXPECT_EQ(sync.last_sync_hash, "lh-1");
  EXPECT_TRUE(sync.automatic);
  EXPECT_EQ(w.stored().server_sync.status, "");  // the file holds it blank

  // This device opted out: automatic off and "disabled", whatever the document says.
  ASSERT_TRUE(update_device_sync_state(w.device_store(), w.doc(), true, false));
  ASSERT_TRUE(w.lock_and_unlock());
  EXPECT_FALSE(w.settings().automatic);
  EXPECT_EQ(w.settings().status, "disabled");
  EXPECT_FALSE(w.doc().backup_settings.remote.pending);

  // A prompt: automatic sync and remote backups off until the user answers.
  ASSERT_TRUE(update_device_sync_state(w.device_store(), w.doc(), false, true));
  ASSERT_TRUE(w.lock_and_unlock());
  EXPECT_EQ(w.settings().status, "automatic_enable_prompt");
  EXPECT_FALSE(w.doc().backup_settings.remote.automatic);
}

// The entry is found under this vault's id, but the id written inside it has a blank on either
// side and so does not match exactly. Its status must then not reach the document, while the
// tokens, which come from the credential entry, still do.
TEST(DeviceSyncState, UnlockSetsOnlyTheTokensForAnotherVaultIdsState) {
  DeviceStateWorld w;
  LocalDeviceSyncState other = *w.stored_state();
  other.vault_id = " " + w.vault_id() + " ";
  other.status = "from-elsewhere";
  // Stored under the trimmed id, but naming the vault with blanks.
  const WipedString text = write_device_sync_state_json(other);
  w.write_raw_state(std::string_view(text.data(), text.size()));
  LocalDeviceCredential device = new_local_device_credential(system_random(), "desk-7");
  // Built before the device record is moved into the store below, because device_id cannot be
  // relied on after the move. The tokens stored for this device both start with this prefix.
  const std::string prefix = "v2." + device.device_id + ".";
  ASSERT_TRUE(w.device_store().upsert_local_device_credential(w.vault_id(), std::move(device)));
  ASSERT_TRUE(store_device_sync_credential(w.device_store(), w.vault_id(), {prefix + "b", prefix + "d"}));

  vault::VaultData doc = w.doc();
  doc.server_sync.status = "as-it-was";
  // The result is true although the status stays as it was: filling in the tokens already counts
  // as a change to the document.
  EXPECT_TRUE(*update_automatic_enable_prompt(w.device_store(), doc));
  EXPECT_EQ(doc.server_sync.status, "as-it-was");
  EXPECT_EQ(doc.server_sync.device_sync_token, prefix + "d");

  // Without a credential entry both tokens go.
  ASSERT_TRUE(set_automatic_sync_mode(w.device_store(), w.vault_id()));
  EXPECT_FALSE(*update_automatic_enable_prompt(w.device_store(), doc));
  // The two tokens are joined so that one comparison shows both are empty.
  EXPECT_EQ(doc.server_sync.backup_upload_token + doc.server_sync.device_sync_token, "");
}

// A state entry that cannot be read is moved to a name ending in ".damaged", and the commit or
// unlock that met it still succeeds. After the commit a new readable entry stands in its place,
// written from the document.
TEST(DeviceSyncState, ADamagedEntryIsSetAsideAndNeverBlocksCommitOrUnlock) {
  DeviceStateWorld w;
  const std::filesystem::path damaged = w.state_path().string() + ".damaged";
  // Valid in shape but refused by the reader, because the status key occurs twice.
  w.write_raw_state(R"({"status":"a","status":"b"})");
  ASSERT_TRUE(w.commit());
  EXPECT_TRUE(std::filesystem::exists(damaged));
  ASSERT_TRUE(w.stored_state());
  EXPECT_EQ(w.stored_state()->status, "synced");

  // Clears the copy left by the commit, so that the check after the unlock proves the unlock set
  // the entry aside itself.
  std::filesystem::remove(damaged);
  w.write_raw_state("[1,2");
  ASSERT_TRUE(w.lock_and_unlock());
  EXPECT_TRUE(std::filesystem::exists(damaged));
  EXPECT_TRUE(w.has_session());
}

// Follows the pending mark from the edit to the device state and, after a lock and unlock, back
// into the document.
TEST(DeviceSyncState, AnOfflineEditStaysPendingAcrossLockAndUnlock) {
  DeviceStateWorld w;
  // Remote backups after every change: the edit marks them pending (and the status says so).
  w.with_session([](vault::VaultSession& s) { switch_remote_backup_on(s.data.backup_settings.remote); });
  ASSERT_TRUE(w.commit());
  // The mark is cleared by hand in the session, so the true value seen after add_record can only
  // come from that edit.
  w.with_session([](vault::VaultSession& s) { s.data.backup_settings.remote.pending = false; });
  // No commit call follows: adding the record already updates the stored state, as the check on
  // pending below shows.
  ASSERT_TRUE(vault::add_record(w.state, w.input("offline edit"), w.content));
  EXPECT_TRUE(w.doc().backup_settings.remote.pending);
  EXPECT_TRUE(w.stored_state()->pending);
  ASSERT_TRUE(w.lock_and_unlock());
  EXPECT_TRUE(w.doc().backup_settings.remote.pending);
  EXPECT_EQ(w.settings().status, "backup_pending");
}

// Runs the steps on copies of the document, outside any commit, so that each check sees the effect
// of one step alone.
TEST(DeviceSyncState, TheDocumentStepsChangeOnlyWhatTheySay) {
  DeviceStateWorld w;
  vault::VaultData doc = w.doc();
  doc.server_sync.automatic = false;
  doc.backup_settings.remote.pending = false;
  const vault::VaultData before = doc;
  // With automatic sync off this must be a no-op, so both groups of settings are compared whole
  // with the copy taken before.
  mark_server_sync_pending(doc);
  EXPECT_EQ(doc.server_sync, before.server_sync);
  EXPECT_EQ(doc.backup_settings, before.backup_settings);
  doc.server_sync.automatic = true;
  // These two statuses say more than "pending" and must not be overwritten by it. The remote
  // backup is marked pending all the same, so the change is not forgotten.
  for (const char* kept : {"rekey_pending", "sync_schema_read_only"}) {
    doc.server_sync.status = kept;
    // Reset on each turn, otherwise the mark from the turn before would satisfy the check.
    doc.backup_settings.remote.pending = false;
    mark_server_sync_pending(doc);
    EXPECT_EQ(doc.server_sync.status, kept);
    EXPECT_TRUE(doc.backup_settings.remote.pending);
  }
  doc.server_sync.status = "synced";
  mark_server_sync_pending(doc);
  EXPECT_EQ(doc.server_sync.status, "pending");

  vault::VaultData fresh = w.doc();
  fresh.backup_settings.remote = {};
  // A count of 0 is replaced when the retry is set up: the check below expects 30.
  fresh.backup_settings.remote.keep_latest = 0;
  EXPECT_TRUE(*set_automatic_retry_pending(w.device_store(), fresh));
  EXPECT_EQ(fresh.server_sync.status, "automatic_retry_pending");
  EXPECT_EQ(fresh.backup_settings.remote.keep_latest, 30u);
  EXPECT_TRUE(fresh.backup_settings.remote.pending);
  // Records the opt-out in the device state. The two calls on `opted` below read it from there and
  // must both answer false, whatever the document itself says.
  ASSERT_TRUE(update_device_sync_state(w.device_store(), fresh, true, false));
  vault::VaultData opted = w.doc();
  EXPECT_FALSE(*set_automatic_retry_pending(w.device_store(), opted));
  EXPECT_FALSE(*prompt_automatic_sync_after_bootstrap(w.device_store(), opted));

  // Takes only the document and has no view of the device's opt-out, so it marks the re-key even
  // on the copy that was just refused a retry.
  mark_rekey_pending(opted);
  EXPECT_EQ(opted.server_sync.status, "rekey_pending");
  EXPECT_TRUE(opted.backup_settings.remote.pending);
}

// Run once for each choice, since the reset leads to a different status: a device that opted out
// stays "disabled", another one is asked again. The account stays on record while the hashes and
// the automatic and pending flags are cleared.
TEST(DeviceSyncState, LosingTheAuthorisationResetsTheStateAndForgetsTheCredential) {
  for (const bool opted_out : {false, true}) {
    SCOPED_TRACE(opted_out);
    DeviceStateWorld w;
    ASSERT_TRUE(update_device_sync_state(w.device_store(), w.doc(), opted_out, false));
    LocalDeviceCredential device = new_local_device_credential(system_random(), "desk-7");
    const std::string prefix = "v2." + device.device_id + ".";
    ASSERT_TRUE(w.device_store().upsert_local_device_credential(w.vault_id(), std::move(device)));
    ASSERT_TRUE(store_device_sync_credential(w.device_store(), w.vault_id(), {prefix + "b0", prefix + "d0"}));
    // The second store of a credential is what makes the ".previous" copy. Without it the test
    // could not show that the copy is removed as well.
    ASSERT_TRUE(store_device_sync_credential(w.device_store(), w.vault_id(), {prefix + "b", prefix + "d"}));
    const std::filesystem::path entry = *w.device_store().device_secure_store_path(vault::kSyncCredentialEntry, w.vault_id());
    ASSERT_TRUE(std::filesystem::exists(entry.string() + ".previous"));
    ASSERT_TRUE(set_automatic_sync_mode(w.device_store(), w.vault_id()));
    EXPECT_FALSE(std::filesystem::exists(entry)) << "the removed credential goes with its copy";
    EXPECT_FALSE(std::filesystem::exists(entry.string() + ".previous"));
    const LocalDeviceSyncState state = *w.stored_state();
    EXPECT_EQ(state.status, opted_out ? "disabled" : "automatic_enable_prompt");
    EXPECT_EQ(state.automatic_enable_prompt, !opted_out);
    EXPECT_EQ(state.account_id, "acct");
    EXPECT_EQ(state.remote_hash + state.last_sync_hash, "");
    EXPECT_FALSE(state.automatic || state.pending);
    // The load itself succeeds and holds no credential: a removed entry is not an error.
    EXPECT_FALSE(*load_device_sync_credential(w.device_store(), w.vault_id()));
  }
}

// The fixed clock stands at 1'700'000'000 seconds after the epoch, which is 2023-11-14T22:13:20Z,
// so each time taken from the clock can be compared as exact text.
TEST(SyncOutcome, WritesAllNineKeysAndMarksTheSync) {
  const FixedClock clock{std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000))};
  ServerSyncOutcome outcome = new_sync_outcome("synced", "已上传", "rv", "lh", "rh", clock);
  EXPECT_EQ(std::string(sync_status_json(outcome).data()),
            R"({"status":"synced","message":"已上传","remote_version":"rv","local_hash":"lh","remote_hash":"rh",)"
            R"("local_generation":0,"remote_generation":0,"remote_updated_at":"","synced_at":"2023-11-14T22:13:20Z"})");
  // The time the server gave is passed on as it is, while the clock supplies only synced_at.
  EXPECT_EQ(build_sync_outcome("s", "m", "", "", "", "2024-01-01T00:00:00Z", clock).remote_updated_at,
            "2024-01-01T00:00:00Z");

  vault::ServerSyncSettings settings;
  settings.server_url = "u";
  settings.account_id = "a";
  settings.vault_id = "v";
  settings.backup_upload_token = "b";
  settings.totp_bound = true;
  // Copied before the call and then changed by hand in the fields that may change. The whole
  // comparison at the end therefore also proves that the account, the upload token and totp_bound
  // are left alone.
  vault::ServerSyncSettings expected = settings;
  // The remote hash comes before the local one here, unlike in new_sync_outcome. last_sync_hash
  // receives the local hash, "lh".
  mark_server_synced(settings, "rv", "rh", "lh", "synced", clock);
  expected.enabled = true;
  expected.remote_version = "rv";
  expected.remote_hash = "rh";
  expected.last_sync_hash = "lh";
  expected.last_sync_at = "2023-11-14T22:13:20Z";
  expected.status = "synced";
  EXPECT_EQ(settings, expected);
}

}  // namespace
}  // namespace tessaryn::sync
