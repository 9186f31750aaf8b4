/*
 * Tests the signed device requests against fake services, from the choice of ids to the bytes sent
 * and the error texts returned. DeviceWorld supplies an unlocked vault, the fakes and a key
 * service environment pointing at them. Some tests script the answers path by path; others
 * register the device and let the fake key service answer by itself. Most of the checks then
 * compare the returned text or the list of requests the fakes received.
 */
#include "remote/device_requests.hpp"

#include <gtest/gtest.h>

#include "common/crypto.hpp"
#include "common/encoding.hpp"
#include "remote/device_check.hpp"
#include "remote/release.hpp"
#include "fakes/sync_fake.hpp"
#include "remote/remote_test_support.hpp"
#include "vault/store/session_test_support.hpp"

namespace tessaryn::remote {
namespace {

using testing::key_env_of;
using testing::key_requests_all;

// The path as the fake server receives it: the key service's own prefix with its "/api" end, then
// the fixed start of what device_vault_path builds.
constexpr std::string_view kDeviceVaults = "/keys/api/v1/device-authorization/vaults/";

// An unlocked vault whose settings the tests set, and a key service that knows the device.
struct DeviceWorld {
  vault::testing::SessionWorld w;
  // Declared before `keys` because members are initialised in this order and `keys` is made from
  // the fakes.
  fakes::FakeServices fakes;
  KeyServiceEnv keys = key_env_of(fakes);

