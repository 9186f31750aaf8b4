/*
 * Runs the bootstrap and the Telegram binding against fake services and judges them by the
 * requests sent, the device store and the error texts. The bootstrap tests share one set of
 * services between devices that each have their own vault session and device store. That is how a
 * second device meets the registration left by the first. The order of steps is proved indirectly:
 * where a precondition fails, the request log must stay empty.
 */
#include "remote/device_bootstrap.hpp"

#include <gtest/gtest.h>

#include "remote/remote_test_support.hpp"
#include "sync/credentials.hpp"

namespace tessaryn::remote {
namespace {

// One device's unlocked remote-assisted vault "acct-b" / "v-b" whose own settings name another
// server; the sync service knows the account's authenticator.
struct BootstrapDevice {
  vault::testing::SessionWorld w;
  std::shared_ptr<platform::FakeUserPresence> presence = std::make_shared<platform::FakeUserPresence>();
  explicit BootstrapDevice(fakes::FakeServices& fakes) {
    w.ctx->model.getenv = tessaryn::testing::settings_lookup(fakes.environment());
    w.ctx->presence = presence;
    EXPECT_TRUE(w.create());
    EXPECT_TRUE(w.unlock());
    w.with_session([](vault::VaultSession& s) {
      s.data.remote_unlock.enabled = true;
      // A decoy: it differs from the key service setting, so a bootstrap that read this field
      // would miss the endpoint the first test counts requests to.
      s.data.remote_unlock.server_url = "https://elsewhere.invalid/api";
      s.data.remote_unlock.account_id = "acct-b";
      s.data.remote_unlock.vault_id = "v-b";
      // The sync settings get no server URL or account id here; a test that turns remote unlock
      // off depends on the URL being unset.
      s.data.server_sync.vault_id = "v-b";
    });
  }
  vault::DeviceStore devices() const { return w.ctx->device_store(w.ctx->locations()); }
};

struct BootstrapWorld {
  fakes::FakeServices fakes;
  KeyServiceEnv keys = testing::key_env_of(fakes);
  std::vector<std::uint8_t> secret{'b', 'o', 'o', 't', 's', 't', 'r', 'a', 'p', '-', 'k', 'e', 'y'};
  BootstrapWorld() { fakes.sync().seed_totp_secret("acct-b", secret); }
  // Computed anew at each call from the fakes' clock, not the system's, so it follows any change
  // of the fake time.
  std::string code() { return fakes::totp_code_at_ms(secret, fakes.clock().now_ms()); }
};

TEST(FirstDeviceBootstrap, TheFirstDeviceIsRegisteredAtTheKeyServiceAndASecondNeedsAnApproval) {
  BootstrapWorld t;
  BootstrapDevice first(t.fakes), second(t.fakes);
  // The blanks around the code show that padding is accepted.
  ASSERT_TRUE(bootstrap_current_device_authorization(first.w.state, *first.w.ctx, t.keys, " " + t.code() + " "));
  EXPECT_EQ(first.presence->calls, 0) << "the bootstrap asks no confirmation";
  const auto sent = testing::key_requests_to(t.fakes, "/v1/device-authorization/devices/bootstrap");
  ASSERT_EQ(sent.size(), 1u) << "the key service setting, not the vault's own server";
  // Vector equality pins the names and their order, so a field added to the request fails here, as
  // one carrying the private key would.
  EXPECT_EQ(testing::written_keys(sent[0].body), (std::vector<std::string>{"account_id", "app_version", "device_id", "device_model", "device_name",
                                            "device_public_key", "platform", "totp_code", "vault_id"}));
  auto device = first.devices().find_local_device_credential("v-b");
  // Two levels: the lookup itself succeeded, and it found a credential.
  ASSERT_TRUE(device && *device);
  EXPECT_TRUE(*sync::load_device_sync_credential(first.devices(), "v-b"));
  first.w.with_session([](vault::VaultSession& s) { EXPECT_EQ(s.data.server_sync.status, "automatic_enable_prompt"); });

  // Both devices name acct-b and v-b, so the service already has a trusted device when this one
  // asks.
  EXPECT_EQ(bootstrap_current_device_authorization(second.w.state, *second.w.ctx, t.keys, t.code()).error(),
            sync::kExistingDevicesRequireApproval);
  // A refused bootstrap must leave neither an identity nor tokens on the second device, or later
  // lookups would take it for a registered one.
  EXPECT_EQ(*second.devices().find_local_device_credential("v-b"), std::nullopt);
  EXPECT_EQ(*sync::load_device_sync_credential(second.devices(), "v-b"), std::nullopt);
}

TEST(FirstDeviceBootstrap, NeedsTheUnlockedVaultAndAServer) {
  BootstrapWorld t;
  BootstrapDevice device(t.fakes);
  // With remote unlock off the connection comes from the sync settings, whose URL is unset;
  // `keys.base_url` is no fallback for it.
  device.w.with_session([](vault::VaultSession& s) {
    s.data.remote_unlock.enabled = false;
    s.data.server_sync.account_id = "acct-b";
  });
  EXPECT_EQ(bootstrap_current_device_authorization(device.w.state, *device.w.ctx, t.keys, t.code()).error(),
            "remote_unlock_server_url_required");
  EXPECT_EQ(*device.devices().find_local_device_credential("v-b"), std::nullopt);
  // The session still exists here, so this refusal differs from the one after `lock_vault` below.
  device.w.with_session([](vault::VaultSession& s) { s.interface_locked = true; });
  EXPECT_EQ(bootstrap_current_device_authorization(device.w.state, *device.w.ctx, t.keys, t.code()).error(),
            "应用界面已锁定");
  ASSERT_TRUE(vault::lock_vault(device.w.state));
  EXPECT_EQ(bootstrap_current_device_authorization(device.w.state, *device.w.ctx, t.keys, t.code()).error(),
            "保险库未解锁");
  // Covers all three calls above: each one failed before anything was sent.
  EXPECT_TRUE(t.fakes.requests().empty());
}

TEST(RecoveryTelegramBinding, SentTrimmedInByteOrderAfterTheConfirmation) {
  testing::TrustedDeviceWorld t;
  t.answer_presence(fail(Error(platform::kConfirmationCanceled)));
  EXPECT_EQ(bind_device_recovery_telegram(t.w.state, *t.w.ctx, t.keys, {"bot", "42", t.code()}).error(),
            platform::kConfirmationCanceled);
  // The cancelled confirmation returned before the signed request, so the log is empty; sending
  // first would show up here.
  EXPECT_TRUE(testing::key_requests_all(t.fakes).empty());

  t.answer_presence(ok());
  // TelegramBinding holds views, so this string has to live until the call returns.
  const std::string code = " " + t.code() + " ";
  ASSERT_TRUE(bind_device_recovery_telegram(t.w.state, *t.w.ctx, t.keys, {" 123:bot-token\n", "", code}));
  const auto sent = t.operations("telegram");
  ASSERT_EQ(sent.size(), 1u);
  // `proof` is not in the payload the binding builds; it is added on the way through the signed
  // request. The empty `chat_id` is still sent as a field.
  EXPECT_EQ(testing::written_keys(sent[0].body), (std::vector<std::string>{"bot_token", "chat_id", "proof", "totp_code"}));
  const auto body = nlohmann::json::parse(sent[0].body);
  EXPECT_EQ(body["bot_token"], "123:bot-token");
  EXPECT_EQ(body["chat_id"], "");
  EXPECT_EQ(body["totp_code"], t.code());
  EXPECT_EQ(t.fakes.key_service().vault("acct-1")->telegram_bot_token, "123:bot-token");

  // A wrong code is the service's refusal, passed on.
  EXPECT_EQ(bind_device_recovery_telegram(t.w.state, *t.w.ctx, t.keys, {"bot", "42", "000000"}).error(),
            "device_authorization_rejected");
}

}  // namespace
}  // namespace tessaryn::remote
