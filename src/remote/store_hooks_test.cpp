/*
 * Changes the master password of a remote-assisted vault with the release hooks installed, against
 * a fake key service. An ordinary vault is first turned into a remote-assisted one, and the fake
 * is given the matching share, authenticator and device. A wrong, a short and a right code are
 * then tried in turn, and the release requests show which of them reached the service.
 */
#include "remote/store_hooks.hpp"

#include <gtest/gtest.h>

#include "common/encoding.hpp"
#include "remote/remote_test_support.hpp"
#include "vault/store/master_password.hpp"
#include "vault/store/session_test_support.hpp"

namespace tessaryn::remote {
namespace {

using vault::testing::kOtherStrongPassword;
using vault::testing::kStrongPassword;

TEST(ReleaseHooks, AMasterPasswordChangeOfARemoteVaultProvesItsCodeAtTheKeyService) {
  vault::testing::SessionWorld w;
  ASSERT_TRUE(w.create());
  ASSERT_TRUE(w.unlock());
  fakes::FakeServices fakes;
  const std::vector<std::uint8_t> secret(20, 0x33);
  const std::string code = fakes::totp_code_at_ms(secret, fakes.clock().now_ms());
  // Differs from the right code in every case: if that is 135790, the neighbour 135791 is used.
  const std::string wrong = code == "135790" ? "135791" : "135790";
  const std::vector<std::uint8_t> share(32, 7);
  std::string vault_id;
  w.with_session([&](vault::VaultSession& s) {
    auto remote = vault::create_remote_assisted_envelope("{}", vault::testing::bytes_of(kStrongPassword), share,
                                                         s.file.vault_id, 1, w.ctx->env);
    // The envelope and its vault key come from the same call and are replaced together; one
    // without the other would leave the session with a key that does not belong to its file.
    s.file = std::move(remote->envelope);
    s.vault_key = std::move(remote->vault_key);
    s.data.remote_unlock.enabled = true;
    // The vault's own server is never asked: the setting is.
    s.data.remote_unlock.server_url = "https://elsewhere.invalid/api";
    s.data.remote_unlock.account_id = "acct";
    s.data.remote_unlock.vault_id = s.file.vault_id;
    vault_id = s.file.vault_id;
  });
  fakes::FakeKeyVault kept;
  kept.account_id = "acct";
  kept.vault_id = vault_id;
  // The same share that went into the envelope above; a different one could be released but would
  // not open the vault.
  kept.server_key_share = base64_encode(share);
  kept.totp_secret = base64_encode(secret);
  // The share is released only to a device of the vault.
  kept.devices["dev-1"] = testing::test_device_credential().device_public_key;
  fakes.key_service().put_vault(kept);
  ASSERT_TRUE(w.ctx->device_store(w.ctx->locations()).upsert_local_device_credential(vault_id, testing::test_device_credential()));
  install_release_hooks(w.ctx->hooks.remote_unlock, std::make_shared<const KeyServiceEnv>(testing::key_env_of(fakes)));

  auto change = [&](std::string_view from, std::string_view to, std::string code) {
    return vault::change_master_password(w.state, SecretString(from), SecretString(to), std::move(code), *w.ctx);
  };
  EXPECT_EQ(change(kStrongPassword, kOtherStrongPassword, wrong).error(), "Google 验证失败或远程授权服务不可用");
  EXPECT_EQ(change(kStrongPassword, kOtherStrongPassword, "12345").error(),
            "修改高级安全保险箱主密码需要 Google Authenticator 6 位验证码");
  // Two attempts have failed but only one request was sent: the wrong code had to be judged by the
  // service, the five-digit one was refused before the release.
  EXPECT_EQ(testing::key_requests_to(fakes, "/v1/vaults/unlock/release").size(), 1u);
  // Starts from the old password again, so it also shows that the refused attempts changed
  // nothing. The spaces around the code must be gone from the request, as checked below.
  ASSERT_TRUE(change(kStrongPassword, kOtherStrongPassword, " " + code + " "));
  const auto releases = testing::key_requests_to(fakes, "/v1/vaults/unlock/release");
  ASSERT_EQ(releases.size(), 2u);
  EXPECT_NE(releases[1].body.find(R"("account_id":"acct",)"), std::string::npos);
  EXPECT_NE(releases[1].body.find(R"("totp_code":")" + code + R"(",)"), std::string::npos);
}

}  // namespace
}  // namespace tessaryn::remote
