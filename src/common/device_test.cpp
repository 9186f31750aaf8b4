/*
 * Exercises the making of a device identity and the choice of its display name. The credential
 * tests draw from the system's random source where only shape and uniqueness matter, from a
 * counting source where the order of the bytes matters, and from a failing one to see the process
 * die. The naming tests pass in lookups that record each question, so both the answer and the
 * sources consulted are checked. A few cases run on the real environment and host name, and so
 * assert only what holds on any ordinary machine.
 */
#include "common/device.hpp"

#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "common/crypto.hpp"
#include "common/encoding.hpp"
#include "common/uuid.hpp"
#include "support/random.hpp"

namespace tessaryn {
namespace {

// =============================================================================================
// new_local_device_credential

TEST(LocalDeviceCredential, TwoIdentitiesDifferInEveryFieldButTheGivenName) {
  // Both calls get the same non-ASCII name, which must come back byte for byte; the id and the
  // keys come from fresh random bytes and must differ.
  const LocalDeviceCredential a = new_local_device_credential(system_random(), "书房电脑");
  const LocalDeviceCredential b = new_local_device_credential(system_random(), "书房电脑");
  EXPECT_NE(a.device_id, b.device_id);
  EXPECT_NE(a.device_public_key, b.device_public_key);
  // Written as EXPECT_FALSE over ==, so a failure reports only the expression and not the two
  // private keys.
  EXPECT_FALSE(a.device_private_key == b.device_private_key);
  EXPECT_EQ(a.device_name, "书房电脑");
  EXPECT_EQ(b.device_name, "书房电脑");
}

TEST(LocalDeviceCredential, FieldsHaveTheirShapes) {
  const LocalDeviceCredential credential = new_local_device_credential(system_random(), "desk-7");
  EXPECT_TRUE(is_uuid_text(credential.device_id)) << credential.device_id;
  // Eight digits, a hyphen, four digits and a hyphen fill indexes 0 to 13, so index 14 opens the
  // third group, where the version digit stands.
  EXPECT_EQ(credential.device_id[14], '4');  // version 4
  EXPECT_FALSE(credential.device_name.empty());
  // 32 bytes are ten groups of three and two bytes over: eleven groups of four digits make 44
  // characters, the last one a single '='.
  EXPECT_EQ(credential.device_public_key.size(), 44u);
  EXPECT_EQ(credential.device_public_key.back(), '=');
  EXPECT_EQ(credential.device_private_key.size(), 44u);
  EXPECT_EQ(credential.device_private_key.view().back(), '=');
}

// Shows that the two stored halves belong together: a signature made with the decoded seed must
// verify under the decoded public key. The ASSERTs come before each dereference, since a failed
// decode has no value to read.
TEST(LocalDeviceCredential, PublicKeyVerifiesASignatureMadeWithTheSeed) {
  const LocalDeviceCredential credential = new_local_device_credential(system_random(), "desk-7");
  auto public_key = base64_decode(credential.device_public_key);
  ASSERT_TRUE(public_key.has_value());
  ASSERT_EQ(public_key->size(), 32u);
  auto seed = base64_decode_secret(credential.device_private_key.view());
  ASSERT_TRUE(seed.has_value());
  ASSERT_EQ(seed->size(), 32u);

  const auto message = text_bytes("device registration challenge");
  auto signature = ed25519_sign(seed->span(), message);
  ASSERT_TRUE(signature.has_value());
  EXPECT_TRUE(ed25519_verify(*public_key, message, *signature));
  // Without this, a verifier that accepted everything would pass the line above.
  EXPECT_FALSE(ed25519_verify(*public_key, text_bytes("another message"), *signature));
  auto derived = ed25519_public_key_from_seed(seed->span());
  ASSERT_TRUE(derived.has_value());
  EXPECT_EQ(base64_encode(*derived), credential.device_public_key);
}

// Hands out 0, 1, 2, ... so the use of the random bytes can be followed.
class CountingRandom final : public RandomSource {
 public:
  Status fill(std::span<std::uint8_t> out) override {
    for (auto& b : out) b = next_++;
    return ok();
  }

