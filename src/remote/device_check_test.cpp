/*
 * Exercises the device check through whole unlocks, and the sign-out of a revoked device by direct
 * calls. The key service is a fake whose answers can be scripted, while the sync steps are lambdas
 * that record their arguments. A test first chooses what this device holds and what the service
 * knows, then unlocks. The outcome is read from the error text, the remaining session, the device
 * store and the recorded steps. Together the cases separate a trusted, an unreachable, a removed
 * and a never authorised device.
 */
#include "remote/device_check.hpp"

#include <gtest/gtest.h>

#include "common/crypto.hpp"
#include "common/encoding.hpp"
#include "remote/remote_test_support.hpp"
#include "sync/device_state.hpp"
#include "vault/store/session.hpp"
#include "vault/store/session_test_support.hpp"

namespace tessaryn::remote {
namespace {

// The refusal at unlock names the sync connection the page asks the trusted devices for.
constexpr std::string_view kRefusedHere =
    R"(remote_restore_device_not_authorized:{"account_id":"acct","vault_id":"sync-vid"})";
// The same for a device that holds nothing of the vault: it was never authorised.
constexpr std::string_view kNewHere =
    R"(remote_restore_device_not_authorized:{"account_id":"acct","new_device":true,"vault_id":"sync-vid"})";
// Has to match the account and vault ids CheckWorld writes into the document, or a scripted answer
// would not apply to the check's request.
constexpr std::string_view kCredentialsPath = "/keys/api/v1/device-authorization/vaults/acct/sync-vid/credentials";

// A vault synced TOTP-bound as acct/sync-vid, this device registered for it at the fake key
// service, the device check in the store's unlock, and the sync steps recorded.
struct CheckWorld {
  vault::testing::SessionWorld w;
  fakes::FakeServices fakes;
  DeviceCheckEnv env;
  std::vector<std::string> stored_for, turned_off_for;
  std::string stored_sync_token;
  int applied = 0;
  // Runs inside the turn-off step, after the credentials are removed and before the session is
  // locked again for the drop. No session lock is held then, so a test may take it here to change
  // the session.
  std::function<void()> while_turning_off = [] {};