  DeviceWorld() {
    EXPECT_TRUE(w.create());
    EXPECT_TRUE(w.unlock());
  }
  // Changes the vault's settings only. The device stays unknown until register_device is called
  // with the same ids.
  void remote_ids(std::string account, std::string vault_id) {
    w.with_session([&](vault::VaultSession& s) {
      s.data.remote_unlock.enabled = true;
      s.data.remote_unlock.account_id = account;
      s.data.remote_unlock.vault_id = vault_id;
    });
  }
  // Sets up both sides: the private credential in the local device store under the vault id, and
  // the matching public key in the fake key service under "dev-1". Tests that script no answers
  // need this.
  void register_device(const std::string& account, const std::string& vault_id) {
    EXPECT_TRUE(w.ctx->device_store(w.ctx->locations()).upsert_local_device_credential(vault_id, testing::test_device_credential()));
    fakes::FakeKeyVault v;
    v.account_id = account;
    v.vault_id = vault_id;
    v.devices["dev-1"] = testing::test_device_credential().device_public_key;
    fakes.key_service().put_vault(v);
  }
  // Builds the context by hand, so the vault's settings and the local device store play no part in
  // tests that use it.
  DeviceAuthorizationContext context(std::string account = "acct", std::string vault_id = "vid") {
    return DeviceAuthorizationContext{keys, std::move(account), std::move(vault_id), testing::test_device_credential()};
  }
};

// Walks one vault through the choices in order; each step relies on the settings left by those
// before it.
TEST(DeviceContext, ChoosesTheIdsAndNeedsACredential) {
  DeviceWorld d;
  EXPECT_EQ(device_authorization_context(d.w.state, *d.w.ctx, d.keys).error(), kDeviceNotConfigured);
  d.w.with_session([](vault::VaultSession& s) {
    s.data.server_sync.enabled = true;
    s.data.server_sync.account_id = "sync-acct";
    s.data.server_sync.vault_id = "sync-vid";
  });
  // Sync that is enabled but not bound to TOTP does not supply ids, even though both are filled
  // in.
  EXPECT_EQ(device_authorization_context(d.w.state, *d.w.ctx, d.keys).error(), kDeviceNotConfigured);
  d.w.with_session([](vault::VaultSession& s) { s.data.server_sync.totp_bound = true; });
  // The ids are now found, so the failure moves on to the missing local credential.
  EXPECT_EQ(device_authorization_context(d.w.state, *d.w.ctx, d.keys).error(), kDeviceNotRegistered);
  d.register_device("sync-acct", "sync-vid");
  auto synced = device_authorization_context(d.w.state, *d.w.ctx, d.keys);
  ASSERT_TRUE(synced) << synced.error();
  EXPECT_EQ(synced->account_id, "sync-acct");
  // Remote unlock's ids come first, as stored; the settings' own server is never used.
  d.remote_ids(" acct", "vid");
  d.w.with_session([](vault::VaultSession& s) { s.data.remote_unlock.server_url = "https://elsewhere.example/api"; });
  d.register_device(" acct", "vid");
  auto remote = device_authorization_context(d.w.state, *d.w.ctx, d.keys);
  ASSERT_TRUE(remote) << remote.error();
  EXPECT_EQ(remote->account_id, " acct");
  EXPECT_EQ(remote->vault_id, "vid");
  EXPECT_EQ(remote->keys.base_url, d.keys.base_url);
  // The vault itself is still unlocked at this point; the interface lock alone is enough to refuse
  // the context.
  d.w.with_session([](vault::VaultSession& s) { s.interface_locked = true; });
  EXPECT_EQ(device_authorization_context(d.w.state, *d.w.ctx, d.keys).error(), "应用界面已锁定");
  ASSERT_TRUE(vault::lock_vault(d.w.state));
  EXPECT_EQ(device_authorization_context(d.w.state, *d.w.ctx, d.keys).error(), "保险库未解锁");
}

TEST(SignedDeviceRequest, SendsASortedChallengeThenThePayloadWithItsProof) {
  DeviceWorld d;
  const std::string prefix = std::string(kDeviceVaults) + "acct/vid/";
  d.fakes.script("POST", prefix + "challenge", {200, R"({"challenge_id":"c1","challenge":""})"});
  d.fakes.script("POST", prefix + "pending", {200, R"([{"x":1}])"});
  // Keys out of order at both levels show the sorting, the null must survive, and the caller's
  // "proof" must give way to the real one.
  const nlohmann::json payload = {{"zeta", nullptr}, {"proof", "mine"}, {"alpha", {{"b", 1}, {"a", 2}}}};
  auto answer = send_signed_device_request(d.context(), "//pending", payload);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, nlohmann::json::parse(R"([{"x":1}])"));
  const auto sent = key_requests_all(d.fakes);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].body, R"({"device_id":"dev-1"})");
  // Signs the same challenge again with the test seed. The comparison below needs signing to give
  // the same text for the same input.
  const std::string signature = sign_device_challenge(testing::kTestDeviceSeed, "").value();
  EXPECT_EQ(sent[1].path, prefix + "pending");
  // The exact bytes matter: "alpha", "proof" and "zeta" stand in byte order, as do the members
  // inside them. The app version is written out, so this text has to change together with
  // program_version().
  EXPECT_EQ(sent[1].body, R"({"alpha":{"a":2,"b":1},"proof":{"app_version":"0.1.85","challenge_id":"c1",)"
                          R"("device_id":"dev-1","device_signature":")" +
                              signature + R"(","protocol_capabilities":["sync-schema-v1-bridge-v1"]},"zeta":null})");
  // A payload that is not an object sends the proof alone.
  for (const nlohmann::json& odd : {nlohmann::json(nullptr), nlohmann::json::array({1})}) {
    d.fakes.script("POST", prefix + "challenge", {200, R"({"challenge_id":"c2","challenge":""})"});
    d.fakes.script("POST", prefix + "devices", {200, "{}"});
    ASSERT_TRUE(send_signed_device_request(d.context(), "/devices", odd));
    // The body begins with the proof, so neither the null nor the array's element was sent ahead
    // of it.
    EXPECT_TRUE(key_requests_all(d.fakes).back().body.starts_with(R"({"proof":{"app_version")"));
  }
}

