/*
 * Sends the sync commands as JSON through a dispatcher and checks the reply text, the document in
 * the session, the device store and what a fake sync service received. The fixture puts the vault
 * commands and the sync commands on one store context, then creates and unlocks a vault, so each
 * test begins with an open session. The later tests set an unlock against a locked fast-forward of
 * the same file, using a hold at the service to stop the run at a known point.
 */
#include "app/sync_commands.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "app/app.hpp"
#include "app/command_test_support.hpp"
#include "app/vault_commands.hpp"
#include "fakes/fake_services.hpp"
#include "fakes/sync_fake.hpp"
#include "fakes/totp.hpp"
#include "sync/credentials.hpp"
#include "sync/device_state.hpp"
#include "sync/locked_sync.hpp"
#include "vault/store/session_test_support.hpp"

namespace tessaryn::app {
namespace {

// The sync configuration commands through a dispatcher, with the fakes as the sync service.
class SyncCommandsTest : public ::testing::Test {
 protected:
  using SyncCommandJson = nlohmann::json;

  // `unlock_wait`: how long an unlock waits for a locked fast-forward of its file; long by
  // default, so a test never depends on how fast its machine is.
  explicit SyncCommandsTest(std::chrono::milliseconds unlock_wait = std::chrono::minutes(1)) {
    // Variables are looked up in the fixture's map at the time of each call, so the process
    // environment does not matter and the service address is that of the fakes.
    world.ctx->model.getenv = [this](const char* name) -> std::optional<std::string> {
      auto it = vars.find(name);
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
    sync::install_device_state_hooks(*world.ctx);
    manage_app_states(rig.states);
    // The deleter does nothing because the world owns the context; a real one would free it twice.
    const std::shared_ptr<const vault::StoreContext> ctx(world.ctx.get(), [](auto*) {});
    register_vault_store_commands(rig.registry, ctx);
    auto sync_ctx = std::make_shared<SyncCommandsContext>();
    sync_ctx->store = ctx;
    sync_ctx->unlock_waits_for_run = unlock_wait;
    // After the wait is set, since the hook copies that value when it is installed. Set later, the
    // short-wait tests would still wait a minute.
    install_sync_run_hooks(*world.ctx, *sync_ctx);
    register_sync_commands(rig.registry, sync_ctx);
    // An EXPECT, because the ASSERT macros return from the function and cannot be used in a
    // constructor.
    EXPECT_TRUE(world.create());
    unlock();
  }
  // Leaves the judgement to the caller, as some tests expect the unlock to be refused.
  testing::Reply unlock_reply() {
    return send("unlock_vault", {{"password", std::string(vault::testing::kStrongPassword)}, {"vaultPath", "vault.enc"}});
  }
  void unlock() {
    testing::Reply unlocked = unlock_reply();
    ASSERT_TRUE(unlocked.resolved) << unlocked.text;
  }
  testing::Reply locked_run() {
    return send("server_sync_locked_fast_forward", {{"vaultPath", "vault.enc"}, {"backupDir", ""}});
  }
  // Connected with automatic sync on, then locked: the lock screen's runs have work to do.
  void lock_with_lock_page_sync() {
    // The vault id is left empty so that the service knows the vault under the document's own id,
    // the one a locked run finds in the file.
    ASSERT_TRUE(send("server_sync_configure", config("acct-9", "")).resolved);
    ASSERT_TRUE(send("server_sync_set_automatic", {{"enabled", true}, {"totpCode", code()}, {"backupDir", ""}}).resolved);
    ASSERT_TRUE(send("lock_vault").resolved);
  }
  testing::Reply send(const std::string& name, const SyncCommandJson& body = SyncCommandJson::object()) {
    return testing::send_command(rig.dispatcher, name, body.dump());
  }
  template <typename F>
  void with_session(F&& f) {
    // The guard is held while f runs, so f must not send a command that needs the session.
    auto guard = rig.states.find<VaultState>()->session.lock();
    ASSERT_TRUE(guard && **guard);
    // Three steps: through the returned guard, through the lock's content and through the optional
    // session, both checked above.
    f(***guard);
  }
  // Returns a copy, so a test can keep the settings and compare them after later commands.
  vault::VaultData doc() {
    vault::VaultData d;
    with_session([&](vault::VaultSession& s) { d = s.data; });
    return d;
  }
  // Uses the clock of the fakes and not the wall clock, so the code fits the time the service goes
  // by.
  std::string code() { return fakes::totp_code_at_ms(secret, fakes.clock().now_ms()); }
  // The sync token is always sent blank, so a first configuration falls back on what the
  // environment gives. Without the secret both optional members are left out altogether.
  SyncCommandJson config(std::string account_id, std::string vault_id, bool with_secret = true) {
    SyncCommandJson c = {{"sync_token", ""}, {"account_id", std::move(account_id)}, {"vault_id", std::move(vault_id)}};
    if (with_secret) {
      c["totp_secret"] = fakes::encode_base64(secret);
      c["totp_code"] = code();
    }
    return {{"config", c}};
  }
  vault::DeviceStore device_store() { return world.ctx->device_store(world.ctx->locations()); }

  // The order of these members matters: the variables are initialised from the fakes, and the rig,
  // declared last, goes first on destruction, while the context its handlers point to still
  // exists.
  fakes::FakeServices fakes;
  std::map<std::string, std::string> vars = fakes.environment();
  std::vector<std::uint8_t> secret{'c', 'o', 'm', 'm', 'a', 'n', 'd', '-', 's', 'e', 'c', 'r', 'e', 't'};
  vault::testing::SessionWorld world;
  testing::CommandRig rig;
};

TEST_F(SyncCommandsTest, ConfigureBindsRegistersAndAnswersNoTokens) {
  testing::Reply configured = send("server_sync_configure", config("acct-9", "remote-vault"));
  ASSERT_TRUE(configured.resolved) << configured.text;
  const auto answer = SyncCommandJson::parse(configured.text);
  EXPECT_EQ(answer["backup_upload_token"], "");
  EXPECT_EQ(answer["device_sync_token"], "");
  EXPECT_FALSE(answer.contains("sync_token"));
  // Switched to automatic retry, then the commit marks the on-change remote backup it switched on.
  EXPECT_EQ(answer["status"], "backup_pending");
  EXPECT_EQ(answer["server_url"], vars.at("TESSARYN_SYNC_URL"));
  EXPECT_TRUE(answer["totp_bound"]);
  EXPECT_TRUE(answer["automatic"]);

  const auto account = fakes.sync().account("acct-9");
  ASSERT_TRUE(account);
  // The secret travels as Base64; the service must end up with the same raw bytes.
  EXPECT_EQ(account->totp_secret, secret);
  EXPECT_EQ(account->vaults.at("remote-vault").devices.size(), 1u);
  // The bootstrap also saves the credential in the device store under the vault id, and its token
  // must be the one the document holds.
  auto credential = sync::load_device_sync_credential(device_store(), "remote-vault");
  ASSERT_TRUE(credential && *credential);
  EXPECT_EQ(doc().server_sync.device_sync_token, (*credential)->device_sync_token);
  auto state = sync::load_device_sync_state(device_store(), "remote-vault");
  ASSERT_TRUE(state && *state);
  EXPECT_EQ((*state)->status, "backup_pending");
  EXPECT_TRUE((*state)->pending && (*state)->automatic);

  // Bound already and no new secret: nothing is sent, the tokens stay.
  const std::size_t calls = fakes.requests().size();
  testing::Reply again = send("server_sync_configure", config("acct-9", "remote-vault", false));
  ASSERT_TRUE(again.resolved) << again.text;
  // An unchanged number of requests shows that the binding was left out, not merely repeated with
  // the same result.
  EXPECT_EQ(fakes.requests().size(), calls);
  EXPECT_EQ(doc().server_sync.device_sync_token, (*credential)->device_sync_token);

  testing::Reply status = send("server_sync_status");
  ASSERT_TRUE(status.resolved);
  EXPECT_EQ(SyncCommandJson::parse(status.text)["account_id"], "acct-9");
}

TEST_F(SyncCommandsTest, TheAccountIdIsDerivedFromTheVaultIdWhenLeftEmpty) {
  const std::pair<std::string, std::string> cases[] = {
      {"Team-Vault_2024 (Home)", "local-Team-Vault_2"},
      {"Vault 01/Home", "local-Vault01Home"},
      {"金库 ！", "local-vault"},
  };
  for (const auto& [vault_id, account] : cases) EXPECT_EQ(derived_sync_account_id(vault_id), account) << vault_id;

  // Changes the id in the open session, which is where configure reads it.
  with_session([](vault::VaultSession& s) { s.data.vault_id = "Vault 01/Home"; });
  // The blank account leads to the derived id, the empty vault id to the document's own with its
  // space and slash kept.
  testing::Reply configured = send("server_sync_configure", config(" ", ""));
  ASSERT_TRUE(configured.resolved) << configured.text;
  EXPECT_EQ(SyncCommandJson::parse(configured.text)["account_id"], "local-Vault01Home");
  EXPECT_EQ(SyncCommandJson::parse(configured.text)["vault_id"], "Vault 01/Home");
  EXPECT_TRUE(fakes.sync().account("local-Vault01Home"));

  // Now neither the argument nor the document has a vault id, while the account id is given.
  with_session([](vault::VaultSession& s) { s.data.vault_id = ""; });
  testing::Reply incomplete = send("server_sync_configure", config("acct", ""));
  EXPECT_FALSE(incomplete.resolved);
  EXPECT_EQ(incomplete.text, kSyncConfigIncomplete);
}

TEST_F(SyncCommandsTest, RefusalsLeaveTheDocumentAsItWas) {
  const vault::ServerSyncSettings before = doc().server_sync;
  SyncCommandJson no_code = config("acct", "v", false);
  no_code["config"]["totp_secret"] = "c2VjcmV0";
  // A secret without a code is refused by the command itself.
  testing::Reply refused = send("server_sync_configure", no_code);
  EXPECT_EQ(refused.text, kSyncTotpRequired);
  SyncCommandJson wrong = config("acct", "v");
  wrong["config"]["totp_code"] = "000000";
  // Here both values are present, so the refusal comes from the binding with the service.
  EXPECT_EQ(send("server_sync_configure", wrong).text, sync::kTotpBindRefused);
  // Compares the whole settings, so a partly applied configuration would show as well.
  EXPECT_EQ(doc().server_sync, before);
  // The service may or may not have created the account on the refused attempt; what counts is
  // that no secret was stored in it.
  EXPECT_TRUE(fakes.sync().account("acct") == std::nullopt || fakes.sync().account("acct")->totp_secret.empty());

  // A missing required member is an argument error; the array form takes three to five values.
  EXPECT_FALSE(send("server_sync_configure", {{"config", {{"account_id", "a"}, {"vault_id", "v"}}}}).resolved);
  // The values follow the order of the schema's fields: sync token, account id, vault id, secret,
  // code.
  testing::Reply array = send("server_sync_configure",
                              {{"config", {"", "acct-a", "v-a", fakes::encode_base64(secret), code()}}});
  EXPECT_TRUE(array.resolved) << array.text;
}

TEST_F(SyncCommandsTest, DisconnectClearsTheSettingsAndGuardsComeFirst) {
  ASSERT_TRUE(send("server_sync_configure", config("acct-d", "vault-d")).resolved);
  testing::Reply cleared = send("server_sync_disconnect");
  ASSERT_TRUE(cleared.resolved) << cleared.text;
  // The whole object is compared, so a field too many fails too, and sync_token is not among them.
  // The status has to be not_configured although the commit in between can set another.
  const SyncCommandJson expected = {{"enabled", false},    {"automatic", false},     {"server_url", ""},
                                    {"backup_upload_token", ""}, {"device_sync_token", ""}, {"account_id", ""},
                                    {"vault_id", ""},      {"totp_bound", false},    {"remote_version", ""},
                                    {"remote_hash", ""},   {"last_sync_at", ""},     {"last_sync_hash", ""},
                                    {"status", "not_configured"}};
  EXPECT_EQ(SyncCommandJson::parse(cleared.text), expected);
  // Asked again, to show that the session's own settings were cleared and not just the answer.
  EXPECT_EQ(SyncCommandJson::parse(send("server_sync_status").text), expected);
  // The device's entries stay.
  EXPECT_TRUE(*sync::load_device_sync_credential(device_store(), "vault-d"));

  // The session stays open with only the interface locked, which gives a different refusal from
  // that of a vault with no session.
  with_session([](vault::VaultSession& s) { s.interface_locked = true; });
  for (const char* name : {"server_sync_status", "server_sync_disconnect"})
    EXPECT_EQ(send(name).text, "应用界面已锁定") << name;
  // The input is complete, so nothing but the lock can be the reason for the refusal.
  EXPECT_EQ(send("server_sync_configure", config("a", "b")).text, "应用界面已锁定");
  with_session([](vault::VaultSession& s) { s.interface_locked = false; });
  ASSERT_TRUE(send("lock_vault").resolved);
  for (const char* name : {"server_sync_status", "server_sync_disconnect"}) EXPECT_EQ(send(name).text, "保险库未解锁");
}

TEST_F(SyncCommandsTest, UploadAndBackupCommandsAnswerTheirJson) {
  ASSERT_TRUE(send("server_sync_configure", config("acct-9", "remote-vault")).resolved);
  const testing::Reply uploaded = send("server_sync_upload", {{"force", false}, {"totpCode", code()}});
  ASSERT_TRUE(uploaded.resolved) << uploaded.text;
  EXPECT_EQ(SyncCommandJson::parse(uploaded.text)["message"], "已上传本地加密 vault.enc 到自有服务器");
  // The session was opened from the local file, so the upload meant for a remote session has to
  // refuse it.
  EXPECT_EQ(send("server_sync_upload_remote_session", {{"force", false}, {"totpCode", code()}}).text,
            "当前不是远程临时会话");

  const testing::Reply backup = send("server_sync_upload_backup", {{"totpCode", code()}});
  ASSERT_TRUE(backup.resolved) << backup.text;
  const std::string id = SyncCommandJson::parse(backup.text)["id"];
  const testing::Reply listed = send("server_sync_list_backups", {{"totpCode", code()}});
  ASSERT_TRUE(listed.resolved) << listed.text;
  EXPECT_EQ(SyncCommandJson::parse(listed.text).at(0)["id"], id);

  // The backup was taken from the vault as it stands, so fetching it back finds nothing to
  // replace.
  const testing::Reply same =
      send("server_sync_download_backup", {{"backupId", id}, {"backupDir", ""}, {"totpCode", code()}});
  ASSERT_TRUE(same.resolved) << same.text;
  EXPECT_EQ(SyncCommandJson::parse(same.text)["status"], "unchanged");
  // The quotes belong to the reply, as the command answers a JSON string.
  EXPECT_EQ(send("retry_pending_remote_backup").text, "\"idle\"");
  const testing::Reply deleted = send("server_sync_delete_old_backups", {{"keepLatest", 5}, {"totpCode", code()}});
  ASSERT_TRUE(deleted.resolved) << deleted.text;
  // The test made one backup and keeps up to five, so none is deleted.
  EXPECT_EQ(deleted.text, "0");
  // The number to keep is an integer; a fraction is an argument error and is not rounded.
  EXPECT_FALSE(send("server_sync_delete_old_backups", {{"keepLatest", 1.5}, {"totpCode", code()}}).resolved);

  const testing::Reply info = send("server_sync_current_info", {{"totpCode", code()}});
  ASSERT_TRUE(info.resolved) << info.text;
  EXPECT_EQ(SyncCommandJson::parse(info.text)["status"], "current");
  const testing::Reply download =
      send("server_sync_download", {{"force", false}, {"backupDir", ""}, {"totpCode", code()}});
  ASSERT_TRUE(download.resolved) << download.text;
  EXPECT_EQ(SyncCommandJson::parse(download.text)["status"], "unchanged");
}


TEST_F(SyncCommandsTest, TheAutomaticSwitchAnswersTheOutcome) {
  ASSERT_TRUE(send("server_sync_configure", config("acct-9", "remote-vault")).resolved);
  // Refused for the missing backupDir; the next call differs only in having it.
  EXPECT_FALSE(send("server_sync_set_automatic", {{"enabled", true}, {"totpCode", code()}}).resolved);
  const testing::Reply on =
      send("server_sync_set_automatic", {{"enabled", true}, {"totpCode", code()}, {"backupDir", ""}});
  ASSERT_TRUE(on.resolved) << on.text;
  // Switching on syncs at once, and this vault has not been uploaded before, hence uploaded and
  // not unchanged.
  EXPECT_EQ(SyncCommandJson::parse(on.text)["status"], "uploaded");
  EXPECT_TRUE(doc().server_sync.automatic);
  // Switching off works with an empty code.
  const testing::Reply off =
      send("server_sync_set_automatic", {{"enabled", false}, {"totpCode", ""}, {"backupDir", ""}});
  ASSERT_TRUE(off.resolved) << off.text;
  EXPECT_EQ(SyncCommandJson::parse(off.text)["status"], "disabled");
  EXPECT_FALSE(doc().server_sync.automatic);
}

TEST_F(SyncCommandsTest, TheBackgroundRunsAnswerOutcomesAndKeepToTheirSide) {
  // The vault's own id on the service, as the settings screen sends it: the locked screen finds
  // this device's state under the id in the file.
  ASSERT_TRUE(send("server_sync_configure", config("acct-9", "")).resolved);
  ASSERT_TRUE(send("server_sync_set_automatic", {{"enabled", true}, {"totpCode", code()}, {"backupDir", ""}}).resolved);
  const SyncCommandJson locked_args = {{"vaultPath", "vault.enc"}, {"backupDir", ""}};

  // The argument is required even though an empty folder is accepted, as the next call shows.
  EXPECT_FALSE(send("server_sync_auto").resolved);
  const testing::Reply round = send("server_sync_auto", {{"backupDir", ""}});
  ASSERT_TRUE(round.resolved) << round.text;
  // Switching on has already brought both sides level, so this round finds nothing to do.
  EXPECT_EQ(SyncCommandJson::parse(round.text)["status"], "unchanged");
  const testing::Reply still_open = send("server_sync_locked_fast_forward", locked_args);
  EXPECT_FALSE(still_open.resolved);
  // The locked run refuses an open session; further down the automatic run refuses a locked vault.
  // Each command keeps to its own state.
  EXPECT_EQ(still_open.text, "locked_sync_session_still_active");

  ASSERT_TRUE(send("lock_vault").resolved);
  const testing::Reply locked_round = send("server_sync_auto", {{"backupDir", ""}});
  EXPECT_FALSE(locked_round.resolved);
  EXPECT_EQ(locked_round.text, "保险库未解锁");
  const testing::Reply caught_up = send("server_sync_locked_fast_forward", locked_args);
  ASSERT_TRUE(caught_up.resolved) << caught_up.text;
  const auto answer = SyncCommandJson::parse(caught_up.text);
  EXPECT_EQ(answer["status"], "unchanged");
  EXPECT_EQ(answer["message"], "锁定页本地与云端版本一致");
}

// A locked fast-forward of the file held at the service: answers the call it runs in.
class HeldLockedRun {
 public:
  // The hold has to be in place before the run starts, or the run could pass the endpoint
  // unhindered.
  HeldLockedRun(fakes::FakeServices& fakes, std::function<testing::Reply()> run_it) : fakes_(fakes) {
    fakes::SyncFault hold;
    hold.kind = "hold";
    fakes.sync().add_fault(std::string(fakes::sync_endpoint::vault_get), hold);
    run_ = std::async(std::launch::async, std::move(run_it));
    // Polls up to 6000 times at 5 ms, about 30 seconds, until the run has arrived. Running out of
    // time is not reported here, so a test has to check held() before it relies on the run being
    // stopped.
    for (int i = 0; i < 6000 && fakes.sync().held(fakes::sync_endpoint::vault_get) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  bool held() const { return fakes_.sync().held(fakes::sync_endpoint::vault_get) == 1; }
  // Lets the run go on and waits at most 60 seconds for its reply. Call it once, because get()
  // empties the future.
  testing::Reply finish() {
    fakes_.sync().release_hold(fakes::sync_endpoint::vault_get);
    if (run_.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return {false, "still running"};
    return run_.get();
  }

 private:
  fakes::FakeServices& fakes_;
  // A future from std::async waits for its task when destroyed, so the run cannot outlive the
  // fixture that its function refers to.
  std::future<testing::Reply> run_;
};

// An unlock and the locked fast-forward of the same file exclude each other: an unlock that
// comes while the run waits on the service waits for it (the lock screen starts one as it shows
// and on focus, so a user's first unlock often meets one), then opens the file the run left, so
// the session never sits on a file it did not open.
TEST_F(SyncCommandsTest, AnUnlockDuringALockedFastForwardWaitsForItAndOpensTheFileItLeft) {
  lock_with_lock_page_sync();
  HeldLockedRun run(fakes, [&] { return locked_run(); });
  ASSERT_TRUE(run.held());
  // On a thread of its own, since the unlock may have to wait until the run is let go below. If it
  // starts late, after the run has ended, the checks still hold.
  auto unlocking = std::async(std::launch::async, [&] { return unlock_reply(); });
  const testing::Reply ran = run.finish();
  ASSERT_TRUE(ran.resolved) << ran.text;
  ASSERT_EQ(unlocking.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  const testing::Reply unlocked = unlocking.get();
  ASSERT_TRUE(unlocked.resolved) << unlocked.text;
  // The file the session remembers is compared with the one on disk now. An unlock that had read
  // the file before the run finished could be left with an older one.
  with_session([&](vault::VaultSession& s) {
    EXPECT_TRUE(vault::vault_file_equals(s.file, *vault::load_vault_envelope(world.file(), world.ctx->env)));
  });
}

// Waiting is bounded: a run that stays on a stalled service past it refuses the unlock with a
// clear text, which the unlock page shows as it stands.
class SyncCommandsShortWaitTest : public SyncCommandsTest {
 protected:
  // The hold ends only when the test lets go of it, so 100 ms pass on any machine and the refusal
  // does not depend on speed.
  SyncCommandsShortWaitTest() : SyncCommandsTest(std::chrono::milliseconds(100)) {}
};

TEST_F(SyncCommandsShortWaitTest, AnUnlockIsRefusedWhileALockedFastForwardOutlastsTheWait) {
  lock_with_lock_page_sync();
  HeldLockedRun run(fakes, [&] { return locked_run(); });
  ASSERT_TRUE(run.held());
  // Can be called on the test's own thread, because the bounded wait brings it back while the run
  // is still held.
  const testing::Reply refused = unlock_reply();
  EXPECT_FALSE(refused.resolved);
  EXPECT_EQ(refused.text, vault::kVaultFileBeingSynced);
  const testing::Reply ran = run.finish();
  ASSERT_TRUE(ran.resolved) << ran.text;
  // The claim went with the run, so the same unlock now succeeds.
  unlock();
}

// A lock-page run for a vault whose lock-page sync is off does nothing, so it answers without
// holding the file: an unlock opening it at that moment (the lock screen starts a run as it
// shows) is never refused, and the run is not refused by the unlock either.
TEST_F(SyncCommandsTest, ALockedRunWithLockPageSyncOffNeedsNoHoldOfTheFile) {
  // Two ways for lock-page sync to be off, each with its own message.
  struct Case {
    const char* name;
    bool configured;
    std::string_view message;
  };
  // The order matters: the first case needs a vault that was never configured, and the second
  // configures it.
  for (const Case& c : {Case{"never configured", false, sync::kLockedNotConfiguredMessage},
                        Case{"automatic sync off", true, sync::kLockedAutomaticOffMessage}}) {
    SCOPED_TRACE(c.name);
    if (c.configured) {
      ASSERT_TRUE(send("server_sync_configure", config("acct-9", "")).resolved);
      const testing::Reply off =
          send("server_sync_set_automatic", {{"enabled", false}, {"totpCode", code()}, {"backupDir", ""}});
      ASSERT_TRUE(off.resolved) << off.text;
    }
    ASSERT_TRUE(send("lock_vault").resolved);
    {
      // What an unlock of the file holds while it opens it.
      auto opening = world.ctx->hooks.sync.hold_vault_file(world.file());
      // The claim stays until the end of this block. A run that tried to take it would fail with
      // the already-running error instead of answering disabled.
      ASSERT_TRUE(opening);
      const testing::Reply ran = locked_run();
      ASSERT_TRUE(ran.resolved) << ran.text;
      const auto answer = SyncCommandJson::parse(ran.text);
      EXPECT_EQ(answer["status"], "disabled");
      EXPECT_EQ(answer["message"], c.message);
    }
    // Outside the block, where the claim is gone; inside it the unlock would wait for the test's
    // own hold. It also gives the next case its open session.
    unlock();
  }
}

}  // namespace
}  // namespace tessaryn::app
