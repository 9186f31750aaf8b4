/*
 * Pins what the release sends and which error text each failure gives, in three layers. The first
 * tests call the signing and the input check directly, with no service. The next ones script fixed
 * answers into a fake key service and compare the recorded requests and the result. The last ones
 * register a vault in the fake through KeyServiceWithVault, so that the fake's own rules on
 * devices, codes and challenges decide the answer, with time read from the fake clock.
 */
#include "remote/release.hpp"

#include <gtest/gtest.h>

#include "common/crypto.hpp"
#include "common/encoding.hpp"
#include "remote/remote_test_support.hpp"

namespace tessaryn::remote {
namespace {

using testing::key_env_of;
using testing::key_requests_all;
using testing::key_requests_to;

// The 64 signature bytes as 128 hex digits, compared with the decoded output of
// sign_device_challenge.
constexpr std::string_view kRfcEmptySignatureHex =
    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24"
    "655141438e7a100b";
constexpr std::string_view kChallengePath = "/v1/vaults/unlock/challenge";
constexpr std::string_view kReleasePath = "/v1/vaults/unlock/release";
// Leaves out client_region and recent_attempts, which the schema does not require, so this answer
// must still be read.
constexpr std::string_view kShareAnswer =
    R"({"server_share_version":2,"server_key_share":"AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=","client_ip":"203.0.113.5"})";

// Scripts and recorded paths carry the API prefix, whereas key_requests_to is given the path
// without it.
std::string release_path(std::string_view p) { return std::string(testing::kKeyApi) + std::string(p); }

TEST(SignDeviceChallenge, GivesTheRfc8032SignatureOfTheEmptyMessage) {
  auto signature = sign_device_challenge(testing::kTestDeviceSeed, "");
  ASSERT_TRUE(signature) << signature.error();
  // 64 bytes make 22 groups of three, the last one padded, and each group gives four characters:
  // 88.
  EXPECT_EQ(signature->size(), 88u);
  auto bytes = base64_decode(*signature);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(hex_encode(*bytes), kRfcEmptySignatureHex);
  // Deterministic, and white space around either text is trimmed.
  EXPECT_EQ(sign_device_challenge(std::string("  ") + std::string(testing::kTestDeviceSeed) + "\n", "  ").value(), *signature);
}

TEST(SignDeviceChallenge, RefusesKeysOfTheWrongSizeAndBadChallenges) {
  // One byte below and one above the 32 that a seed must have.
  const std::vector<std::uint8_t> short_seed(31, 7), long_seed(33, 7);
  EXPECT_EQ(sign_device_challenge(base64_encode(short_seed), "").error(), "remote_unlock_device_key_invalid");
  EXPECT_EQ(sign_device_challenge(base64_encode(long_seed), "").error(), "remote_unlock_device_key_invalid");
  // Text that is no Base64 gets the same error as a wrong length, so callers see one text for an
  // unusable key.
  EXPECT_EQ(sign_device_challenge("not base64!", "").error(), "remote_unlock_device_key_invalid");
  // Three characters are not a whole Base64 group. The seed is good here, since a bad one would be
  // reported first.
  EXPECT_EQ(sign_device_challenge(testing::kTestDeviceSeed, "AB=").error(), "remote_unlock_challenge_invalid");
}

TEST(ReleaseInput, ChecksIdsAndTheCode) {
  const std::string url = "https://keys.example/api";
  // White space around the code is accepted by the check. The release does not trim it, so a
  // caller must do so before sending.
  EXPECT_TRUE(validate_remote_unlock_release_input(url, "a", "v", " 123456 "));
  // Each row breaks one rule and keeps the other two values good. The last has six full-width
  // digits, which are digits in Unicode but not the ASCII ones a code needs.
  const std::tuple<std::string_view, std::string_view, std::string_view> bad[] = {
      {" ", "v", "123456"}, {"a", "", "123456"}, {"a", "v", "12345"}, {"a", "v", "1234567"},
      {"a", "v", "12345x"}, {"a", "v", "１２３４５６"},
  };
  for (const auto& [account, vault_id, code] : bad)
    EXPECT_EQ(validate_remote_unlock_release_input(url, account, vault_id, code).error(),
              "remote_unlock_release_input_invalid")
        << account << "|" << vault_id << "|" << code;
  // A blank URL counts as not set and has its own text, apart from the one for a URL that breaks
  // the rules.
  EXPECT_EQ(validate_remote_unlock_release_input("  ", "a", "v", "123456").error(), "remote_unlock_server_url_required");
  // The URL check comes first, before the ids and the code.
  EXPECT_EQ(validate_remote_unlock_release_input("http://192.168.1.2/api", "", "", "").error(),
            "remote_unlock_server_url_must_use_https");
  // Plain http is accepted for the loopback address, unlike the private network address above, and
  // trailing slashes do no harm.
  EXPECT_TRUE(validate_remote_unlock_release_input("http://127.0.0.1:8080/keys//", "a", "v", "123456"));
}

TEST(Release, WithoutACredentialSendsOnlyTheReleaseWithNulls) {
  fakes::FakeServices fakes;
  fakes.script("POST", release_path(kReleasePath), {200, std::string(kShareAnswer)});
  // With std::nullopt the challenge step is skipped, which is why one scripted answer is enough.
  auto released = release_remote_key_share(key_env_of(fakes), "acct", "vault-1", "123456", std::nullopt);
  ASSERT_TRUE(released) << released.error();
  EXPECT_EQ(released->server_share_version, 2u);
  EXPECT_EQ(released->client_ip, "203.0.113.5");
  const auto sent = key_requests_all(fakes);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].path, release_path(kReleasePath));
  // Compared as text rather than parsed, so the order of the keys and the written nulls are part
  // of what is checked.
  EXPECT_EQ(sent[0].body,
            R"({"account_id":"acct","vault_id":"vault-1","totp_code":"123456","device_id":null,)"
            R"("challenge_id":null,"device_signature":null,"recovery_device":null})");
  EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
}

