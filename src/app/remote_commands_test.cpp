/*
 * Drives the remote commands through a real application's dispatcher, so argument parsing,
 * handlers and answer text are tested together. The rig links a test vault store, in-process fake
 * services and the application by one settings lookup. Tests prepare state in the fakes or the
 * store, send a command as JSON, then compare the reply with the fakes' own records.
 */
#include "app/remote_commands.hpp"

#include <gtest/gtest.h>

#include "app/app.hpp"
#include "app/command_test_support.hpp"
#include "common/device.hpp"
#include "common/random.hpp"
#include "common/time.hpp"
#include "fakes/fake_services.hpp"
#include "support/process_environment.hpp"
#include "vault/store/session_test_support.hpp"

namespace tessaryn::app {
namespace {

// The remote commands of a whole application, pointed at the in-process fakes.
struct RemoteCommandsRig {
  // Member order matters. Members are destroyed in reverse, so the application goes first, while
  // the store context that its handlers point to without owning still exists.
  vault::testing::SessionWorld w;
  fakes::FakeServices fakes;
  std::unique_ptr<App> app = build_app();

  RemoteCommandsRig() {
    const EnvLookup env = tessaryn::testing::settings_lookup(fakes.environment());
    // Some handlers read the lookup from the store instead of the key service settings, so it has
    // to point at the fakes as well.
    w.ctx->model.getenv = env;
    auto keys = std::make_shared<const remote::KeyServiceEnv>(remote::key_service_env(env));
    auto devices = std::make_shared<remote::DeviceCheckEnv>();
    devices->store = w.ctx.get();
    devices->keys = *keys;
    devices->sync = remote::server_sync_steps(*w.ctx, env);
    // The context stays owned by the session world, so this shared pointer has a deleter that does
    // nothing. An ordinary one would free the context a second time.
    register_remote_commands(app->commands, std::shared_ptr<const vault::StoreContext>(w.ctx.get(), [](auto*) {}),
                             keys, devices);
  }
  VaultState& vault_state() { return *app->states.find<VaultState>(); }
  // Arguments are dumped to text and sent through the dispatcher, so a missing or mistyped
  // argument fails as it would for the front end.
  testing::Reply call(const std::string& name, const nlohmann::json& args) {
    return testing::send_command(app->dispatcher, name, args.dump());
  }
};

TEST(RemoteCommands, HealthAsksTheSettingWhateverTheFrontEndSends) {
  RemoteCommandsRig rig;
  for (const std::string url : {"", "https://other.example/api"}) {
    const auto reply = rig.call("remote_unlock_server_health", {{"serverUrl", url}});
    ASSERT_TRUE(reply.resolved) << reply.text;
    const auto answer = nlohmann::json::parse(reply.text);
    EXPECT_EQ(answer["server_url"], rig.fakes.key_service_url());
    EXPECT_EQ(answer["remote_unlock"], "enabled");
  }
  // Although its value is ignored, serverUrl is still a required argument: an empty object is
  // refused.
  EXPECT_FALSE(rig.call("remote_unlock_server_health", nlohmann::json::object()).resolved);
}

TEST(RemoteCommands, NameStatusAndTotpSetupAnswerTheirRecords) {
  RemoteCommandsRig rig;
  fakes::FakeKeyVault taken;
  taken.account_id = "taken";
  taken.vault_id = "v";
  rig.fakes.key_service().put_vault(taken);
  // The padded " taken " must match the stored "taken", which shows that the name is trimmed
  // before the lookup. A single space trims to nothing and is refused below as a missing name.
  EXPECT_EQ(rig.call("remote_vault_name_status", {{"accountId", " taken "}}).text, R"({"available":false,"occupied":true})");
  EXPECT_EQ(rig.call("remote_vault_name_status", {{"accountId", "free"}}).text, R"({"available":true,"occupied":false})");
  const auto blank = rig.call("remote_vault_name_status", {{"accountId", " "}});
  EXPECT_FALSE(blank.resolved);
  EXPECT_EQ(blank.text, "remote_vault_name_required");
  const auto setup = rig.call("generate_remote_totp_setup", {{"accountLabel", "家"}, {"issuer", "Tessaryn"}});
  ASSERT_TRUE(setup.resolved) << setup.text;
  const auto keys = nlohmann::json::parse(setup.text);
  // The first 34 characters end at the question mark: 15 for the scheme and type, 8 for the
  // issuer, 1 for the colon, 9 for the three escaped UTF-8 bytes of the label and 1 for the mark.
  // The generated secret comes later and is not compared.
  EXPECT_EQ(keys["otpauth_uri"].get<std::string>().substr(0, 34), "otpauth://totp/Tessaryn:%E5%AE%B6?");
  // An empty issuer is refused with the same code that names the label.
  EXPECT_EQ(rig.call("generate_remote_totp_setup", {{"accountLabel", "x"}, {"issuer", ""}}).text,
            "remote_totp_label_required");
}

TEST(RemoteCommands, ProfileRemovalAnswersNullOrTheOneRefusal) {
  RemoteCommandsRig rig;
  ASSERT_TRUE(rig.w.create());
  nlohmann::json args = {{"password", std::string(vault::testing::kStrongPassword)},
                         {"vaultPath", "vault.enc"},
                         {"remoteUnlockEnabled", false},
                         {"accountId", ""},
                         {"vaultId", ""},
                         {"totpCode", ""}};
  const auto allowed = rig.call("verify_vault_profile_removal", args);
  EXPECT_TRUE(allowed.resolved);
  // A successful status carries no value and is answered as the JSON text null.
  EXPECT_EQ(allowed.text, "null");
  // Each case changes one argument of a request known to pass, so a refusal can be put down to
  // that change. The last one turns remote unlock on while the account, vault id and code are
  // empty.
  for (const auto& [key, value] : {std::pair<std::string, nlohmann::json>{"password", ""},
                                   {"password", "wrong-but-long-enough"},
                                   {"vaultPath", "missing.enc"},
                                   {"remoteUnlockEnabled", true}}) {
    // A fresh copy per case keeps one change from leaking into the next.
    nlohmann::json changed = args;
    changed[key] = value;
    const auto refused = rig.call("verify_vault_profile_removal", changed);
    EXPECT_FALSE(refused.resolved) << key;
    EXPECT_EQ(refused.text, "vault_profile_removal_auth_failed") << key;
  }
  args.erase("totpCode");
  EXPECT_NE(rig.call("verify_vault_profile_removal", args).text, "null");
}

// The keys of an answer's object, in the order written.
std::vector<std::string> answer_keys(const std::string& text) {
  // The ordered type keeps members as written. The default nlohmann::json sorts them by key, which
  // would hide a change of order.
  const auto parsed = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (const auto& item : parsed.items()) keys.push_back(item.key());
  return keys;
}

TEST(DeviceCommands, TheRequestAnswersKeepTheSecretAndTheTokensOut) {
  RemoteCommandsRig rig;
  fakes::FakeKeyVault vault;
  vault.account_id = "acct-1";
  vault.vault_id = "v-1";
  rig.fakes.key_service().put_vault(vault);
  const auto begun = rig.call("begin_device_authorization",
                              {{"serverUrl", "https://elsewhere.example"}, {"accountId", "acct-1"}, {"vaultId", "v-1"}});
  ASSERT_TRUE(begun.resolved) << begun.text;
  EXPECT_EQ(answer_keys(begun.text), (std::vector<std::string>{"request_id", "matching_number", "expires_at"}));
  const auto status = rig.call("device_authorization_status", {{"vaultId", " v-1 "}});
  ASSERT_TRUE(status.resolved) << status.text;
  // The fake's own record supplies the expected id, expiry and secret, so the answers are checked
  // against what the service really holds.
  const auto request = rig.fakes.key_service().authorization_request(nlohmann::json::parse(begun.text)["request_id"]);
  ASSERT_TRUE(request);
  // The whole text is compared, so an extra member, a changed order or an omitted null would fail.
  // The expiry is converted from the fake's milliseconds.
  EXPECT_EQ(status.text, R"({"request_id":")" + request->request_id +
                             R"(","status":"waiting_for_trusted_device","recovery_method":null,)"
                             R"("recovery_available_at":null,"expires_at":")" +
                             format_rfc3339_z(std::chrono::system_clock::time_point(std::chrono::milliseconds(request->expires_ms))) +
                             R"(","handled_at":null})");
  EXPECT_EQ(begun.text.find(request->request_secret), std::string::npos);
  // No request was begun for v-2, so recovery has nothing to continue and is refused.
  const auto missing = rig.call("start_lost_device_recovery", {{"vaultId", "v-2"}, {"method", "telegram"}, {"totpCode", ""}});
  EXPECT_FALSE(missing.resolved);
  EXPECT_EQ(missing.text, "device_authorization_request_not_found");
}