  // The lambdas capture `this` and `env.store` points into `w`, so a CheckWorld must stay where it
  // was built: a copy or a move would leave them referring to the old object.
  CheckWorld() {
    env.store = w.ctx.get();
    env.keys = testing::key_env_of(fakes);
    // Hands the ids over untrimmed; trimming is left to the check.
    env.sync.connection_ids = [](const vault::VaultData& doc) -> Result<std::pair<std::string, std::string>> {
      return std::pair{doc.server_sync.account_id, doc.server_sync.vault_id};
    };
    // Records and does not write to the device store, so the token found in the document after an
    // unlock was put there by the check itself.
    env.sync.store_credential = [this](std::string_view vault_id, const ServerSyncCredentialEnvelope& tokens) {
      stored_for.emplace_back(vault_id);
      stored_sync_token = tokens.device_sync_token;
      return ok();
    };
    env.sync.apply_device_sync_state = [this](vault::VaultData&) {
      ++applied;
      return ok();
    };
    env.sync.turn_off_automatic_sync = [this](std::string_view vault_id) {
      turned_off_for.emplace_back(vault_id);
      while_turning_off();
      return ok();
    };
    // Made TOTP-bound and saved through an unlock without the check.
    EXPECT_TRUE(w.create());
    EXPECT_TRUE(w.unlock());
    w.with_session([](vault::VaultSession& s) {
      s.data.server_sync.enabled = true;
      s.data.server_sync.totp_bound = true;
      s.data.server_sync.account_id = "acct";
      s.data.server_sync.vault_id = "sync-vid";
    });
    // Without the save the sync settings would be lost with the session, and the next unlock would
    // read a vault that needs no verification.
    EXPECT_TRUE(vault::save_vault(w.state, *w.ctx));
    EXPECT_TRUE(vault::lock_vault(w.state));
    // Installed after the setup unlock because a passing check calls `apply_device_sync_state`:
    // installed earlier, it would also count that unlock in `applied`. It reads `env` at each
    // call, so a test can still replace a step afterwards.
    w.ctx->hooks.remote_unlock.check_device_on_unlock = [this](vault::VaultState& state) {
      return check_device_authorization_on_unlock(state, env);
    };
  }
  void register_here(std::string_view vault_id = "sync-vid") {
    EXPECT_TRUE(w.ctx->device_store(w.ctx->locations()).upsert_local_device_credential(vault_id, testing::test_device_credential()));
  }
  void register_there() {
    fakes::FakeKeyVault v;
    v.account_id = "acct";
    v.vault_id = "sync-vid";
    // The public key of the same credential `register_here` stores, so both sides agree on the
    // device.
    v.devices["dev-1"] = testing::test_device_credential().device_public_key;
    fakes.key_service().put_vault(v);
  }
  bool holds_credential(std::string_view vault_id) {
    return w.ctx->device_store(w.ctx->locations()).find_local_device_credential(vault_id).value().has_value();
  }
};

TEST(DeviceCheckAtUnlock, RenewsTheSyncCredentialOfATrustedDevice) {
  CheckWorld c;
  c.register_here();
  c.register_there();
  auto view = c.w.unlock();
  ASSERT_TRUE(view) << view.error();
  // One entry means one renewal per unlock, stored under the vault id.
  EXPECT_EQ(c.stored_for, std::vector<std::string>{"sync-vid"});
  EXPECT_TRUE(c.stored_sync_token.starts_with("v2.dev-1."));
  EXPECT_EQ(c.applied, 1);
  c.w.with_session([&](vault::VaultSession& s) { EXPECT_EQ(s.data.server_sync.device_sync_token, c.stored_sync_token); });
}

TEST(DeviceCheckAtUnlock, AnUnreachableServiceLetsTheUnlockThrough) {
  CheckWorld c;
  c.register_here();
  c.fakes.script("POST", std::string(kCredentialsPath), {503, "{}"});
  c.register_there();
  ASSERT_TRUE(c.w.unlock());
  EXPECT_TRUE(c.w.has_session());
  // The 503 ends the verification before the store step, yet `applied` is 1: the failure is let
  // through and the device's existing sync state still reaches the document.
  EXPECT_TRUE(c.stored_for.empty());
  EXPECT_EQ(c.applied, 1);
}

TEST(DeviceCheckAtUnlock, ARefusedDeviceEndsTheSessionAndLosesItsCredentials) {
  CheckWorld c;
  c.register_here();
  c.register_there();
  c.fakes.script("POST", std::string(kCredentialsPath), {403, "{}"});
  // The text has no `new_device` because the credential was still in the store when the check
  // asked whether the vault is unknown here; that question has to come before the removal.
  EXPECT_EQ(c.w.unlock().error(), kRefusedHere);
  EXPECT_FALSE(c.w.has_session());
  EXPECT_FALSE(c.holds_credential("sync-vid"));
  EXPECT_EQ(c.turned_off_for, std::vector<std::string>{"sync-vid"});
  // The refusal returns from inside the session callback, ahead of the step that applies the sync
  // state.
  EXPECT_EQ(c.applied, 0);
}

TEST(DeviceCheckAtUnlock, ADeviceThatNeverHadTheVaultIsNewAndKeepsNothingToTakeBack) {
  CheckWorld c;
  // Twice: the first refusal leaves nothing behind that would make the second one a removal.
  for (int attempt = 0; attempt < 2; ++attempt) {
    // With no credential the check reports the device revoked before sending anything. As there is
    // no sync state either, that becomes `new_device`, and the removal and turn-off are skipped.
    EXPECT_EQ(c.w.unlock().error(), kNewHere);
    EXPECT_FALSE(c.w.has_session());
  }
  EXPECT_TRUE(c.turned_off_for.empty());
  EXPECT_TRUE(testing::key_requests_all(c.fakes).empty());
}

TEST(DeviceCheckAtUnlock, NoCredentialButSyncStateIsARemovedDeviceWithoutAnyRequest) {
  CheckWorld c;
  // Saved sync state without a credential is the trace that tells a removed device from a new one,
  // so the turn-off runs although nothing was sent.
  sync::LocalDeviceSyncState state;
  state.vault_id = "sync-vid";
  state.account_id = "acct";
  ASSERT_TRUE(sync::save_device_sync_state(c.w.ctx->device_store(c.w.ctx->locations()), state));
  EXPECT_EQ(c.w.unlock().error(), kRefusedHere);
  EXPECT_FALSE(c.w.has_session());
  EXPECT_EQ(c.turned_off_for, std::vector<std::string>{"sync-vid"});
  EXPECT_TRUE(testing::key_requests_all(c.fakes).empty());
}

TEST(DeviceCheckAtUnlock, TheRefusalCarriesTheIdsAsJsonOrNothing) {
  // The account id holds a quote and a colon: the quote is escaped by the JSON, and since the code
  // itself has no colon, the first one in the text ends the code.
  EXPECT_EQ(device_not_authorized_text({"a\"b:c", "v"}),
            R"(remote_restore_device_not_authorized:{"account_id":"a\"b:c","vault_id":"v"})");
  EXPECT_EQ(device_not_authorized_text({"", ""}), "remote_restore_device_not_authorized");
  // `new_device` stands between the ids because the JSON object keeps its keys sorted.
  EXPECT_EQ(device_not_authorized_text({"a", "v"}, true),
            R"(remote_restore_device_not_authorized:{"account_id":"a","new_device":true,"vault_id":"v"})");
}

TEST(DeviceCheckAtUnlock, OtherFailuresEndTheSessionButKeepTheCredential) {
  CheckWorld c;
  c.register_here();
  c.register_there();
  // Fails after the service has accepted the device, so the error is not a revocation.
  c.env.sync.store_credential = [](std::string_view, const ServerSyncCredentialEnvelope&) -> Status {
    return fail("device_sync_credential_response_invalid");
  };
  // The unlock answers its one general text for any failure but a refused device.
  EXPECT_EQ(c.w.unlock().error(), "密码错误或保险库损坏");
  EXPECT_FALSE(c.w.has_session());
  // Credentials are taken back for a revocation alone; other errors just discard the session, and
  // the next unlock can try again.
  EXPECT_TRUE(c.holds_credential("sync-vid"));
}

TEST(RevokedDevice, LocksTheVaultWithTheFeaturesDropsAndRemovesBothCredentials) {
  CheckWorld c;
  c.register_here();
  c.register_here("context-vid");
  c.register_there();
  int feature_drops = 0;
  // One callback per stage, so a count of 2 shows that both stages ran.
  c.w.state.features.on_drop(vault::DropStage::before_session, [&] { ++feature_drops; });
  c.w.state.features.on_drop(vault::DropStage::after_session, [&] { ++feature_drops; });
  ASSERT_TRUE(c.w.unlock());
  ASSERT_TRUE(handle_revoked_device(c.w.state, c.env, "context-vid"));
  EXPECT_FALSE(c.w.has_session());
  EXPECT_EQ(feature_drops, 2);
  EXPECT_FALSE(c.holds_credential("context-vid"));
  EXPECT_FALSE(c.holds_credential("sync-vid"));
  EXPECT_EQ(c.turned_off_for.back(), "sync-vid");
  // With the session gone, the judgement fails first and no credential is touched.
  EXPECT_EQ(handle_revoked_device(c.w.state, c.env, "context-vid").error(), "保险库未解锁");
}

TEST(RevokedDevice, RemovesTheCredentialsUnderTheIdsAsTheDocumentStoresThem) {
  CheckWorld c;
  c.register_here();
  c.register_there();
  ASSERT_TRUE(c.w.unlock());
  // Ids with white space around them: the device request looks the credential up by them as they
  // are, so that is the key that must go.
  c.w.with_session([](vault::VaultSession& s) { s.data.server_sync.vault_id = " sync-vid "; });
  // Added after the unlock, which looks up the trimmed id and so needs the plain entry.
  c.register_here(" sync-vid ");
  c.register_here(" context-vid ");
  ASSERT_TRUE(handle_revoked_device(c.w.state, c.env, " context-vid "));
  EXPECT_FALSE(c.holds_credential(" context-vid "));
  EXPECT_FALSE(c.holds_credential(" sync-vid "));
  // The turn-off gets the trimmed id although the removal used the padded one.
  EXPECT_EQ(c.turned_off_for.back(), "sync-vid");
  EXPECT_FALSE(c.w.has_session());
}

TEST(RevokedDevice, AVaultUnlockedMeanwhileStaysOpen) {
  CheckWorld c;
  c.register_here();
  c.register_there();
  ASSERT_TRUE(c.w.create(vault::testing::kStrongPassword, "other.enc"));
  ASSERT_TRUE(c.w.unlock());
  int feature_drops = 0;
  c.w.state.features.on_drop(vault::DropStage::after_session, [&] { ++feature_drops; });
  // Between the judgement and the drop the user locks and opens another vault.
  c.while_turning_off = [&] {
    auto guard = c.w.state.session.lock();
    auto& slot = **guard;
    // A different path or a different vault id would each be enough to keep the session; here both
    // change.
    slot->path = c.w.file("other.enc");
    slot->data.vault_id = "another-vault";
  };
  // Succeeds without dropping the session: the judged vault's credential has already been removed
  // by then, and the vault now open is left alone.
  ASSERT_TRUE(handle_revoked_device(c.w.state, c.env, "sync-vid"));
  EXPECT_TRUE(c.w.has_session());
  EXPECT_EQ(feature_drops, 0);
}

}  // namespace
}  // namespace tessaryn::remote
