/*
 * Checks credential exposure settings and copies them into the stored password health state. The
 * checks look only at the submitted values, and the copying step repeats none of them, so they
 * have to pass first for the limits to hold in the state. A submitted API key is optional: a blank
 * one means that the stored key stays.
 */
#include "password_health/exposure_settings.hpp"

#include "common/utf8.hpp"

namespace tessaryn::health {

namespace {

bool blank(std::string_view text) { return trim_white_space(text).empty(); }

}  // namespace

Status check_credential_exposure_values(const CredentialExposureSettings& s) {
  const bool known_provider =
      s.provider == vault::kAccountBreachProviderApiKey || s.provider == vault::kAccountBreachProviderProxy;
  const bool days_in_range =
      s.remind_every_days >= vault::kMinRemindEveryDays && s.remind_every_days <= vault::kMaxRemindEveryDays;
  // An empty key passes, since whether one is required is answered by needs_stored_api_key.
  const bool key_ok = s.hibp_api_key.size() <= kMaxHibpApiKeyBytes && !has_control_character(s.hibp_api_key.view());
  const bool lengths_ok = s.stealer_provider.size() <= kMaxStealerProviderBytes &&
                          s.stealer_verified_domain.size() <= kMaxStealerVerifiedDomainBytes;
  const bool characters_ok =
      !has_control_character(s.stealer_provider) && !has_control_character(s.stealer_verified_domain);
  if (!known_provider || !days_in_range || !key_ok || !lengths_ok || !characters_ok)
    return fail(Error(kCredentialExposureSettingsInvalid));
  return ok();
}

// True when the chosen provider needs a key and the submission neither brings nor clears one; the
// caller must then see whether the state already has it.
bool needs_stored_api_key(const CredentialExposureSettings& s) {
  return s.provider == vault::kAccountBreachProviderApiKey && !s.clear_hibp_api_key && blank(s.hibp_api_key.view());
}

Status check_stealer_requirements(const CredentialExposureSettings& s) {
  if (!s.stealer_enabled) return ok();
  if (!s.stealer_explicit_consent || !s.stealer_subscription_confirmed || blank(s.stealer_provider) ||
      blank(s.stealer_verified_domain))
    return fail(Error(kStealerProviderRequirementsMissing));
  return ok();
}

void apply_credential_exposure_settings(vault::PasswordHealthState& state, const CredentialExposureSettings& s) {
  vault::AccountBreachSettings& breach = state.account_breach;
  breach.enabled = s.enabled;
  breach.provider = s.provider;
  const std::string_view new_key = trim_white_space(s.hibp_api_key.view());
  // Clearing wins over a key sent along with it.
  if (s.clear_hibp_api_key) {
    wipe_string(breach.hibp_api_key);
    breach.hibp_api_key.clear();
  } else if (!new_key.empty()) {
    // Wiped before the assignment, which may move to a new buffer and leave the old key's bytes
    // behind.
    wipe_string(breach.hibp_api_key);
    breach.hibp_api_key.assign(new_key);
  }
  // Derived from the key after the branches above, so the flag cannot disagree with it.
  breach.hibp_api_key_configured = !breach.hibp_api_key.empty();
  breach.remind_after_unlock = s.remind_after_unlock;
  breach.remind_every_days = s.remind_every_days;
  breach.check_changed_only = s.check_changed_only;

  vault::StealerLogSettings& stealer = state.stealer_log;
  stealer.enabled = s.stealer_enabled;
  stealer.provider = std::string(trim_white_space(s.stealer_provider));
  stealer.verified_domain = ascii_lower(trim_white_space(s.stealer_verified_domain));
  stealer.explicit_consent = s.stealer_explicit_consent;
  stealer.subscription_confirmed = s.stealer_subscription_confirmed;
  // Switching the feature off also withdraws this permission, while the consent and subscription
  // flags are stored as submitted.
  stealer.full_email_authorized = s.stealer_enabled && s.stealer_full_email_authorized;
}

}  // namespace tessaryn::health