TEST(DeviceCommands, TheDeviceListRunsAsynchronouslyAndHeadlessConfirmationsFailClosed) {
  RemoteCommandsRig rig;
  // Sent before any vault is opened, to pin the answer for a locked vault.
  EXPECT_EQ(rig.call("list_authorized_devices", nlohmann::json::object()).text, "保险库未解锁");
  ASSERT_TRUE(rig.w.create());
  ASSERT_TRUE(vault::unlock_vault(rig.vault_state(), SecretString(vault::testing::kStrongPassword), "vault.enc", *rig.w.ctx));
  {
    // The inner scope releases the session guard before the next command, which needs the same
    // vault state.
    auto guard = rig.vault_state().session.lock();
    vault::VaultData& doc = (**guard)->data;
    doc.server_sync.enabled = doc.server_sync.totp_bound = true;
    doc.server_sync.account_id = "acct-1";
    doc.server_sync.vault_id = "v-1";
  }
  LocalDeviceCredential device = new_local_device_credential(system_random(), "desk-7");
  fakes::FakeKeyVault vault;
  vault.account_id = "acct-1";
  vault.vault_id = "v-1";
  // The public key is enrolled with the fake service here, and the matching credential is saved
  // locally below under the same vault id. Both halves are needed for the list to recognise this
  // device.
  vault.devices[device.device_id] = device.device_public_key;
  rig.fakes.key_service().put_vault(vault);
  // Copied now because the credential is moved into the device store on the next line.
  const std::string own_id = device.device_id;
  ASSERT_TRUE(rig.w.ctx->device_store(rig.w.ctx->locations()).upsert_local_device_credential("v-1", std::move(device)));

  const auto listed = rig.call("list_authorized_devices", nlohmann::json::object());
  ASSERT_TRUE(listed.resolved) << listed.text;
  const auto rows = nlohmann::json::parse(listed.text);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["device_id"], own_id);
  EXPECT_EQ(rows[0]["is_current"], true);
  EXPECT_EQ(answer_keys(rows[0].dump()).size(), 10u);

  // No shell prompt here: every command that needs the confirmation refuses before anything else.
  for (const auto& [name, args] : std::vector<std::pair<std::string, nlohmann::json>>{
           {"decide_device_authorization", {{"requestId", "r"}, {"decision", "approve"}, {"selectedNumber", "12"}}},
           {"bind_device_recovery_telegram", {{"botToken", "b"}, {"chatId", "c"}, {"totpCode", "123456"}}},
           {"revoke_current_device", {{"masterPassword", "p"}, {"totpCode", "123456"}}}}) {
    const auto refused = rig.call(name, args);
    EXPECT_FALSE(refused.resolved) << name;
    EXPECT_EQ(refused.text, "windows_security_confirmation_unavailable") << name;
  }
  // The count covers the rig's whole life, so it also proves that the locked attempt, the unlock
  // and the three refused commands sent nothing.
  EXPECT_EQ(rig.fakes.requests().size(), 2u) << "the list's challenge and request only";
}

}  // namespace
}  // namespace tessaryn::app