TEST(Release, WithACredentialSignsAFreshChallengeFirst) {
  fakes::FakeServices fakes;
  // The challenge is present but blank. It satisfies the schema and is trimmed to nothing before
  // signing, so the expected signature below is the one for an empty text.
  fakes.script("POST", release_path(kChallengePath), {200, R"({"challenge_id":"c-9","challenge":"  "})"});
  fakes.script("POST", release_path(kReleasePath), {200, std::string(kShareAnswer)});
  auto released = release_remote_key_share(key_env_of(fakes), "acct", "vault-1", "123456", testing::test_device_credential());
  ASSERT_TRUE(released) << released.error();
  const auto sent = key_requests_all(fakes);
  ASSERT_EQ(sent.size(), 2u);
  // The challenge body has its keys in alphabetical order, unlike the release body, which follows
  // the order of its schema.
  EXPECT_EQ(sent[0].body, R"({"account_id":"acct","device_id":"dev-1","vault_id":"vault-1"})");
  const std::string signature = sign_device_challenge(testing::kTestDeviceSeed, "").value();
  EXPECT_EQ(sent[1].body, R"({"account_id":"acct","vault_id":"vault-1","totp_code":"123456","device_id":"dev-1",)"
                          R"("challenge_id":"c-9","device_signature":")" +
                              signature + R"(","recovery_device":null})");
}

