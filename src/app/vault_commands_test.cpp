/*
 * Sends the vault commands by name through the dispatcher, with JSON bodies, and compares the
 * reply text that a caller would get. One fixture joins a session world (store context, vault
 * file, clock) with a command rig (registry, states, dispatcher), and both work on the same store
 * context. A pointer to the managed vault state lets a test read or change the open session behind
 * the commands. Tests that need a session send create_vault and then unlock_vault first; the path,
 * presence and key storage tests need neither.
 */
#include "app/vault_commands.hpp"

#include <gtest/gtest.h>

#include "app/app.hpp"
#include "app/command_test_support.hpp"
#include "json/parse_tree.hpp"
#include "vault/store/session_test_support.hpp"
#include "support/json.hpp"
#include "support/secret_service.hpp"

namespace tessaryn::app {
namespace {

using vault::testing::kStrongPassword;


class VaultCommandsTest : public ::testing::Test {
 protected:
  // The states have to be managed before the lookup at the end, which finds the vault state among
  // them; the pointer is good for as long as the rig lives.
  VaultCommandsTest() {
    manage_app_states(rig.states);
    register_core_commands(rig.registry);
    // The world owns the context; the registry only borrows it for the test's length.
    register_vault_store_commands(rig.registry, std::shared_ptr<const vault::StoreContext>(world.ctx.get(), [](auto*) {}));
    vault = rig.states.find<VaultState>();
  }

  // A result comes back as JSON and an error as bare text, so a string result is expected with its
  // quotes ("file") and an error code without them.
  Reply send(const std::string& name, std::string_view body_text = "{}") {
    return testing::send_command(rig.dispatcher, name, body_text);
  }

  // The session lock is held while `f` runs, so `f` should touch only the session and send no
  // command. Without an open session the assertion returns from this helper and `f` is skipped,
  // but the calling test goes on.
  template <typename F>
  void with_session(F&& f) {
    auto guard = vault->session.lock();
    ASSERT_TRUE(guard && **guard);
    f(***guard);
  }

  std::string credentials(std::string_view password = kStrongPassword) {
    return Json{{"password", std::string(password)}, {"vaultPath", "vault.enc"}}.dump();
  }

