/*
 * Runs server_sync_set_automatic against a fake sync service and checks where a switch leaves its
 * mark: the open document, the stored vault and this device's sync state. The cases cover
 * switching off, switching on with a first upload, refusals before the switch, a service that
 * can't be reached, and a change of vault in the middle of the credential step.
 */
#include "sync/automatic_switch.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/files.hpp"
#include "sync/device_state.hpp"
#include "sync/sync_test_support.hpp"
#include "vault/store/session_commands.hpp"

namespace tessaryn::sync {
namespace {

using vault::VaultSession;

Result<ServerSyncOutcome> switch_to(SyncedDevice& d, bool enabled, std::string code) {
  return server_sync_set_automatic(d.world.state, enabled, code, "", *d.world.ctx, d.env);
}

// A failed load is reported as a test failure and then looks like a missing state, so callers
// assert on the result before reading it.
std::optional<LocalDeviceSyncState> device_state_of(SyncedDevice& d) {
  auto loaded = load_device_sync_state(d.world.device_store(), "vault-1");
  EXPECT_TRUE(loaded);
  return loaded ? *loaded : std::nullopt;
}

TEST(AutomaticSwitch, OffRecordsTheOptOutAndDeletesNothing) {
  SyncedDevice d;
  // Both flags start on, so the checks below show the switch clearing them rather than finding
  // them off.
  d.world.with_session([](VaultSession& s) {
    s.data.server_sync.automatic = true;
    s.data.backup_settings.remote.pending = true;
  });
  auto got = switch_to(d, false, "");
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->status, "disabled");
  EXPECT_EQ(got->message, "Tessaryn 云端跨平台同步已关闭；云端密文和历史版本不会被删除");
  EXPECT_TRUE(got->remote_version.empty() && got->local_hash.empty() && got->remote_hash.empty());
  EXPECT_FALSE(d.world.doc().server_sync.automatic);
  EXPECT_FALSE(d.world.doc().backup_settings.remote.pending);
  EXPECT_FALSE(d.world.stored().server_sync.automatic);
  auto state = device_state_of(d);
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->automatic_opt_out);
  EXPECT_TRUE(d.server.sync_requests().empty());
}

TEST(AutomaticSwitch, OnObtainsTheCredentialAndSyncsAtOnce) {
  struct Row {
    const char* name;
    std::uint32_t keep_latest_before;
    std::uint32_t keep_latest_after;
  };
  // A keep_latest of 0 counts as unset and becomes 30, while a chosen 12 is kept as it is.
  for (const Row& row : {Row{"unset keep_latest", 0, 30}, Row{"a chosen keep_latest", 12, 12}}) {
    SCOPED_TRACE(row.name);
    SyncedDevice d;
    d.world.with_session([&](VaultSession& s) { s.data.backup_settings.remote.keep_latest = row.keep_latest_before; });
    auto got = switch_to(d, true, d.server.code());
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->status, "uploaded");
    EXPECT_EQ(got->message, "已建立当前保险箱的首个跨平台加密版本");
    auto credential = load_device_sync_credential(d.world.device_store(), "vault-1");
    ASSERT_TRUE(credential && *credential);
    const auto doc = d.world.doc();
    EXPECT_TRUE(doc.server_sync.automatic);
    EXPECT_EQ(doc.server_sync.status, "synced");
    EXPECT_TRUE(doc.backup_settings.remote.enabled && doc.backup_settings.remote.automatic);
    EXPECT_EQ(doc.backup_settings.remote.trigger, "on_change");
    EXPECT_EQ(doc.backup_settings.remote.interval_minutes, 60u);
    EXPECT_EQ(doc.backup_settings.remote.keep_latest, row.keep_latest_after);
    // The service holds the vault file byte for byte, so a write to the file after the upload
    // would show up here.
    EXPECT_TRUE(d.current_bytes() == read_file_text(d.vault_path()));
    auto state = device_state_of(d);
    ASSERT_TRUE(state);
    EXPECT_FALSE(state->automatic_opt_out);
    EXPECT_FALSE(state->automatic_enable_prompt);
  }
}

