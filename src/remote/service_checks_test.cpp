/*
 * Tests the name check, the health question, and the checking and sending of a registration. Most
 * tests script one answer in FakeServices, make the call and compare the result or error code, and
 * some also compare the request that was sent. The last test scripts nothing: it lets the fakes
 * judge the codes themselves and follows one vault from a refused registration to an occupied
 * name.
 */
#include "remote/service_checks.hpp"

#include <gtest/gtest.h>

#include "remote/registration.hpp"
#include "fakes/sync_fake.hpp"
#include "fakes/totp.hpp"
#include "remote/remote_test_support.hpp"

namespace tessaryn::remote {
namespace {

using testing::key_env_of;
using testing::key_requests_all;

// Paths as the fake services see them: the vault calls have "/api" before "/v1", while health sits
// directly under the setting.
constexpr std::string_view kNamePath = "/keys/api/v1/vaults/name/check";
constexpr std::string_view kHealthPath = "/keys/health";
constexpr std::string_view kInitPath = "/keys/api/v1/vaults/init";
// Leaves out server_storage_configured, the one optional field, and adds an unknown "x", so a
// successful read proves that the first defaults to false and the second is ignored.
constexpr std::string_view kHealthyBody =
    R"({"status":"ok","service":"keys","kms_provider":"local","kms_configured":true,"remote_unlock":"ready","x":1})";

TEST(RemoteVaultName, SendsTheTrimmedNameAndPassesTheAnswerOn) {
  fakes::FakeServices fakes;
  // Both flags are true on purpose: the pair contradicts itself, and the call must pass it on
  // without reconciling it. The extra "note" must not reach the result.
  fakes.script("POST", std::string(kNamePath), {200, R"({"available":true,"occupied":true,"note":"x"})"});
  // The outer spaces are trimmed, but the one inside the name belongs to it and must reach the
  // service.
  auto status = remote_vault_name_status(key_env_of(fakes), "  我的 保险库 ");
  ASSERT_TRUE(status) << status.error();
  EXPECT_TRUE(status->available);
  EXPECT_TRUE(status->occupied);
  EXPECT_EQ(std::string_view(json::to_json_text(*status)), R"({"available":true,"occupied":true})");
  const auto sent = key_requests_all(fakes);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, R"({"account_id":"我的 保险库"})");
}

TEST(RemoteVaultName, FailuresHaveTheirCodes) {
  fakes::FakeServices fakes;
  EXPECT_EQ(remote_vault_name_status(key_env_of(fakes), "   ").error(), "remote_vault_name_required");
  // A name of spaces only is refused before anything is sent.
  EXPECT_TRUE(key_requests_all(fakes).empty());
  // The 500 carries a perfectly good body, so only its status can cause the refusal. In the 200
  // rows a missing field and the string "true" in place of a boolean are both invalid: nothing is
  // defaulted or converted.
  const std::pair<fakes::FakeAnswer, std::string_view> cases[] = {
      {{404, "{}"}, "remote_vault_name_check_rejected"},
      {{500, R"({"available":true,"occupied":false})"}, "remote_vault_name_check_rejected"},
      {{200, R"({"available":true})"}, "remote_vault_name_check_invalid"},
      {{200, R"({"available":"true","occupied":false})"}, "remote_vault_name_check_invalid"},
  };
  for (const auto& [answer, expected] : cases) {
    fakes.script("POST", std::string(kNamePath), answer);
    EXPECT_EQ(remote_vault_name_status(key_env_of(fakes), "n").error(), expected) << answer.body;
  }
  EXPECT_EQ(remote_vault_name_status(testing::closed_key_env(), "n").error(), "remote_vault_name_check_unavailable");
  KeyServiceEnv slow = key_env_of(fakes);
  // The answer is due after 5,000 ms and the limit is 200 ms. A timeout gets the same code as a
  // service that cannot be reached.
  slow.timeouts.name_check = std::chrono::milliseconds(200);
  fakes::FakeAnswer late{200, R"({"available":true,"occupied":false})"};
  late.delay_ms = 5'000;
  fakes.script("POST", std::string(kNamePath), late);
  EXPECT_EQ(remote_vault_name_status(slow, "n").error(), "remote_vault_name_check_unavailable");
}

TEST(KeyServiceHealth, AsksTheSettingsHealthAndReportsItsUrl) {
  fakes::FakeServices fakes;
  fakes.script("GET", std::string(kHealthPath), {200, std::string(kHealthyBody)});
  KeyServiceEnv env = key_env_of(fakes);
  // The expected server_url below has no trailing slashes, so the checked URL is reported and not
  // the setting as typed.
  env.base_url += "//";
  auto health = remote_unlock_server_health(env);
  ASSERT_TRUE(health) << health.error();
  EXPECT_EQ(std::string_view(json::to_json_text(*health)),
            R"({"server_url":")" + fakes.key_service_url() +
                R"(","status":"ok","service":"keys","kms_provider":"local","kms_configured":true,)"
                R"("server_storage_configured":false,"remote_unlock":"ready"})");
}