  // Declared before the rig so that it is destroyed after it: the registry holds a pointer to this
  // world's context that owns nothing.
  vault::testing::SessionWorld world;
  testing::CommandRig rig;
  VaultState* vault = nullptr;
};

TEST_F(VaultCommandsTest, CreateUnlockSaveLockUnlock) {
  EXPECT_EQ(send("vault_exists", R"({"vaultPath":"vault.enc"})").text, "false");
  Reply created = send("create_vault", credentials());
  ASSERT_TRUE(created.resolved) << created.text;
  EXPECT_EQ(created.text, "null");
  EXPECT_EQ(send("vault_exists", R"({"vaultPath":"vault.enc"})").text, "true");
  // The file exists by now, so a second create is refused even with the same password.
  EXPECT_EQ(send("create_vault", credentials()).text, "创建保险库失败");

  Reply unlocked = send("unlock_vault", credentials());
  ASSERT_TRUE(unlocked.resolved) << unlocked.text;
  EXPECT_EQ(Json::parse(unlocked.text).at("vault_id"), world.envelope().vault_id);
  EXPECT_EQ(world.envelope().generation, 2u);  // the one alignment write

  // Puts a draft and sync values in the open session only. The saves below must leave them out of
  // the file and still keep them in memory.
  with_session([](vault::VaultSession& s) {
    vault::VaultDraft draft;
    draft.id = "d1";
    s.data.drafts.push_back(draft);
    s.data.server_sync.device_sync_token = "device-token";
    s.data.server_sync.backup_upload_token = "upload-token";
    s.data.server_sync.last_sync_hash = "hash";
    s.data.server_sync.status = "synced";
  });
  // Unlocking left generation 2, so two saves give 3 and 4: a save raises the number by one even
  // when nothing changed since the last.
  for (std::uint64_t generation = 3; generation <= 4; ++generation) {
    ASSERT_EQ(send("save_vault").text, "null");
    EXPECT_EQ(world.envelope().generation, generation);
  }
  const vault::VaultData stored = world.stored();
  EXPECT_TRUE(stored.drafts.empty());
  EXPECT_EQ(stored.server_sync.device_sync_token, "");
  EXPECT_EQ(stored.server_sync.backup_upload_token, "");
  EXPECT_EQ(stored.server_sync.last_sync_hash, "");
  EXPECT_EQ(stored.server_sync.status, "");
  with_session([](vault::VaultSession& s) {
    EXPECT_EQ(s.data.drafts.size(), 1u);
    EXPECT_EQ(s.data.server_sync.device_sync_token, "device-token");
  });

  EXPECT_EQ(send("lock_vault").text, "null");
  EXPECT_FALSE(**vault->session.lock());
  // Read between the lock and the second unlock: equal bytes afterwards show that this unlock
  // wrote nothing, unlike the first one.
  const auto bytes = vault::testing::read_text(world.file());
  Reply again = send("unlock_vault", credentials());
  ASSERT_TRUE(again.resolved) << again.text;
  EXPECT_EQ(vault::testing::read_text(world.file()), bytes);

  EXPECT_EQ(send("unlock_vault", credentials("Wrong-Password-Guess-77")).text, "密码错误或保险库损坏");
  // A single wrong password starts no waiting time.
  EXPECT_EQ(send("unlock_delay_remaining").text, "0");
  EXPECT_EQ(send("lock_vault_session").text, R"({"app_lock_required":false})");
}

TEST_F(VaultCommandsTest, GuardsAnswerInOrderOnEveryVaultCommand) {
  // The bodies carry every argument, so the reply comes from the session guards and not from a
  // missing key.
  const std::pair<const char*, const char*> commands[] = {
      {"save_vault", "{}"},
      {"change_master_password",
       R"({"currentPassword":"Correct-Horse-Battery-9","newPassword":"Another-Strong-Phrase-42","remoteTotpCode":null})"},
      {"configure_app_lock",
       R"({"enabled":true,"currentPassword":"Correct-Horse-Battery-9","newAppPassword":"app-lock-1","remoteTotpCode":""})"},
  };
  for (const auto& [name, body] : commands) EXPECT_EQ(send(name, body).text, "保险库未解锁") << name;
  ASSERT_TRUE(send("create_vault", credentials()).resolved);
  ASSERT_TRUE(send("unlock_vault", credentials()).resolved);
  // Sets the flag by hand; no application lock is configured, which is why unlock_app_lock below
  // finds nothing to unlock.
  with_session([](vault::VaultSession& s) { s.interface_locked = true; });
  for (const auto& [name, body] : commands) EXPECT_EQ(send(name, body).text, "应用界面已锁定") << name;
  EXPECT_EQ(send("unlock_app_lock", R"({"appPassword":"app-lock-1"})").text, "app_lock_session_unavailable");
}

TEST_F(VaultCommandsTest, ApplicationLockThroughTheCommands) {
  ASSERT_TRUE(send("create_vault", credentials()).resolved);
  ASSERT_TRUE(send("unlock_vault", credentials()).resolved);
  // The code must be present even when there is none to give: leaving the key out is an argument
  // error, while the empty string in the next call is accepted.
  EXPECT_EQ(send("configure_app_lock", R"({"enabled":true,"currentPassword":"Correct-Horse-Battery-9","newAppPassword":"app-lock-1"})")
                .text,
            "invalid args `remoteTotpCode` for command `configure_app_lock`: command configure_app_lock missing required "
            "key remoteTotpCode");
  EXPECT_EQ(send("configure_app_lock",
                 R"({"enabled":true,"currentPassword":"Correct-Horse-Battery-9","newAppPassword":"app-lock-1","remoteTotpCode":""})")
                .text,
            R"({"enabled":true})");
  EXPECT_EQ(send("lock_vault_session").text, R"({"app_lock_required":true})");
  for (int i = 0; i < 5; ++i) EXPECT_EQ(send("unlock_app_lock", R"({"appPassword":"guess-guess"})").text, "app_lock_invalid");
  // Five wrong guesses are answered as invalid; the sixth try has to wait 30 seconds although its
  // password is right.
  EXPECT_EQ(send("unlock_app_lock", R"({"appPassword":"app-lock-1"})").text, "app_lock_wait:30");
  EXPECT_EQ(send("app_lock_delay_remaining").text, "30");
  // 31 seconds are past the 30 second wait, so the same password is now taken.
  world.clock.advance(std::chrono::seconds(31));
  Reply shown = send("unlock_app_lock", R"({"appPassword":"app-lock-1"})");
  ASSERT_TRUE(shown.resolved) << shown.text;
  EXPECT_EQ(Json::parse(shown.text).at("app_lock"), Json::parse(R"({"enabled":true})"));
}

TEST_F(VaultCommandsTest, PathsAndPresenceCommands) {
  EXPECT_EQ(send("resolved_vault_path", R"({"vaultPath":"work.enc"})").text, Json(world.file("work.enc")).dump());
  EXPECT_EQ(send("default_vault_path").text, Json(world.file()).dump());
  // Asking for availability gives a normal answer when there is no device; asking for the check
  // itself gives an error.
  EXPECT_EQ(send("windows_hello_availability").text, R"("device_not_present")");
  EXPECT_EQ(send("verify_windows_hello").text, "windows_hello_unavailable");
}

// Each test runs in a process of its own, so a test may point its own session bus elsewhere.
TEST_F(VaultCommandsTest, DeviceKeyStorageSaysTheKeyFileServesWithoutASecretService) {
  TESSARYN_WITHOUT_SESSION_BUS();
  EXPECT_EQ(send("device_key_storage_status").text, R"("file")");
}

TEST_F(VaultCommandsTest, DeviceKeyStorageSaysTheKeyringServesWhereOneAnswers) {
  TESSARYN_REQUIRE_SECRET_SERVICE();
  EXPECT_EQ(send("device_key_storage_status").text, R"("secret_service")");
}

}  // namespace
}  // namespace tessaryn::app