// Pairs an answer to the challenge with an answer to the operation and checks the text that
// results.
TEST(SignedDeviceRequest, StatusFamilies) {
  const std::string prefix = std::string(kDeviceVaults) + "acct/vid/";
  const std::string good = R"({"challenge_id":"c","challenge":"AAAA"})";
  struct Case {
    fakes::FakeAnswer challenge, operation;
    std::string_view expected;
  };
  // The rows with a failing challenge still script a 200 for the operation, so going on past the
  // failure would show up as a different result. The same status can differ by step: 401 is "not
  // registered" on the challenge but "verification failed" on the operation. A challenge answer
  // without its challenge_id is invalid in spite of its 200.
  const Case cases[] = {
      {{401, "{}"}, {200, "{}"}, kDeviceNotRegistered},
      {{403, "{}"}, {200, "{}"}, kDeviceNotRegistered},
      {{404, "{}"}, {200, "{}"}, kDeviceNotRegistered},
      {{402, "{}"}, {200, "{}"}, kDeviceUnavailable},
      {{429, "{}"}, {200, "{}"}, kDeviceUnavailable},
      {{200, R"({"challenge":"AAAA"})"}, {200, "{}"}, kDeviceInvalid},
      {{200, good}, {401, "{}"}, kDeviceVerificationFailed},
      {{200, good}, {403, "{}"}, kDeviceVerificationFailed},
      {{200, good}, {409, "{}"}, "device_authorization_already_handled"},
      {{200, good}, {410, "{}"}, "device_authorization_expired"},
      {{200, good}, {429, "{}"}, kDeviceUnavailable},
      {{200, good}, {503, "{}"}, kDeviceUnavailable},
      {{200, good}, {404, "{}"}, "device_authorization_rejected"},
      {{200, good}, {200, ""}, kDeviceInvalid},
  };
  for (const auto& c : cases) {
    // A fresh world for each row keeps one row's scripted answers from reaching the next.
    DeviceWorld d;
    d.fakes.script("POST", prefix + "challenge", c.challenge);
    d.fakes.script("POST", prefix + "pending", c.operation);
    EXPECT_EQ(send_signed_device_request(d.context(), "pending", nlohmann::json::object()).error(), c.expected)
        << c.challenge.status << " " << c.operation.status;
  }
  EXPECT_EQ(send_signed_device_request(
                DeviceAuthorizationContext{testing::closed_key_env(), "a", "v", testing::test_device_credential()}, "pending",
                nlohmann::json::object())
                .error(),
            kDeviceUnavailable);
  DeviceWorld d;
  // The answer is held back for 5,000 ms against a limit of 200 ms, so the challenge request ends
  // without an answer and never gets as far as a status.
  d.keys.timeouts.device = std::chrono::milliseconds(200);
  fakes::FakeAnswer late{200, good};
  late.delay_ms = 5'000;
  d.fakes.script("POST", prefix + "challenge", late);
  EXPECT_EQ(send_signed_device_request(d.context(), "pending", nlohmann::json::object()).error(), kDeviceUnavailable);
}

TEST(SignedDeviceRequest, EveryIdIsOneSegmentAndABlankOneSendsNothing) {
  // Joined to the path unencoded, "a/b" would add a segment, and "../devices/revoke?" would climb
  // out of the vault's resources and start a query.
  for (const std::string account : {"my vault", "家庭", "a/b", "../devices/revoke?"}) {
    DeviceWorld d;
    // Nothing is scripted here: the fake key service has to recognise the decoded ids itself,
    // which shows that they arrive whole.
    d.register_device(account, "v/../x");
    auto tokens = request_device_sync_credentials(d.context(account, "v/../x"));
    ASSERT_TRUE(tokens) << account << ": " << tokens.error();
    EXPECT_TRUE(tokens->device_sync_token.starts_with("v2.dev-1."));
    // The sync service knows the device the key service handed its tokens to.
    const auto synced = d.fakes.sync().account(account);
    ASSERT_TRUE(synced);
    EXPECT_EQ(synced->vaults.at("v/../x").devices.at(0).device_id, "dev-1");
    const auto sent = key_requests_all(d.fakes);
    ASSERT_EQ(sent.size(), 2u);
    // The vault's segment is written out by hand, "v/../x" as "v%2F..%2Fx", so the expected path
    // does not rest on the encoding helper alone.
    const std::string prefix = std::string(kDeviceVaults) + percent_encode_path_segment(account) + "/v%2F..%2Fx/";
    EXPECT_EQ(sent[0].path, prefix + "challenge");
    EXPECT_EQ(sent[1].path, prefix + "credentials");
  }
  DeviceWorld d;
  EXPECT_EQ(request_device_sync_credentials(d.context("  ", "vid")).error(), kDeviceNotConfigured);
  EXPECT_EQ(request_device_sync_credentials(d.context("acct", "")).error(), kDeviceNotConfigured);
  // Not even the challenge was requested: the ids are checked before a client is opened.
  EXPECT_TRUE(key_requests_all(d.fakes).empty());
}