 private:
  // Carries over from one fill to the next, so a second call continues where the first stopped;
  // after 255 it wraps to 0.
  std::uint8_t next_ = 0;
};

// Pins the order of the draws: the seed takes 0x00 to 0x1f before the UUID is made. Swapping the
// two would change every expected value here. In the id, byte 0x26 becomes 0x46 for the version
// and 0x28 becomes 0xa8 for the variant.
TEST(LocalDeviceCredential, TheSeedIsTheFirst32BytesOfTheRandomSource) {
  CountingRandom random;
  const LocalDeviceCredential credential = new_local_device_credential(random, "desk-7");
  std::vector<std::uint8_t> seed(32);
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(credential.device_private_key.view(), base64_encode(seed));
  // The literal holds the text itself fixed, where the line above only shows that the secret and
  // the public encoder agree.
  EXPECT_EQ(credential.device_private_key.view(), "AAUIAtANDqtOTPzRFC1OWrPPAwXKESOQNOeeKrhjHt1=");
  auto public_key = ed25519_public_key_from_seed(seed);
  ASSERT_TRUE(public_key.has_value());
  EXPECT_EQ(credential.device_public_key, base64_encode(*public_key));
  // The UUID takes the next 16 bytes (0x20..0x2f), with the version and variant bits set.
  EXPECT_EQ(credential.device_id, "20212223-2425-4627-a829-2a2b2c2d2e2f");
}

TEST(LocalDeviceCredentialDeathTest, AFailingRandomSourceIsFatal) {
  // The threadsafe style runs the test binary afresh for the dying child instead of continuing in
  // a bare fork, which is unreliable once other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  tessaryn::testing::FailingRandom random("entropy pool unavailable");
  EXPECT_DEATH(new_local_device_credential(random, "desk-7"),
               "could not retrieve random bytes for device key: entropy pool unavailable");
}

// =============================================================================================
// device_display_name

using Env = std::map<std::string, std::string>;

// `asks`: which sources were consulted: 'C' COMPUTERNAME, 'H' HOSTNAME, 'K' gethostname().
struct NameCase {
  const char* what;
  Env env;
  // What the host name lookup returns; nullopt stands for a failed gethostname().
  std::optional<std::string> host;
  std::string expected;
  std::string asks;
};

TEST(DeviceDisplayName, Table) {
  const std::string invalid = "\xff\xfe";
  // Many rows also fill in a later source that must not be reached, so falling through too far
  // shows up as "box" or "kernel" in the result as well as in `asks`.
  const std::vector<NameCase> cases = {
      {"COMPUTERNAME set", {{"COMPUTERNAME", "DESKTOP-7QK2"}, {"HOSTNAME", "box"}}, "kernel", "DESKTOP-7QK2", "C"},
      {"COMPUTERNAME trimmed", {{"COMPUTERNAME", " \t DESKTOP-7QK2\r\n"}}, std::nullopt, "DESKTOP-7QK2", "C"},
      {"inner spaces stay", {{"COMPUTERNAME", "  Work  Laptop  "}}, std::nullopt, "Work  Laptop", "C"},
      {"Unicode white space trimmed", {{"COMPUTERNAME", "\u3000\u00a0办公室电脑\u2003\u0085"}}, std::nullopt,
       "办公室电脑", "C"},
      {"four-byte characters kept", {{"COMPUTERNAME", "\U0001F5A5 pc"}}, std::nullopt, "\U0001F5A5 pc", "C"},
      {"blank COMPUTERNAME gives the fallback, not HOSTNAME", {{"COMPUTERNAME", " \t\n "}, {"HOSTNAME", "box"}},
       "kernel", "Linux device", "C"},
      {"empty COMPUTERNAME gives the fallback", {{"COMPUTERNAME", ""}, {"HOSTNAME", "box"}}, "kernel",
       "Linux device", "C"},
      {"invalid UTF-8 COMPUTERNAME falls to HOSTNAME", {{"COMPUTERNAME", invalid}, {"HOSTNAME", "box"}}, "kernel",
       "box", "CH"},
      {"overlong UTF-8 is invalid", {{"COMPUTERNAME", "\xc0\xaf"}, {"HOSTNAME", "box"}}, std::nullopt, "box", "CH"},
      {"a surrogate is invalid", {{"COMPUTERNAME", "pc\xed\xa0\x80"}, {"HOSTNAME", "box"}}, std::nullopt, "box",
       "CH"},
      {"a cut sequence is invalid", {{"COMPUTERNAME", "pc\xe5\x8a"}, {"HOSTNAME", "box"}}, std::nullopt, "box", "CH"},
      {"past U+10FFFF is invalid", {{"COMPUTERNAME", "\xf4\x90\x80\x80"}, {"HOSTNAME", "box"}}, std::nullopt, "box",
       "CH"},
      {"HOSTNAME fallback", {{"HOSTNAME", "  build-host  "}}, "kernel", "build-host", "CH"},
      {"blank HOSTNAME gives the fallback", {{"HOSTNAME", "   "}}, "kernel", "Linux device", "CH"},
      {"gethostname when neither is set", {}, "  kernel-host ", "kernel-host", "CHK"},
      {"gethostname when both are invalid", {{"COMPUTERNAME", invalid}, {"HOSTNAME", invalid}}, "kernel", "kernel",
       "CHK"},
      {"no host name either", {}, std::nullopt, "Linux device", "CHK"},
      {"blank host name", {}, " ", "Linux device", "CHK"},
      {"invalid UTF-8 host name", {}, invalid, "Linux device", "CHK"},
  };
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::string asked;
    const EnvLookup env = [&](const char* name) -> std::optional<std::string> {
      // Any other variable name is recorded as '?', which matches no row's `asks`, so an
      // unexpected lookup fails the case.
      asked.push_back(std::string_view(name) == "COMPUTERNAME" ? 'C' : std::string_view(name) == "HOSTNAME" ? 'H' : '?');
      auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    const HostnameLookup host = [&]() {
      asked.push_back('K');
      return c.host;
    };
    EXPECT_EQ(device_display_name(env, host), c.expected);
    EXPECT_EQ(asked, c.asks);
    // Here COMPUTERNAME decided, and host_name never reads it: in the first row it would answer
    // "box", not "DESKTOP-7QK2".
    if (c.asks == "C") continue;
    // Without a usable COMPUTERNAME the answer is host_name's, nothing standing for the fallback.
    asked.clear();
    const std::optional<std::string> name = host_name(env, host);
    EXPECT_EQ(name.value_or(std::string(kFallbackDeviceName)), c.expected);
    // No row has a source that really spells "Linux device", so that expected text always means
    // host_name found nothing.
    EXPECT_EQ(name.has_value(), c.expected != kFallbackDeviceName);
    // host_name must ask the same sources in the same order as the display name did after
    // COMPUTERNAME: "C" + "HK" gives "CHK".
    EXPECT_EQ("C" + asked, c.asks);
  }
}

// An empty std::function throws when called, so host_name has to test it first and go on to the
// fallback.
TEST(DeviceDisplayName, WithoutAHostnameLookupTheVariablesDecide) {
  const EnvLookup none = [](const char*) { return std::optional<std::string>(); };
  EXPECT_EQ(device_display_name(none, HostnameLookup{}), "Linux device");
}

TEST(DeviceDisplayName, ProcessDefaultsGiveATrimmedName) {
  const std::string name = device_display_name();
  ASSERT_FALSE(name.empty());
  EXPECT_NE(name.front(), ' ');
  EXPECT_NE(name.back(), ' ');
  EXPECT_EQ(process_environment("TESSARYN_SURELY_UNSET_VARIABLE_9F2C"), std::nullopt);
  auto host = system_hostname();
  ASSERT_TRUE(host.has_value());
}

TEST(DescribeThisDevice, NamesTheDeviceAsTheDisplayNameDoesWithTheBuildsTexts) {
  const EnvLookup env = [](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) == "COMPUTERNAME") return std::string("  \tdesk-7 \n");
    return std::nullopt;
  };
  // The empty host name lookup is never reached, because COMPUTERNAME already gives the name.
  const ClientDescription described = describe_this_device(env, HostnameLookup{});
  EXPECT_EQ(described.device_name, "desk-7");
  EXPECT_EQ(described.device_model, "x86_64");
  EXPECT_EQ(described.platform, "Linux");
  // The version is spelled out here and on the next line, so both change whenever the build's
  // version does.
  EXPECT_EQ(described.app_version, "0.1.85");
  EXPECT_EQ(program_version(), "0.1.85");
  EXPECT_EQ(describe_this_device().device_name, device_display_name());
}

}  // namespace
}  // namespace tessaryn
