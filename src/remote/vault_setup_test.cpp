/*
 * Runs the creation of a remote-assisted vault, the conversion of a local one and the replacement
 * of its authenticator secret against fake key and sync services, with the vault file and stores
 * in a test folder. Each test drives the flow through a world object that holds the session state,
 * the store context and the fakes, then compares what ended up in three places: the open session's
 * document, the file on disk and the requests or records at the services. Much of it concerns
 * order. Input and local checks have to fail before a request goes out, while a failure after the
 * registration has to report that the service already changed. Faults are injected by replacing
 * the context's file operations, by putting a plain file where a folder is needed, or by a fault
 * on a sync endpoint.
 */
#include "remote/vault_setup.hpp"

#include <gtest/gtest.h>

#include "common/runtime.hpp"
#include "remote/device_check.hpp"
#include "remote/device_list.hpp"
#include "remote/remote_session.hpp"
#include "remote/remote_test_support.hpp"
#include "remote/totp_replace.hpp"
#include "support/files.hpp"
#include "sync/upload.hpp"
#include "vault/store/session.hpp"
#include "vault/store/work_db.hpp"

namespace tessaryn::remote {
namespace {

using testing::RemoteWorld;
using vault::testing::kStrongPassword;

// The share the key service holds for the account.
SecretBytes registered_share(RemoteWorld& r, const std::string& account = "acct-1") {
  auto held = r.fakes.key_service().vault(account);
  EXPECT_TRUE(held);
  // The service keeps its share as base64 text, while opening a vault file by hand takes the raw
  // bytes.
  return *decode_base64(held->server_key_share, false);
}

// Follows one vault from creation through a lock to an unlock. `created` is copied before the
// lock, so the later comparisons set the reopened document against the one creation left in the
// session.
TEST(RemoteVaultCreation, CreatedLockedAndUnlockedWithTheNextCodeHoldsTheSameDocument) {
  RemoteWorld r;
  ASSERT_TRUE(r.create());
  EXPECT_EQ(r.inits(), 1u);
  const vault::VaultData created = r.doc();
  const vault::VaultFile file = r.w.envelope();
  EXPECT_EQ(file.key_mode, vault::KeyMode::remote_assisted);
  // Two ids are in play: the envelope carries the one registered with the key service, the
  // document keeps its own. The device credential is stored under the registered id, which is why
  // the lookup further down uses that one.
  EXPECT_EQ(file.vault_id, r.remote_vault_id());
  EXPECT_NE(created.vault_id, r.remote_vault_id());
  EXPECT_EQ(created.remote_unlock.status, "sealed");
  EXPECT_TRUE(created.server_sync.enabled);
  EXPECT_TRUE(created.server_sync.totp_bound);
  EXPECT_FALSE(created.server_sync.device_sync_token.empty());
  // The password alone opens nothing; password and share do, and the file holds no sync token.
  EXPECT_FALSE(vault::open_vault_with_password(file, vault::testing::bytes_of(kStrongPassword)));
  // Opens the file directly with the share taken from the fake, without going through an unlock,
  // so the document searched below is exactly what was written to disk.
  auto opened = vault::open_remote_assisted_vault(file, vault::testing::bytes_of(kStrongPassword),
                                                  registered_share(r).span());
  ASSERT_TRUE(opened);
  // The session's document does hold the token, as checked above, so its absence here shows it is
  // kept out of the sealed document.
  EXPECT_EQ(opened->document.view().find(created.server_sync.device_sync_token), std::string_view::npos);

  ASSERT_TRUE(vault::lock_vault(r.w.state));
  // Moves on to a later authenticator step, so the unlock presents the next code and not the one
  // creation used.
  r.next_step();
  auto unlocked = r.unlock(r.code());
  ASSERT_TRUE(unlocked) << unlocked.error();
  const vault::VaultData again = r.doc();
  EXPECT_EQ(again.vault_id, created.vault_id);
  ASSERT_EQ(again.categories.size(), created.categories.size());
  EXPECT_EQ(again.categories.front().id, created.categories.front().id);
  // Creation left the status at "sealed"; the completed unlock turns it into "verified".
  EXPECT_EQ(again.remote_unlock.status, "verified");
  EXPECT_EQ(again.remote_unlock.device_id, created.remote_unlock.device_id);
  // The one release attempt, named after this device, with the region of its address.
  ASSERT_EQ(again.login_history.size(), 1u);
  const auto credential = r.w.ctx->device_store(r.w.ctx->locations()).try_local_device_credential(r.remote_vault_id());
  ASSERT_TRUE(credential);
  EXPECT_EQ(again.login_history[0].device_id, credential->device_id);
  EXPECT_EQ(again.login_history[0].device_name, credential->device_name);
  EXPECT_EQ(again.login_history[0].auth_mode, "master_remote_totp");
  EXPECT_EQ(again.login_history[0].region, "loopback");
}

// Both ways of registering a device have to take the name from the store's context. The name is
// compared in the three places it reaches: the device store, the document and the body of the init
// request.
TEST(RemoteVaultCreation, TheNewDeviceIsNamedFromTheStoresContext) {
  for (const bool enabling : {false, true}) {
    SCOPED_TRACE(enabling ? "enabling" : "creation");
    // A new world for each pass, so the second pass starts with no vault and its count of init
    // requests is not mixed with the first one's.
    RemoteWorld r;
    if (enabling) {
      // Enabling works on the open session, so a local vault has to exist and be unlocked first.
      ASSERT_TRUE(r.w.create());
      ASSERT_TRUE(r.w.unlock());
      const SecretString password(kStrongPassword);
      const std::string secret = r.secret_base64();
      ASSERT_TRUE(enable_remote_unlock_for_current_vault(r.w.state, {password, "acct-1", secret, r.code()}, *r.w.ctx,
                                                         r.keys));
    } else {
      ASSERT_TRUE(r.create());
    }
    const auto stored = r.w.ctx->device_store(r.w.ctx->locations()).try_local_device_credential(r.remote_vault_id());
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->device_name, vault::testing::kHostName);
    EXPECT_EQ(r.doc().remote_unlock.device_name, vault::testing::kHostName);
    const auto sent = testing::key_requests_to(r.fakes, "/v1/vaults/init");
    // Fatal, because the next line indexes the first request.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(sent[0].body)["device"]["device_name"], vault::testing::kHostName);
  }
}

// The local vault occupies the default target name. Creating and reading it sends nothing, so an
// empty request list covers the whole test, and the byte comparison shows that the file was not
// rewritten.
TEST(RemoteVaultCreation, RefusesAnExistingTargetBeforeAnyRequest) {
  RemoteWorld r;
  ASSERT_TRUE(r.w.create());
  const auto before = tessaryn::testing::read_file_text(r.w.file());
  // The expected text means "creating the vault failed".
  EXPECT_EQ(r.create().error(), "创建保险库失败");
  EXPECT_EQ(r.inits(), 0u);
  EXPECT_TRUE(r.fakes.requests().empty());
  EXPECT_EQ(tessaryn::testing::read_file_text(r.w.file()), before);
}

TEST(RemoteVaultCreation, InputFailuresComeBeforeAnythingIsSent) {
  RemoteWorld r;
  EXPECT_EQ(r.create("vault.enc", "acct-1", "short-pass1").error(), "master_password_weak");
  const SecretString password(kStrongPassword);
  // The account is a single space: not empty, yet refused like a missing one. Everything else in
  // the request is valid, so the account is the sole cause.
  EXPECT_EQ(create_remote_assisted_vault(r.w.state, {password, "vault.enc", " ", r.secret_base64(), r.code()}, *r.w.ctx,
                                         r.keys)
                .error(),
            "remote_unlock_create_input_invalid");
  EXPECT_TRUE(r.fakes.requests().empty());
}

// A plain file standing where a folder is needed makes the write fail even for a privileged user,
// which permission bits would not do. Both cases have to be noticed before the init request, since
// a registration cannot be undone by a local error.
TEST(RemoteVaultCreation, NothingIsRegisteredWhenTheFolderOrTheDeviceStoreCannotBeWritten) {
  {
    RemoteWorld r;
    tessaryn::testing::write_file_text(r.w.dir.path() + "/blocker", "not a folder");
    EXPECT_EQ(r.create(r.w.dir.path() + "/blocker/inner/vault.enc").error(), vault::kUnlockFailed);
    EXPECT_EQ(r.inits(), 0u);
  }
  {
    RemoteWorld r;
    std::filesystem::create_directories(r.w.dir.path() + "/data");
    // Blocks the config folder under the data folder while the vault's own folder stays writable,
    // so the failure comes from the device store and not from the target path.
    tessaryn::testing::write_file_text(r.w.dir.path() + "/data/config", "not a folder");
    EXPECT_FALSE(r.create());
    EXPECT_EQ(r.inits(), 0u);
    EXPECT_FALSE(std::filesystem::exists(r.w.file()));
  }
}

TEST(RemoteVaultCreation, ALocalFailureAfterTheRegistrationSaysTheNameIsTaken) {
  RemoteWorld r;
  // Creation puts its file in place with a rename that refuses to replace an existing one, so this
  // is the step to break. Conversion of an existing file goes through the plain rename instead, as
  // the later tests do.
  vault::testing::FailingFileOps failing(vault::testing::FailingFileOps::Step::rename_no_replace, 1);
  // The context keeps a plain pointer to the file operations: the object must live as long as
  // anything uses files through this context.
  r.w.ctx->env.files = &failing;
  EXPECT_EQ(r.create().error(), kRegisteredLocalFailed);
  // Shows that the injected fault was really reached. Together with the single init below it
  // places the failure after the registration.
  EXPECT_TRUE(failing.fired());
  EXPECT_EQ(r.inits(), 1u);
  EXPECT_FALSE(r.w.has_session());
}

TEST(RemoteVaultCreation, AWorkDatabaseFailureLeavesNoSession) {
  RemoteWorld r;
  std::filesystem::create_directories(r.w.dir.path() + "/data");
  tessaryn::testing::write_file_text(r.w.dir.path() + "/data/workdb", "not a folder");
  EXPECT_FALSE(r.create());
  EXPECT_FALSE(r.w.has_session());
}

// The sync service answers the authenticator binding with status 500. Creation still succeeds and
// leaves sync enabled but unbound: no token is held, while the registered vault id is kept in the
// settings.
TEST(RemoteVaultCreation, ARefusedSyncBindingStillCreatesTheVault) {
  RemoteWorld r;
  fakes::SyncFault refused;
  refused.kind = "status";
  refused.status = 500;
  r.fakes.sync().add_fault(std::string(fakes::sync_endpoint::totp), refused);
  ASSERT_TRUE(r.create());
  const vault::ServerSyncSettings& sync = r.doc().server_sync;
  EXPECT_TRUE(sync.enabled);
  EXPECT_FALSE(sync.totp_bound);
  EXPECT_TRUE(sync.device_sync_token.empty());
  EXPECT_EQ(sync.vault_id, r.remote_vault_id());
}

// After conversion the earlier file still lies beside the new one and opens with the password
// alone. Had the conversion kept the same data key and merely wrapped it differently, that old
// file would give out the key to the new one.
TEST(RemoteUnlockEnabling, SealsUnderAFreshKeyThatTheOldFileCannotGiveOut) {
  RemoteWorld r;
  ASSERT_TRUE(r.w.create());
  ASSERT_TRUE(r.w.unlock());
  const SecretString password(kStrongPassword);
  const std::string secret = r.secret_base64();
  auto enabled = enable_remote_unlock_for_current_vault(r.w.state, {password, "acct-1", secret, r.code()}, *r.w.ctx,
                                                        r.keys);
  ASSERT_TRUE(enabled) << enabled.error();
  const vault::VaultFile file = r.w.envelope();
  EXPECT_EQ(file.key_mode, vault::KeyMode::remote_assisted);
  ASSERT_TRUE(vault::open_remote_assisted_vault(file, vault::testing::bytes_of(kStrongPassword),
                                                registered_share(r).span()));
  // The local file kept beside it still opens with the password alone: its key must be useless now.
  auto old = vault::load_vault_envelope(vault::previous_file_path(r.w.file()), r.w.ctx->env);
  ASSERT_TRUE(old);
  // Takes the data key out of the old file in the way anyone with the password could, then tries
  // it on the new envelope.
  auto old_key = vault::open_vault_with_password(*old, vault::testing::bytes_of(kStrongPassword));
  ASSERT_TRUE(old_key);
  EXPECT_FALSE(vault::decrypt_vault_data(file, old_key->key.span()));
  // The vault reopens from its new file.
  ASSERT_TRUE(vault::lock_vault(r.w.state));
  ASSERT_TRUE(r.unlock(r.code()));

  // A second attempt is refused on the vault's own state, and the count of one below shows that it
  // registered nothing more.
  EXPECT_EQ(enable_remote_unlock_for_current_vault(r.w.state, {password, "acct-1", secret, r.code()}, *r.w.ctx, r.keys)
                .error(),
            kRemoteUnlockAlreadyEnabled);
  EXPECT_EQ(r.inits(), 1u);
}

// The conversion counterpart of the refused binding at creation: the file changes its key mode and
// remote unlock is on, although the authenticator stays unbound at the sync service.
TEST(RemoteUnlockEnabling, ARefusedSyncBindingStillConvertsTheVault) {
  RemoteWorld r;
  ASSERT_TRUE(r.w.create());
  ASSERT_TRUE(r.w.unlock());
  fakes::SyncFault refused;
  refused.kind = "status";
  r.fakes.sync().add_fault(std::string(fakes::sync_endpoint::totp), refused);
  const SecretString password(kStrongPassword);
  const std::string secret = r.secret_base64();
  ASSERT_TRUE(enable_remote_unlock_for_current_vault(r.w.state, {password, "acct-1", secret, r.code()}, *r.w.ctx,
                                                     r.keys));
  const vault::VaultData doc = r.doc();
  EXPECT_TRUE(doc.remote_unlock.enabled);
  EXPECT_TRUE(doc.server_sync.enabled);
  EXPECT_FALSE(doc.server_sync.totp_bound);
  EXPECT_EQ(doc.server_sync.vault_id, r.remote_vault_id());
  EXPECT_EQ(r.w.envelope().key_mode, vault::KeyMode::remote_assisted);
}

// The failure strikes after the converted file is in place. The session is then dropped, since it
// would otherwise go on beside a file that has already moved to the other key mode.
TEST(RemoteUnlockEnabling, AWorkDatabaseFailureAfterTheNewFileLocksTheVault) {
  RemoteWorld r;
  ASSERT_TRUE(r.w.create());
  ASSERT_TRUE(r.w.unlock());
  const std::filesystem::path workdb = std::filesystem::path(r.w.dir.path()) / "data" / "workdb";
  // The kept database has to be closed before its folder is removed and replaced by a plain file;
  // a handle left open could go on working and the failure would not occur.
  vault::close_kept_work_database();
  std::filesystem::remove_all(workdb);
  tessaryn::testing::write_file_text(workdb, "not a folder");
  const SecretString password(kStrongPassword);
  const std::string secret = r.secret_base64();
  EXPECT_FALSE(enable_remote_unlock_for_current_vault(r.w.state, {password, "acct-1", secret, r.code()}, *r.w.ctx,
                                                      r.keys));
  EXPECT_FALSE(r.w.has_session());
  EXPECT_EQ(r.w.envelope().key_mode, vault::KeyMode::remote_assisted);
}

// Two refusals, each with one cause: first a wrong password on a normal session, then the right
// password on a session marked remote-ephemeral. The init count at the end covers both.
TEST(RemoteUnlockEnabling, AWrongPasswordOrAReadOnlySessionSendsNothing) {
  RemoteWorld r;
  ASSERT_TRUE(r.w.create());
  ASSERT_TRUE(r.w.unlock());
  const SecretString wrong(vault::testing::kOtherStrongPassword);
  const std::string secret = r.secret_base64();
  EXPECT_EQ(
      enable_remote_unlock_for_current_vault(r.w.state, {wrong, "acct-1", secret, r.code()}, *r.w.ctx, r.keys).error(),
      kCurrentPasswordInvalid);
  r.w.with_session([](vault::VaultSession& s) { s.remote_ephemeral = true; });
  const SecretString password(kStrongPassword);
  EXPECT_EQ(
      enable_remote_unlock_for_current_vault(r.w.state, {password, "acct-1", secret, r.code()}, *r.w.ctx, r.keys).error(),
      kRemoteEphemeralReadOnly);
  EXPECT_EQ(r.inits(), 0u);
}

// A local vault whose server sync is bound for real under the vault's own id (the authenticator
// bound at the sync service, this device bootstrapped as its first device), locked, with the
// device check in the store's unlock: what enabling reuses the id of.
struct SyncBoundVault : RemoteWorld {
  // Shared with the hook installed in the store, so a test can change its members afterwards, such
  // as the key service it reaches, and the next unlock sees the change.
  std::shared_ptr<DeviceCheckEnv> devices = std::make_shared<DeviceCheckEnv>();
  ThreadPool pool{1, "vault-setup-test"};
  std::string vault_id;