TEST(KeyServiceHealth, EveryFailureIsUnavailable) {
  // In order: a healthy body under a bad status, a missing kms_configured, a string where a
  // boolean belongs, null where a string belongs, and a body that is not JSON. Each must end in
  // the same code, since the caller is told only that the service is unavailable.
  const fakes::FakeAnswer cases[] = {
      {503, std::string(kHealthyBody)},
      {200, R"({"status":"ok","service":"keys","kms_provider":"local","remote_unlock":"ready"})"},
      {200, R"({"status":"ok","service":"keys","kms_provider":"local","kms_configured":"true","remote_unlock":"r"})"},
      {200, R"({"status":null,"service":"keys","kms_provider":"local","kms_configured":true,"remote_unlock":"r"})"},
      {200, "<html>ok</html>"},
  };
  for (const auto& answer : cases) {
    fakes::FakeServices fakes;
    fakes.script("GET", std::string(kHealthPath), answer);
    EXPECT_EQ(remote_unlock_server_health(key_env_of(fakes)).error(), "remote_unlock_unavailable") << answer.body;
  }
  EXPECT_EQ(remote_unlock_server_health(testing::closed_key_env()).error(), "remote_unlock_unavailable");
  fakes::FakeServices fakes;
  KeyServiceEnv slow = key_env_of(fakes);
  slow.timeouts.health = std::chrono::milliseconds(200);
  fakes::FakeAnswer stalled{200, std::string(kHealthyBody)};
  // The answer begins in time and then stops after 5 bytes of body, so the limit has to cover
  // reading the body as well as waiting for the status.
  stalled.stall_after_body_bytes = 5;
  fakes.script("GET", std::string(kHealthPath), stalled);
  EXPECT_EQ(remote_unlock_server_health(slow).error(), "remote_unlock_unavailable");
}

TEST(RegistrationInput, ChecksEmptinessAndTheCodeBeforeTheSecret) {
  // The check works on the input alone: the accepted rows pass although requests with this
  // environment fail as unavailable in the tests above.
  const KeyServiceEnv env = testing::closed_key_env();
  // The number in each name is the decoded length in bytes; 16 and 20 are accepted and 15 is not.
  const std::string s16 = "AAAAAAAAAAAAAAAAAAAAAA==", s15 = "AAAAAAAAAAAAAAAAAAAA", s20 = "AAAAAAAAAAAAAAAAAAAAAAAAAAA=";
  // The blank account comes with a malformed secret and still gets the input code, so emptiness is
  // checked before the secret is decoded. A secret of one space counts as empty, not as badly
  // encoded. Spaces around the code are trimmed but one inside it is refused, and so are
  // full-width digits: the code must be six ASCII digits.
  const std::tuple<std::string_view, std::string_view, std::string_view, std::string_view> cases[] = {
      {"acct", s16, " 123456 ", ""},
      {"acct", s20, "123456", ""},
      {"acct", s15, "123456", "remote_unlock_totp_secret_invalid"},
      {"acct", "AAAAAAAAAAAAAAAAAAAAAA", "123456", "remote_unlock_totp_secret_invalid"},  // no padding
      {"acct", "_-AAAAAAAAAAAAAAAAAAAA==", "123456", "remote_unlock_totp_secret_invalid"},  // URL-safe
      {"  ", "!!bad", "123456", "remote_unlock_create_input_invalid"},
      {"acct", " ", "123456", "remote_unlock_create_input_invalid"},
      {"acct", s16, "12345", "remote_unlock_create_input_invalid"},
      {"acct", s16, "1234567", "remote_unlock_create_input_invalid"},
      {"acct", s16, "123 56", "remote_unlock_create_input_invalid"},
      {"acct", s16, "１２３４５６", "remote_unlock_create_input_invalid"},
  };
  for (const auto& [account, secret, code, expected] : cases) {
    const Status st = validate_remote_unlock_create_input(env, account, secret, code);
    // An empty expected string stands for success.
    EXPECT_EQ(st ? std::string() : st.error(), expected) << account << "|" << secret << "|" << code;
  }
}

