#include "app/remote_commands.hpp"

#include <gtest/gtest.h>

#include "app/app.hpp"
#include "app/command_test_support.hpp"
#include "fakes/fake_services.hpp"
#include "support/process_environment.hpp"
#include "vault/store/session_test_support.hpp"

namespace tessaryn::app {
namespace {

// The remote commands of a whole application, pointed at the in-process fakes.
struct RemoteCommandsRig {
  vault::testing::SessionWorld w;
  fakes::FakeServices fakes;
  std::unique_ptr<App> app = build_app();

  RemoteCommandsRig() {
    const EnvLookup env = tessaryn::testing::settings_lookup(fakes.environment());
    register_remote_commands(app->commands, std::shared_ptr<const vault::StoreContext>(w.ctx.get(), [](auto*) {}),
                             std::make_shared<const remote::KeyServiceEnv>(remote::key_service_env(env)));
  }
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
  EXPECT_FALSE(rig.call("remote_unlock_server_health", nlohmann::json::object()).resolved);
}

TEST(RemoteCommands, NameStatusAndTotpSetupAnswerTheirRecords) {
  RemoteCommandsRig rig;
  fakes::FakeKeyVault taken;
  taken.account_id = "taken";
  taken.vault_id = "v";
  rig.fakes.key_service().put_vault(taken);
  EXPECT_EQ(rig.call("remote_vault_name_status", {{"accountId", " taken "}}).text, R"({"available":false,"occupied":true})");
  EXPECT_EQ(rig.call("remote_vault_name_status", {{"accountId", "free"}}).text, R"({"available":true,"occupied":false})");
  const auto blank = rig.call("remote_vault_name_status", {{"accountId", " "}});
  EXPECT_FALSE(blank.resolved);
  EXPECT_EQ(blank.text, "remote_vault_name_required");
  const auto setup = rig.call("generate_remote_totp_setup", {{"accountLabel", "家"}, {"issuer", "Tessaryn"}});
  ASSERT_TRUE(setup.resolved) << setup.text;
  const auto keys = nlohmann::json::parse(setup.text);
  EXPECT_EQ(keys["otpauth_uri"].get<std::string>().substr(0, 34), "otpauth://totp/Tessaryn:%E5%AE%B6?");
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
  EXPECT_EQ(allowed.text, "null");
  for (const auto& [key, value] : {std::pair<std::string, nlohmann::json>{"password", ""},
                                   {"password", "wrong-but-long-enough"},
                                   {"vaultPath", "missing.enc"},
                                   {"remoteUnlockEnabled", true}}) {
    nlohmann::json changed = args;
    changed[key] = value;
    const auto refused = rig.call("verify_vault_profile_removal", changed);
    EXPECT_FALSE(refused.resolved) << key;
    EXPECT_EQ(refused.text, "vault_profile_removal_auth_failed") << key;
  }
  args.erase("totpCode");
  EXPECT_NE(rig.call("verify_vault_profile_removal", args).text, "null");
}

}  // namespace
}  // namespace tessaryn::app