TEST(Release, ChallengeFailuresSendNoRelease) {
  // The scripted challenge answer, the seed put into the credential, and the error expected from
  // the whole call.
  struct Case {
    fakes::FakeAnswer challenge;
    std::string_view seed;
    std::string_view expected;
  };
  const std::string short_seed = base64_encode(std::vector<std::uint8_t>(31, 1));
  const std::string long_seed = base64_encode(std::vector<std::uint8_t>(33, 1));
  // A complete answer. Paired with 500 and 503 it shows that the status decides before the body is
  // read; paired with the bad seeds it lets the flow get as far as signing.
  const std::string good = R"({"challenge_id":"c","challenge":"AAAA"})";
  // The rows follow the order of the checks: status, then the shape of the answer, then the
  // signing. The challenge "A" passes the schema as a string and fails only when it is decoded for
  // signing.
  const Case cases[] = {
      {{404, "{}"}, testing::kTestDeviceSeed, "remote_restore_device_not_authorized"},
      {{500, good}, testing::kTestDeviceSeed, "remote_restore_device_not_authorized"},
      // A service that cannot answer now says nothing of the device.
      {{503, good}, testing::kTestDeviceSeed, "remote_unlock_challenge_unavailable"},
      {{200, R"({"challenge":"AAAA"})"}, testing::kTestDeviceSeed, "remote_unlock_challenge_invalid"},
      {{200, R"({"challenge_id":null,"challenge":"AAAA"})"}, testing::kTestDeviceSeed, "remote_unlock_challenge_invalid"},
      {{200, R"({"challenge_id":"c","challenge":"A"})"}, testing::kTestDeviceSeed, "remote_unlock_challenge_invalid"},
      {{200, good}, short_seed, "remote_unlock_device_key_invalid"},
      {{200, good}, long_seed, "remote_unlock_device_key_invalid"},
  };
  for (const auto& c : cases) {
    // A new fake for each case, so that neither a scripted answer nor a recorded request carries
    // over from the case before.
    fakes::FakeServices fakes;
    fakes.script("POST", release_path(kChallengePath), c.challenge);
    auto released =
        release_remote_key_share(key_env_of(fakes), "acct", "v", "123456", testing::test_device_credential(c.seed));
    ASSERT_FALSE(released);
    EXPECT_EQ(released.error(), c.expected) << c.challenge.status << " " << c.challenge.body;
    // The release is the first request that carries the authenticator code, so an empty list also
    // means the code did not leave the device.
    EXPECT_TRUE(key_requests_to(fakes, kReleasePath).empty()) << c.expected;
  }
}

TEST(Release, StatusFamilyOfTheRelease) {
  // 502, 503 and 504 mean that the service cannot answer now, while 500 counts as a refusal like
  // 400 and 404. The last two rows succeed by status but have an unusable body: one is not JSON,
  // the other lacks the required server_key_share.
  const std::pair<fakes::FakeAnswer, std::string_view> cases[] = {
      {{401, "{}"}, "remote_restore_auth_failed"},
      {{403, "{}"}, "remote_restore_auth_failed"},
      {{429, "{}"}, "remote_restore_rate_limited"},
      {{404, "{}"}, "remote_unlock_release_rejected"},
      {{500, "{}"}, "remote_unlock_release_rejected"},
      {{400, "{}"}, "remote_unlock_release_rejected"},
      {{502, "{}"}, "remote_unlock_unavailable"},
      {{503, "{}"}, "remote_unlock_unavailable"},
      {{504, "{}"}, "remote_unlock_unavailable"},
      {{200, "not json"}, "remote_unlock_release_invalid"},
      {{200, R"({"server_share_version":1})"}, "remote_unlock_release_invalid"},
  };
  for (const auto& [answer, expected] : cases) {
    fakes::FakeServices fakes;
    fakes.script("POST", release_path(kReleasePath), answer);
    // No credential, so the status under test is that of the release and not of a challenge.
    auto released = release_remote_key_share(key_env_of(fakes), "a", "v", "123456", std::nullopt);
    ASSERT_FALSE(released);
    EXPECT_EQ(released.error(), expected) << answer.status;
  }
}

TEST(Release, NoAnswerIsTheUnavailabilityOfEachStep) {
  // The same unreachable service gives two texts, because the first request is the release without
  // a credential and the challenge with one.
  const KeyServiceEnv closed = testing::closed_key_env();
  EXPECT_EQ(release_remote_key_share(closed, "a", "v", "123456", std::nullopt).error(), "remote_unlock_unavailable");
  EXPECT_EQ(release_remote_key_share(closed, "a", "v", "123456", testing::test_device_credential()).error(),
            "remote_unlock_challenge_unavailable");

  fakes::FakeServices fakes;
  KeyServiceEnv slow = key_env_of(fakes);
  // The answer below is a good one but takes 5,000 ms against a limit of 200 ms, so only the
  // timeout can make this call fail.
  slow.timeouts.vault = std::chrono::milliseconds(200);
  fakes::FakeAnswer late{200, std::string(kShareAnswer)};
  late.delay_ms = 5'000;
  fakes.script("POST", release_path(kReleasePath), late);
  EXPECT_EQ(release_remote_key_share(slow, "a", "v", "123456", std::nullopt).error(), "remote_unlock_unavailable");
}


