#pragma once
// The settings of the account breach check and of the stealer-log check: what the save command
// accepts, in the order it refuses, and how the accepted values go into the stored state. The
// command itself (the stored-key look-up, the lock and the commit) lives with the other commands.
#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "common/secret.hpp"
#include "vault/model/health_records.hpp"

namespace tessaryn::health {

inline constexpr std::string_view kCredentialExposureSettingsInvalid = "credential_exposure_settings_invalid";
inline constexpr std::string_view kAccountBreachApiKeyMissing = "account_breach_api_key_missing";
inline constexpr std::string_view kStealerProviderRequirementsMissing = "stealer_provider_requirements_missing";

inline constexpr std::size_t kMaxHibpApiKeyBytes = 256;
inline constexpr std::size_t kMaxStealerProviderBytes = 80;
inline constexpr std::size_t kMaxStealerVerifiedDomainBytes = 253;

struct CredentialExposureSettings {
  bool enabled = false;
  std::string provider;
  SecretString hibp_api_key;  // blank: keep the stored key
  bool clear_hibp_api_key = false;
  bool remind_after_unlock = false;
  std::uint32_t remind_every_days = 0;
  bool check_changed_only = false;
  bool stealer_enabled = false;
  std::string stealer_provider;
  std::string stealer_verified_domain;
  bool stealer_explicit_consent = false;
  bool stealer_subscription_confirmed = false;
  bool stealer_full_email_authorized = false;
};

// The checks that need nothing stored, in order: the provider name and reminder days, the key's
// length and characters, the stealer texts' lengths, then their characters.
Status check_credential_exposure_values(const CredentialExposureSettings& settings);

// Whether the save relies on the key already stored: the public API chosen with no new key and
// no request to clear it.
bool needs_stored_api_key(const CredentialExposureSettings& settings);

// The stealer-log check may be on only with consent, a confirmed subscription, a provider and a
// verified domain.
Status check_stealer_requirements(const CredentialExposureSettings& settings);

// Writes the accepted values into the state. The stored key is wiped before it is cleared or
// replaced by the new trimmed key; a clear wins over a new key.
void apply_credential_exposure_settings(vault::PasswordHealthState& state, const CredentialExposureSettings& settings);

}  // namespace tessaryn::health