  // The order matters: the vault is created and unlocked first, sync is set up inside the open
  // session, the result is saved, and the hook comes last, so this first unlock runs without the
  // device check. The session is still open when the constructor returns, which is what `enable`
  // needs.
  SyncBoundVault() {
    devices->store = w.ctx.get();
    devices->keys = keys;
    devices->sync = server_sync_steps(*w.ctx, w.ctx->model.getenv);
    EXPECT_TRUE(w.create());
    EXPECT_TRUE(w.unlock());
    const sync::SyncEnv env = remote_sync_env(*w.ctx, keys);
    w.with_session([&](vault::VaultSession& s) {
      vault_id = s.data.vault_id;
      // Passes the document's own id as the remote id, so here both are the same, unlike in a
      // vault created as remote-assisted.
      EXPECT_TRUE(set_up_remote_vault_sync(s.data, "acct-1", vault_id, secret_base64(), code(), env));
      EXPECT_TRUE(s.data.server_sync.totp_bound);
      EXPECT_FALSE(s.data.server_sync.device_sync_token.empty());
    });
    // The setup changed the document in memory; without this save the binding would be lost at the
    // next lock.
    EXPECT_TRUE(vault::save_vault(w.state, *w.ctx));
    install_device_check_hook(w.ctx->hooks.remote_unlock, devices);
  }
  // Empty when the store holds no credential for the vault, so a test can tell a missing device
  // from a changed one.
  std::string device_id() {
    const auto held = w.ctx->device_store(w.ctx->locations()).try_local_device_credential(vault_id);
    return held ? held->device_id : std::string();
  }
  // Both the typed code and the key service are left to the caller, so a test can mistype the one
  // or make the other unreachable while the rest of the request stays valid.
  Result<WipedString> enable(std::string_view typed, const KeyServiceEnv& service) {
    const SecretString password(kStrongPassword);
    const std::string secret_text = secret_base64();
    return enable_remote_unlock_for_current_vault(w.state, {password, "acct-1", secret_text, typed}, *w.ctx, service);
  }
};

// The device credential bound for sync must survive an upgrade that did not go through. If the
// attempt had overwritten it, the services would no longer recognise this device, and the listing,
// upload and unlocks below would show it.
TEST(RemoteUnlockEnabling, AFailedUpgradeLeavesTheSyncedVaultOpenableOnlineAndOffline) {
  const struct {
    const char* name;
    bool wrong_code;
    std::string_view answer;
  } cases[] = {
      {"a mistyped code", true, "remote_totp_invalid"},
      {"the key service down", false, "remote_service_unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SyncBoundVault v;
    const std::string bound_device = v.device_id();
    ASSERT_FALSE(bound_device.empty());
    // Picks a code that is certain to be wrong: "000000" in general, and "111111" if the real code
    // happens to be "000000". The second case types the real code, so the closed service is its
    // one cause of failure.
    const std::string typed = c.wrong_code ? (v.code() == "000000" ? "111111" : "000000") : v.code();
    EXPECT_EQ(v.enable(typed, c.wrong_code ? v.keys : testing::closed_key_env()).error(), c.answer);
    EXPECT_EQ(v.device_id(), bound_device);
    EXPECT_FALSE(v.doc().remote_unlock.enabled);

    // The device list (what runs within half a minute) finds this device trusted: nothing revoked.
    auto listed = list_authorized_devices_task(v.w.state, v.pool, *v.devices);
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_TRUE(v.w.has_session());
    // Sync goes on, and the vault unlocks again online and with the key service out of reach.
    auto uploaded = sync::server_sync_upload(v.w.state, true, v.code(), *v.w.ctx, remote_sync_env(*v.w.ctx, v.keys));
    ASSERT_TRUE(uploaded) << uploaded.error();
    ASSERT_TRUE(vault::lock_vault(v.w.state));
    auto online = v.w.unlock();
    ASSERT_TRUE(online) << online.error();
    ASSERT_TRUE(vault::lock_vault(v.w.state));
    // Changes the environment the installed hook shares, so this unlock runs its device check with
    // the key service out of reach.
    v.devices->keys = testing::closed_key_env();
    auto offline = v.w.unlock();
    ASSERT_TRUE(offline) << offline.error();
    EXPECT_EQ(v.device_id(), bound_device);
  }
}

// The registration went through but the converted file did not get into place. The vault stays
// local, and its stored device has to be one the key service already lists.
TEST(RemoteUnlockEnabling, ALocalFailureAfterTheRegistrationLeavesADeviceTheServiceKnows) {
  SyncBoundVault v;
  // Conversion replaces an existing file, so it is the plain rename that has to fail here, not the
  // no-replace one used by creation.
  vault::testing::FailingFileOps failing(vault::testing::FailingFileOps::Step::rename, 1);
  v.w.ctx->env.files = &failing;
  EXPECT_EQ(v.enable(v.code(), v.keys).error(), kRegisteredLocalFailed);
  EXPECT_TRUE(failing.fired());
  // The real file operations must be back before the envelope is read and the vault unlocked, so
  // that what follows is not affected by the injected fault.
  v.w.ctx->env.files = &platform::system_file_ops();
  EXPECT_EQ(v.w.envelope().key_mode, vault::KeyMode::local);
  // The credential the next unlock signs with is the one just registered, and the check passes.
  const auto registered = v.fakes.key_service().vault("acct-1");
  ASSERT_TRUE(registered);
  EXPECT_TRUE(registered->devices.count(v.device_id()));
  ASSERT_TRUE(vault::lock_vault(v.w.state));
  auto again = v.w.unlock();
  ASSERT_TRUE(again) << again.error();
  auto listed = list_authorized_devices_task(v.w.state, v.pool, *v.devices);
  ASSERT_TRUE(listed) << listed.error();
}

// ---- authenticator replacement ----

struct ReplacementWorld : RemoteWorld {
  // Twenty raw bytes, different from the secret the world starts with; `replace` passes them on as
  // base64.
  std::vector<std::uint8_t> new_secret{'a', 'n', 'o', 't', 'h', 'e', 'r', '-', 'a', 'u',
                                       't', 'h', '-', 's', 'e', 'c', 'r', 'e', 't', '2'};
  // Computed at the fakes' clock, the time the services judge codes by, and not at the machine's
  // time.
  std::string new_code() { return fakes::totp_code_at_ms(new_secret, fakes.clock().now_ms()); }
  // The new secret and its code are valid in each call, so a refusal comes from the current code,
  // the service or the local commit.
  Result<WipedString> replace(std::string_view current) {
    return replace_remote_unlock_totp(w.state, current, base64_encode(new_secret), new_code(), *w.ctx, keys);
  }
};

TEST(RemoteTotpReplacement, TheOldCodeIsRefusedAfterwardsAndTheNewOneOpens) {
  ReplacementWorld r;
  ASSERT_TRUE(r.create());
  auto replaced = r.replace(r.code());
  ASSERT_TRUE(replaced) << replaced.error();
  EXPECT_EQ(r.doc().remote_unlock.status, "totp_replaced");
  EXPECT_TRUE(r.doc().server_sync.totp_bound);
  ASSERT_TRUE(vault::lock_vault(r.w.state));
  // The refused attempt leaves the vault locked and does not stand in the way of the new code on
  // the next line.
  EXPECT_EQ(r.unlock(r.code()).error(), "remote_restore_auth_failed");
  ASSERT_TRUE(r.unlock(r.new_code()));
  // The committed settings came back from the file.
  EXPECT_EQ(r.doc().remote_unlock.bound_at.empty(), false);
}

TEST(RemoteTotpReplacement, BadCodesAreRefusedBeforeAnyRequest) {
  ReplacementWorld r;
  ASSERT_TRUE(r.create());
  // Creation has already sent requests, so the count is compared with this baseline and not with
  // zero.
  const auto sent = testing::key_requests_all(r.fakes).size();
  // Five digits cannot be a code, and the next call has a secret that is not base64. Both are
  // settled locally, which the unchanged count shows.
  EXPECT_EQ(r.replace("12345").error(), kTotpReplaceFailed);
  EXPECT_EQ(replace_remote_unlock_totp(r.w.state, r.code(), "not base64", r.new_code(), *r.w.ctx, r.keys).error(),
            kTotpReplaceFailed);
  EXPECT_EQ(testing::key_requests_all(r.fakes).size(), sent);
  // A current code the service refuses changes nothing.
  EXPECT_EQ(r.replace("000000").error(), kTotpReplaceFailed);
  EXPECT_EQ(r.doc().remote_unlock.status, "sealed");
}

TEST(RemoteTotpReplacement, ACommitFailureAfterTheServiceTookItSaysSoAndTheNewCodeWorks) {
  ReplacementWorld r;
  ASSERT_TRUE(r.create());
  vault::testing::FailingFileOps failing(vault::testing::FailingFileOps::Step::rename, 1);
  r.w.ctx->env.files = &failing;
  // Has its own error because the service already holds the new secret: the old code is of no use
  // any more, and the user has to be told so even though the local commit failed.
  EXPECT_EQ(r.replace(r.code()).error(), kTotpReplacedLocalFailed);
  EXPECT_TRUE(failing.fired());
  r.w.ctx->env.files = &platform::system_file_ops();
  ASSERT_TRUE(vault::lock_vault(r.w.state));
  // Unlocking works although the file was not updated, since the code is judged against the secret
  // the service now holds.
  ASSERT_TRUE(r.unlock(r.new_code()));
}

// ---- unsynced remote-ephemeral sessions ----

TEST(RemoteVaultCreation, ADirtyRemoteEphemeralSessionIsNeverReplaced) {
  RemoteWorld r;
  ASSERT_TRUE(r.w.create());
  ASSERT_TRUE(r.w.unlock());
  // Turns the open local session into one with unsynced remote changes by setting its fields
  // directly; the path serves as a mark to recognise it by at the end.
  r.w.with_session([](vault::VaultSession& s) {
    s.remote_ephemeral = true;
    s.dirty = true;
    s.path = "remote://acct-1/v";
  });
  // Uses a name that does not exist yet, so the refusal cannot come from an existing target.
  // Creation, local unlock and remote unlock each have to stop before they would replace the
  // session and lose its changes.
  EXPECT_EQ(r.create("other.enc").error(), vault::kRemoteEphemeralUnsynced);
  EXPECT_EQ(r.w.unlock().error(), vault::kRemoteEphemeralUnsynced);
  EXPECT_EQ(r.unlock(r.code()).error(), vault::kRemoteEphemeralUnsynced);
  EXPECT_TRUE(r.fakes.requests().empty());
  r.w.with_session([](vault::VaultSession& s) { EXPECT_EQ(s.path, "remote://acct-1/v"); });
}

}  // namespace
}  // namespace tessaryn::remote