// A key service that knows the vault "acct"/"vault-1" with the RFC key's device "dev-1" (and
// "dev-2", the same key under another id), and the authenticator `secret`.
struct KeyServiceWithVault {
  fakes::FakeServices fakes;
  // This and `secret` are initialised before the constructor body runs, which copies both into the
  // fake's vault. Changing them afterwards would not change what the constructor registered.
  std::string share = base64_encode(std::vector<std::uint8_t>(32, 9));
  std::vector<std::uint8_t> secret = std::vector<std::uint8_t>(20, 0x42);
  KeyServiceWithVault() {
    fakes::FakeKeyVault vault;
    vault.account_id = "acct";
    vault.vault_id = "vault-1";
    vault.server_key_share = share;
    vault.server_share_version = 3;
    vault.totp_secret = base64_encode(secret);
    vault.devices["dev-1"] = testing::test_device_credential().device_public_key;
    // Sharing one key lets a test prove that a challenge is tied to the device id and not merely
    // to the key that signs it.
    vault.devices["dev-2"] = vault.devices["dev-1"];
    fakes.key_service().put_vault(vault);
  }
  // Taken from the fake clock, so a code fits the service's time however long the test really
  // runs.
  std::string code() { return fakes::totp_code_at_ms(secret, fakes.clock().now_ms()); }
  // Six digits that no step around the clock's gives.
  std::string wrong_code() {
    // The previous, current and next 30 second steps give at most three codes, so at least one of
    // these four candidates is free.
    for (std::string candidate : {"111111", "222222", "333333", "444444"}) {
      bool taken = false;
      for (const int step : {-1, 0, 1})
        taken = taken || candidate == fakes::totp_code_at_ms(secret, fakes.clock().now_ms() + step * 30'000);
      if (!taken) return candidate;
    }
    return "555555";
  }
  // Builds a release body by hand from a raw challenge answer. The device is a separate argument
  // so that a test can name another one than the challenge was issued for.
  std::string signed_release(const std::string& challenge_answer, std::string_view device) {
    const auto challenge = nlohmann::json::parse(challenge_answer);
    const std::string signature = sign_device_challenge(testing::kTestDeviceSeed, challenge["challenge"].get<std::string>()).value();
    return nlohmann::json{{"account_id", "acct"},      {"vault_id", "vault-1"},
                          {"totp_code", code()},       {"device_id", device},
                          {"challenge_id", challenge["challenge_id"]}, {"device_signature", signature}}
        .dump();
  }
};

TEST(ReleaseAgainstTheKeyService, ASignedReleaseGetsTheShareAndTheAttempts) {
  KeyServiceWithVault k;
  // The fake checks the signature with the public key registered for dev-1, so this runs
  // challenge, signing and release as one real exchange.
  auto released = release_remote_key_share(key_env_of(k.fakes), "acct", "vault-1", k.code(), testing::test_device_credential());
  ASSERT_TRUE(released) << released.error();
  EXPECT_EQ(released->server_key_share, k.share);
  EXPECT_EQ(released->server_share_version, 3u);
  // The list already holds the release that is being answered, as a success of dev-1.
  ASSERT_EQ(released->recent_attempts.size(), 1u);
  EXPECT_EQ(released->recent_attempts[0].device_id, "dev-1");
  EXPECT_TRUE(released->recent_attempts[0].success);
  // Each release fetches its own challenge.
  ASSERT_TRUE(release_remote_key_share(key_env_of(k.fakes), "acct", "vault-1", k.code(), testing::test_device_credential()));
  EXPECT_EQ(key_requests_to(k.fakes, kChallengePath).size(), 2u);
  const auto first = nlohmann::json::parse(key_requests_to(k.fakes, kReleasePath)[0].body);
  const auto second = nlohmann::json::parse(key_requests_to(k.fakes, kReleasePath)[1].body);
  // Different ids show that the second call did not reuse the first challenge.
  EXPECT_NE(first["challenge_id"], second["challenge_id"]);
}

TEST(ReleaseAgainstTheKeyService, WrongCodesAreRefusedAndThenLimited) {
  KeyServiceWithVault k;
  // A release that names no device is refused whatever its code.
  EXPECT_EQ(release_remote_key_share(key_env_of(k.fakes), "acct", "vault-1", k.code(), std::nullopt).error(),
            "remote_restore_auth_failed");
  // Only wrong codes behind a valid proof count against the account: five fill it.
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(release_remote_key_share(key_env_of(k.fakes), "acct", "vault-1", k.wrong_code(),
                                       testing::test_device_credential())
                  .error(),
              "remote_restore_auth_failed");
  // The code is right this time, yet the account's limit answers: once five wrong codes are
  // counted, a correct one does not get through.
  EXPECT_EQ(release_remote_key_share(key_env_of(k.fakes), "acct", "vault-1", k.code(), testing::test_device_credential())
                .error(),
            "remote_restore_rate_limited");
  // An account the service does not know gets neither the limit of "acct" nor the text for a
  // failed login.
  EXPECT_EQ(release_remote_key_share(key_env_of(k.fakes), "other", "vault-1", k.code(), std::nullopt).error(),
            "remote_unlock_release_rejected");
  // An unknown device is already refused at the challenge, so the result is the device error
  // although the account is still at its limit.
  EXPECT_EQ(release_remote_key_share(key_env_of(k.fakes), "acct", "vault-1", k.code(),
                                     [] {
                                       auto c = testing::test_device_credential();
                                       // Only the id changes and the key stays good, so the
                                       // refusal rests on the id.
                                       c.device_id = "unknown";
                                       return c;
                                     }())
                .error(),
            "remote_restore_device_not_authorized");
}

TEST(ReleaseAgainstTheKeyService, AChallengeServesOnceAndOnlyItsOwnDeviceAndVault) {
  KeyServiceWithVault k;
  // The fake is called directly, because release_remote_key_share fetches a new challenge on each
  // call and could not present an old one again.
  fakes::KeyServiceFake& keys = k.fakes.key_service();
  // One fixed time for all calls, so that age plays a part only where an offset is added.
  const std::int64_t now = k.fakes.clock().now_ms();
  const std::string ask = R"({"account_id":"acct","device_id":"dev-1","vault_id":"vault-1"})";
  const std::string once = k.signed_release(keys.unlock_challenge(ask, now).body, "dev-1");
  // The same body twice: the first use spends the challenge, and the repeat is refused although
  // nothing in it changed.
  EXPECT_EQ(keys.release(once, now).status, 200);
  EXPECT_EQ(keys.release(once, now).status, 403);
  // Another device's challenge, signed with the same key, does not serve dev-1.
  const std::string other_device = keys.unlock_challenge(
      R"({"account_id":"acct","device_id":"dev-2","vault_id":"vault-1"})", now).body;
  // The release names dev-1 but carries the challenge issued to dev-2. The signature itself is
  // valid for both, as they share the key.
  EXPECT_EQ(keys.release(k.signed_release(other_device, "dev-1"), now).status, 403);
  // A challenge that has lived past its minute is refused.
  const std::string late = k.signed_release(keys.unlock_challenge(ask, now).body, "dev-1");
  // 61,000 ms is one second past the minute. Only the time passed in moves; the body was signed
  // beforehand at the unmoved clock.
  EXPECT_EQ(keys.release(late, now + 61'000).status, 403);
  // A bad signature is refused.
  auto forged = nlohmann::json::parse(k.signed_release(keys.unlock_challenge(ask, now).body, "dev-1"));
  // A well-formed signature by the right key, but over another text than the challenge issued, so
  // only checking it against that challenge can reveal it.
  forged["device_signature"] = sign_device_challenge(testing::kTestDeviceSeed, "AAAA").value();
  EXPECT_EQ(keys.release(forged.dump(), now).status, 403);
}

}  // namespace
}  // namespace tessaryn::remote