TEST(SignedDeviceRequest, EachRequestUsesItsOwnChallengeAndARevokedDeviceIsRefused) {
  DeviceWorld d;
  d.register_device("acct", "vid");
  ASSERT_TRUE(request_device_sync_credentials(d.context()));
  ASSERT_TRUE(request_device_sync_credentials(d.context()));
  // A set drops repeats, so a size of 2 after two calls means two different challenges. Only the
  // credentials requests are read, because the challenge requests carry no proof.
  std::set<std::string> challenge_ids;
  for (const auto& r : key_requests_all(d.fakes))
    if (r.path.ends_with("/credentials"))
      challenge_ids.insert(nlohmann::json::parse(r.body)["proof"]["challenge_id"].get<std::string>());
  EXPECT_EQ(challenge_ids.size(), 2u);
  d.fakes.key_service().revoke_device("acct", "dev-1");
  // The fake may refuse at the challenge or at the operation. The mapping gives the same text for
  // both, so the test does not depend on which.
  EXPECT_EQ(map_device_revoked_error(request_device_sync_credentials(d.context()).error()), kDeviceRevoked);
}

TEST(SignedDeviceRequest, TheCredentialsAnswerMissingTokensReadsEmptyAndARepeatedOneIsInvalid) {
  const std::string prefix = std::string(kDeviceVaults) + "acct/vid/";
  // The flag says whether the body can be read. Missing tokens and unknown members are accepted; a
  // repeated member, a number in place of a string, text after the object, and an array are not.
  const std::pair<std::string_view, bool> cases[] = {
      {"{}", true},
      {R"({"device_sync_token":"t","other":1})", true},
      {R"({"device_sync_token":"a","device_sync_token":"b"})", false},
      {R"({"device_sync_token":1})", false},
      {R"({} {})", false},
      {"[]", false},
  };
  for (const auto& [body, readable] : cases) {
    DeviceWorld d;
    d.fakes.script("POST", prefix + "challenge", {200, R"({"challenge_id":"c","challenge":""})"});
    d.fakes.script("POST", prefix + "credentials", {200, std::string(body)});
    auto tokens = request_device_sync_credentials(d.context());
    EXPECT_EQ(static_cast<bool>(tokens), readable) << body;
    if (!tokens) {
      EXPECT_EQ(tokens.error(), kDeviceInvalid);
    } else if (body == "{}") {
      EXPECT_EQ(tokens->backup_upload_token, "");
      EXPECT_EQ(tokens->device_sync_token, "");
    }
  }
}

TEST(DeviceRevokedMap, OnlyTheTwoRefusalsMeanRevoked) {
  EXPECT_EQ(map_device_revoked_error(kDeviceVerificationFailed), kDeviceRevoked);
  EXPECT_EQ(map_device_revoked_error(kDeviceNotRegistered), kDeviceRevoked);
  EXPECT_EQ(map_device_revoked_error(kDeviceUnavailable), kDeviceUnavailable);
}


// Checks the function handed to server sync, which gets its tokens through the same signed
// exchange.
TEST(SignedDeviceRequest, ServesSyncsBootstrapAtTheKeyServiceSetting) {
  DeviceWorld d;
  d.register_device("acct", "vid");
  const auto request_credentials = signed_sync_credentials_request(d.keys);
  const LocalDeviceCredential device = testing::test_device_credential();
  // The address in the request lies under the reserved .invalid domain, which does not resolve, so
  // success means that the key service in `d.keys` was called instead. `device` is passed by
  // address and must outlive `asked`.
  const sync::DeviceCredentialsRequest asked{"https://sync.elsewhere.invalid/api", "acct", "vid", &device, "{}"};
  auto tokens = request_credentials(asked, sync::SyncCallEnv{});
  ASSERT_TRUE(tokens) << tokens.error();
  EXPECT_TRUE(tokens->backup_upload_token.starts_with("v2.dev-1."));
  // A null device pointer is answered as an unregistered device.
  EXPECT_EQ(request_credentials({"", "acct", "vid", nullptr, "{}"}, sync::SyncCallEnv{}).error(), kDeviceNotRegistered);
}

}  // namespace
}  // namespace tessaryn::remote
