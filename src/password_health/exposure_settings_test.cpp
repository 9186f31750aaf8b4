/*
 * Tests, mostly through tables of cases, what the exposure settings functions accept and what they
 * leave in the stored state. Each case starts from the settings of valid() and changes only the
 * values under test, so a refusal can be traced to that change. The cases that apply settings also
 * build a fresh PasswordHealthState, so no case depends on the result of another.
 */
#include "password_health/exposure_settings.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace tessaryn::health {
namespace {

// The baseline must itself pass the value check, which the "as is" row confirms; otherwise the
// refused rows could fail for a reason other than the one they name. The API key stays empty and
// the stealer check stays off unless a case sets them.
CredentialExposureSettings valid() {
  CredentialExposureSettings s;
  s.enabled = true;
  s.provider = "tessaryn_proxy";
  s.remind_every_days = 30;
  return s;
}

TEST(CredentialExposureValues, RefusesEachRuleAndAcceptsTheEdges) {
  // Limits are tested in pairs, the last accepted value beside the first refused one, such as 3650
  // and 3651 days or 256 and 257 key bytes. The DEL row splits its literal because b is a hex
  // digit and would otherwise be read as part of the \x escape.
  const struct {
    const char* what;
    std::function<void(CredentialExposureSettings&)> change;
    bool accepted;
  } cases[] = {
      {"as is", [](auto&) {}, true},
      {"unknown provider", [](auto& s) { s.provider = "other"; }, false},
      {"provider in another case", [](auto& s) { s.provider = "HIBP_API_KEY"; }, false},
      {"days 0", [](auto& s) { s.remind_every_days = 0; }, false},
      {"days 1", [](auto& s) { s.remind_every_days = 1; }, true},
      {"days 3650", [](auto& s) { s.remind_every_days = 3650; }, true},
      {"days 3651", [](auto& s) { s.remind_every_days = 3651; }, false},
      {"key of 256 bytes", [](auto& s) { s.hibp_api_key = SecretString(std::string(256, 'k')); }, true},
      {"key of 257 bytes", [](auto& s) { s.hibp_api_key = SecretString(std::string(257, 'k')); }, false},
      {"key with a tab", [](auto& s) { s.hibp_api_key = SecretString("ab\tcd"); }, false},
      {"key with a C1 control", [](auto& s) { s.hibp_api_key = SecretString("ab\u0085cd"); }, false},
      {"stealer provider of 80 bytes", [](auto& s) { s.stealer_provider = std::string(80, 'p'); }, true},
      {"stealer provider of 81 bytes", [](auto& s) { s.stealer_provider = std::string(81, 'p'); }, false},
      {"domain of 253 bytes", [](auto& s) { s.stealer_verified_domain = std::string(253, 'd'); }, true},
      {"domain of 254 bytes", [](auto& s) { s.stealer_verified_domain = std::string(254, 'd'); }, false},
      {"stealer provider with a newline", [](auto& s) { s.stealer_provider = "a\nb"; }, false},
      {"domain with DEL", [](auto& s) { s.stealer_verified_domain = "a\x7f" "b"; }, false},
  };
  for (const auto& c : cases) {
    CredentialExposureSettings s = valid();
    c.change(s);
    const Status st = check_credential_exposure_values(s);
    EXPECT_EQ(st.has_value(), c.accepted) << c.what;
    // error() is read only when the status holds one; a value accepted by mistake has already been
    // reported by the expectation above.
    if (!c.accepted && !st) {
      EXPECT_EQ(st.error(), kCredentialExposureSettingsInvalid) << c.what;
    }
  }
}

TEST(CredentialExposureValues, StoredKeyIsNeededOnlyForThePublicApiWithoutANewKeyOrAClear) {
  // The second row's key is nothing but white space, including the ideographic space U+3000, and
  // counts as no key at all. An ASCII-only trim would miss it.
  const struct {
    const char* provider;
    const char* key;
    bool clear;
    bool needed;
  } cases[] = {
      {"hibp_api_key", "", false, true},      {"hibp_api_key", " \t\u3000", false, true},
      {"hibp_api_key", "key", false, false},  {"hibp_api_key", "", true, false},
      {"tessaryn_proxy", "", false, false},
  };
  for (const auto& c : cases) {
    CredentialExposureSettings s = valid();
    s.provider = c.provider;
    s.hibp_api_key = SecretString(c.key);
    s.clear_hibp_api_key = c.clear;
    EXPECT_EQ(needs_stored_api_key(s), c.needed) << c.provider << " '" << c.key << "' " << c.clear;
  }
}

TEST(CredentialExposureValues, StealerNeedsConsentSubscriptionProviderAndDomainOnlyWhenOn) {
  // Each refused row lacks exactly one requirement, and a provider or domain made of spaces counts
  // as lacking. The last row lacks all of them and still passes, because the check is off.
  const struct {
    bool enabled, consent, subscribed;
    const char* provider;
    const char* domain;
    bool accepted;
  } cases[] = {
      {true, true, true, "p", "example.com", true},  {true, false, true, "p", "example.com", false},
      {true, true, false, "p", "example.com", false}, {true, true, true, "  ", "example.com", false},
      {true, true, true, "p", " ", false},            {false, false, false, "", "", true},
  };
  for (const auto& c : cases) {
    CredentialExposureSettings s = valid();
    s.stealer_enabled = c.enabled;
    s.stealer_explicit_consent = c.consent;
    s.stealer_subscription_confirmed = c.subscribed;
    s.stealer_provider = c.provider;
    s.stealer_verified_domain = c.domain;
    const Status st = check_stealer_requirements(s);
    EXPECT_EQ(st.has_value(), c.accepted) << c.enabled << c.consent << c.subscribed << c.provider << c.domain;
    if (!st) {
      EXPECT_EQ(st.error(), kStealerProviderRequirementsMissing);
    }
  }
}

TEST(ApplyCredentialExposure, KeyIsKeptReplacedTrimmedOrClearedAndTheFlagFollows) {
  const struct {
    const char* stored;
    const char* given;
    bool clear;
    const char* after;
  } cases[] = {
      {"old", "", false, "old"},        {"old", "   ", false, "old"},  {"old", "  new  ", false, "new"},
      {"old", "new", true, ""},         {"", "", false, ""},           {"", "fresh", false, "fresh"},
  };
  for (const auto& c : cases) {
    vault::PasswordHealthState state;
    state.account_breach.hibp_api_key = c.stored;
    CredentialExposureSettings s = valid();
    s.hibp_api_key = SecretString(c.given);
    s.clear_hibp_api_key = c.clear;
    apply_credential_exposure_settings(state, s);
    EXPECT_EQ(state.account_breach.hibp_api_key, c.after) << c.stored << "/" << c.given << "/" << c.clear;
    // The flag follows the key that ends up stored, not the key given, so it stays true when a
    // blank key keeps "old". The string_view makes this a comparison of text; a const char*
    // compared with a literal would compare addresses.
    EXPECT_EQ(state.account_breach.hibp_api_key_configured, std::string_view(c.after) != "");
  }
}

TEST(ApplyCredentialExposure, StoresEveryValueWithTheDomainLoweredAndFullEmailOnlyWhileOn) {
  // The two runs differ only in stealer_enabled. Consent, subscription, provider and domain must
  // be stored in both, so switching the check off does not lose them.
  for (const bool stealer_on : {true, false}) {
    vault::PasswordHealthState state;
    CredentialExposureSettings s = valid();
    s.provider = "hibp_api_key";
    s.remind_after_unlock = false;
    s.remind_every_days = 7;
    s.check_changed_only = false;
    s.stealer_enabled = stealer_on;
    s.stealer_provider = "  Vendor  ";
    s.stealer_verified_domain = "  Example.COM  ";
    s.stealer_explicit_consent = true;
    s.stealer_subscription_confirmed = true;
    // True in both runs, so the run with the check off shows that the apply step itself drops the
    // authorization.
    s.stealer_full_email_authorized = true;
    apply_credential_exposure_settings(state, s);
    const auto& b = state.account_breach;
    EXPECT_TRUE(b.enabled);
    EXPECT_EQ(b.provider, "hibp_api_key");
    EXPECT_FALSE(b.remind_after_unlock);
    EXPECT_EQ(b.remind_every_days, 7u);
    EXPECT_FALSE(b.check_changed_only);
    const auto& st = state.stealer_log;
    EXPECT_EQ(st.enabled, stealer_on);
    EXPECT_EQ(st.provider, "Vendor");
    EXPECT_EQ(st.verified_domain, "example.com");
    EXPECT_TRUE(st.explicit_consent);
    EXPECT_TRUE(st.subscription_confirmed);
    EXPECT_EQ(st.full_email_authorized, stealer_on);
  }
}

}  // namespace
}  // namespace tessaryn::health