TEST(Registration, SendsTheRecordAndMapsTheRefusals) {
  RemoteUnlockInitRequest request;
  request.account_id = "acct";
  request.vault_id = "vid";
  request.server_key_share = "SHARE=";
  request.totp_secret = "SECRET==";
  request.totp_code = "654321";
  request.device = vault::DeviceIdentity{"d", "Linux", "PUB="};
  {
    fakes::FakeServices fakes;
    // The body is not JSON and the call still succeeds: for a registration the success status
    // alone decides.
    fakes.script("POST", std::string(kInitPath), {201, "not json at all"});
    ASSERT_TRUE(init_remote_unlock_vault(key_env_of(fakes), request));
    const auto sent = key_requests_all(fakes);
    ASSERT_EQ(sent.size(), 1u);
    // Compares the whole text, so the order of the keys and the nesting of the device are fixed
    // here too.
    EXPECT_EQ(sent[0].body,
              R"({"account_id":"acct","vault_id":"vid","server_key_share":"SHARE=","totp_secret":"SECRET==",)"
              R"("totp_code":"654321","device":{"device_id":"d","device_name":"Linux","device_public_key":"PUB="}})");
  }
  // A 401 means a failed code even when its body says already_sealed, and a 409 means sealed even
  // with no body. For the 403 the plain text already_sealed is enough, without JSON around it. The
  // 500 stays a plain rejection although its page contains a similar word.
  const std::pair<fakes::FakeAnswer, std::string_view> cases[] = {
      {{400, R"({"error":"verification_failed"})"}, "remote_unlock_init_totp_failed"},
      {{401, R"({"error":"already_sealed"})"}, "remote_unlock_init_totp_failed"},
      {{403, "already_sealed"}, "remote_unlock_init_already_sealed"},
      {{409, ""}, "remote_unlock_init_already_sealed"},
      {{500, "<html>Already_Sealed</html>", "text/html"}, "remote_unlock_init_rejected"},
  };
  for (const auto& [answer, expected] : cases) {
    fakes::FakeServices fakes;
    fakes.script("POST", std::string(kInitPath), answer);
    EXPECT_EQ(init_remote_unlock_vault(key_env_of(fakes), request).error(), expected) << answer.status;
  }
  EXPECT_EQ(init_remote_unlock_vault(testing::closed_key_env(), request).error(), "remote_unlock_unavailable");
  fakes::FakeServices fakes;
  KeyServiceEnv slow = key_env_of(fakes);
  slow.timeouts.vault = std::chrono::milliseconds(200);
  fakes::FakeAnswer late{200, "{}"};
  // The late answer would count as success, so the error below can come only from the 200 ms
  // limit.
  late.delay_ms = 5'000;
  fakes.script("POST", std::string(kInitPath), late);
  EXPECT_EQ(init_remote_unlock_vault(slow, request).error(), "remote_unlock_unavailable");
}


TEST(Registration, TheKeyServiceChecksTheCodeAndSharesTheAuthenticatorWithSync) {
  fakes::FakeServices fakes;
  const std::vector<std::uint8_t> secret(20, 0x5a);
  RemoteUnlockInitRequest request;
  // A name outside ASCII, which both fakes must later find under the same key.
  request.account_id = "家庭";
  request.vault_id = "vid";
  request.server_key_share = fakes::encode_base64(std::vector<std::uint8_t>(32, 0x11));
  request.totp_secret = fakes::encode_base64(secret);
  // A code that is surely wrong for the current step: "000000", unless that happens to be the
  // right one, then "111111".
  request.totp_code = "000000" == fakes::totp_code_at_ms(secret, fakes.clock().now_ms()) ? "111111" : "000000";
  request.device = vault::DeviceIdentity{"dev-1", "Linux", testing::test_device_credential().device_public_key};
  EXPECT_EQ(init_remote_unlock_vault(key_env_of(fakes), request).error(), "remote_unlock_init_totp_failed");
  // The code of the step before is still taken.
  request.totp_code = fakes::totp_code_at_ms(secret, fakes.clock().now_ms() - 30'000);
  ASSERT_TRUE(init_remote_unlock_vault(key_env_of(fakes), request));
  // One registration at the key service also gives the sync service the authenticator, under the
  // same account name and with the same secret bytes.
  EXPECT_EQ(fakes.sync().account("家庭")->totp_secret, secret);
  EXPECT_EQ(fakes.key_service().vault("家庭")->devices.count("dev-1"), 1u);
  // The same request again is refused as sealed, so the first one was stored and is not
  // overwritten.
  EXPECT_EQ(init_remote_unlock_vault(key_env_of(fakes), request).error(), "remote_unlock_init_already_sealed");
  // The mapping turns the service's refusal into the code for a name already in use, which agrees
  // with the name check below.
  EXPECT_EQ(map_remote_unlock_init_error("remote_unlock_init_already_sealed"), "remote_vault_name_occupied");
  auto taken = remote_vault_name_status(key_env_of(fakes), "家庭");
  ASSERT_TRUE(taken);
  EXPECT_TRUE(taken->occupied);
}

}  // namespace
}  // namespace tessaryn::remote