TEST(AutomaticSwitch, RefusalsBeforeTheSwitch) {
  // Without a stored credential a blank code is never sent.
  SyncedDevice blank;
  // The code is one space, which trims to nothing, so the call stops before the bootstrap request.
  EXPECT_EQ(switch_to(blank, true, " ").error(), kDeviceSyncCredentialRequired);
  EXPECT_TRUE(blank.server.sync_requests().empty());
  EXPECT_FALSE(blank.world.doc().server_sync.automatic);

  SyncedDevice unbound;
  unbound.world.with_session([](VaultSession& s) { s.data.server_sync.totp_bound = false; });
  // The code is the service's own, so the credential step passes and the refusal comes from the
  // check at the start of switch_on.
  EXPECT_EQ(switch_to(unbound, true, unbound.server.code()).error(), kAuthenticatorRequired);
  EXPECT_FALSE(unbound.world.doc().server_sync.automatic);

  SyncedDevice unconfigured;
  unconfigured.world.with_session([](VaultSession& s) { s.data.server_sync = vault::ServerSyncSettings{}; });
  // Only the failure is checked, not its text, together with the fact that no sync request went
  // out.
  EXPECT_FALSE(switch_to(unconfigured, true, "123456"));
  EXPECT_TRUE(unconfigured.server.sync_requests().empty());
}

TEST(AutomaticSwitch, AFailedFirstSyncLeavesAutomaticOnAndPending) {
  SyncedDevice d;
  LocalDeviceCredential device = new_local_device_credential(system_random(), "desk-7");
  device.device_id = "device-1";
  ASSERT_TRUE(d.world.device_store().upsert_local_device_credential("vault-1", std::move(device)));
  d.authorise_device("device-1");
  // With a sync credential already stored, the step before the switch returns at once and needs no
  // server, which lets the call get as far as the sync itself.
  const DeviceSyncCredential stored(d.settings().backup_upload_token, d.settings().device_sync_token);
  ASSERT_TRUE(store_device_sync_credential(d.world.device_store(), "vault-1", stored));
  // Nothing listens there: the service cannot be reached.
  d.server.vars["TESSARYN_SYNC_URL"] = "http://127.0.0.1:1/sync";
  d.world.with_session([](VaultSession& s) { s.data.server_sync.server_url = "http://127.0.0.1:1/sync"; });
  auto got = switch_to(d, true, d.server.code());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), kFetchNetworkUnavailable);
  EXPECT_TRUE(d.world.doc().server_sync.automatic);
  EXPECT_EQ(d.world.doc().server_sync.status, "pending");
  // The stored vault has the flag as well: it was written before the sync ran and isn't rolled
  // back.
  EXPECT_TRUE(d.world.stored().server_sync.automatic);
  auto state = device_state_of(d);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->status, "pending");
}

TEST(AutomaticSwitch, AnotherVaultUnlockedMeanwhileIsLeftAlone) {
  SyncedDevice d;
  ASSERT_TRUE(d.world.create(vault::testing::kStrongPassword, "other.enc"));
  // The signed request is tried only when a device credential exists; without one the code would
  // be used and the hook below never called.
  ASSERT_TRUE(d.world.device_store().upsert_local_device_credential(
      "vault-1", new_local_device_credential(system_random(), "desk-7")));
  std::string other_before;
  // While the credential is requested (no lock held) the user switches to another vault.
  d.env.request_device_sync_credentials = [&](const DeviceCredentialsRequest& request,
                                              const SyncCallEnv&) -> Result<ServerSyncCredentialEnvelope> {
    fakes::SyncFakeDevice device;
    device.device_id = request.device->device_id;
    auto [backup, sync] = d.server.fakes.sync().seed_device("acct-1", "vault-1", device);
    // This falls between the two passes over the session, so the second pass finds other.enc open
    // instead of the vault the tokens are for.
    EXPECT_TRUE(vault::lock_vault(d.world.state));
    EXPECT_TRUE(d.world.unlock(vault::testing::kStrongPassword, "other.enc"));
    // Read after the unlock, so that anything the unlock itself writes doesn't count as a change
    // in the comparison below.
    other_before = read_file_text(d.world.file("other.enc"));
    ServerSyncCredentialEnvelope answer;
    answer.backup_upload_token = backup;
    answer.device_sync_token = sync;
    return answer;
  };
  auto got = switch_to(d, true, d.server.code());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "保险库未解锁");
  EXPECT_FALSE(other_before.empty());
  EXPECT_TRUE(read_file_text(d.world.file("other.enc")) == other_before);
  EXPECT_FALSE(d.world.doc().server_sync.automatic);
  EXPECT_FALSE(d.current());
}

}  // namespace
}  // namespace tessaryn::sync
