#pragma once
// The password-health records stored in the vault document under `password_health`, with their
// defaults (the value of a missing key), their JSON field tables, the rules that bring a loaded
// record into range, and two fields of the health answers (`nextOffset`, `counts`).
//
// Every member has a default, so no key is required when reading; every key is always written,
// empty texts and empty lists included.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "json/json_out.hpp"
#include "json/schema.hpp"

namespace tessaryn::vault {

inline constexpr std::uint32_t kDefaultStalePasswordDays = 365;
inline constexpr std::uint32_t kMinStalePasswordDays = 30;
inline constexpr std::uint32_t kMaxStalePasswordDays = 3650;
inline constexpr std::string_view kDefaultScoringVersion = "tessaryn-health-v1";

inline constexpr std::string_view kAccountBreachProviderProxy = "tessaryn_proxy";
inline constexpr std::string_view kAccountBreachProviderApiKey = "hibp_api_key";
inline constexpr std::uint32_t kDefaultRemindEveryDays = 30;
inline constexpr std::uint32_t kMinRemindEveryDays = 1;
inline constexpr std::uint32_t kMaxRemindEveryDays = 3650;

// The cached outcome of the password range check for one password field.
struct BreachCheckCache {
  std::string record_id;
  std::string field_key;
  std::string checked_at;
  std::optional<bool> breached;               // none: the check failed
  std::optional<std::uint64_t> breach_count;  // none: the check failed
  std::string provider_version;
  std::string error;
  std::string status;
  std::string provider;
  std::string password_updated_at;
  bool operator==(const BreachCheckCache&) const = default;
};

// One health finding the user chose to hide.
struct HealthIgnoreRule {
  std::string record_id;
  std::string field_key;
  std::string issue_type;
  std::uint32_t issue_version = 0;
  std::string ignored_at;
  std::string ignored_until;  // empty: hidden without end
  std::string reason;
  bool operator==(const HealthIgnoreRule&) const = default;
};

struct AccountBreachSettings {
  bool enabled = false;
  std::string provider = std::string(kAccountBreachProviderProxy);
  // The user's own API key. It lives only inside the (encrypted) document and is written in full
  // there; the front end's view empties it.
  std::string hibp_api_key;
  bool hibp_api_key_configured = false;
  bool remind_after_unlock = true;
  std::uint32_t remind_every_days = kDefaultRemindEveryDays;
  bool check_changed_only = true;
  bool operator==(const AccountBreachSettings&) const = default;
};

// One breach that lists an account.
struct AccountBreachMatch {
  std::string breach_name;
  std::string breach_title;
  std::string breach_domain;
  std::string breach_date;
  std::string added_date;
  std::vector<std::string> data_classes;
  bool is_verified = false;
  bool is_fabricated = false;
  bool is_spam_list = false;
  bool is_malware = false;
  bool is_stealer_log = false;
  bool operator==(const AccountBreachMatch&) const = default;
};

// The cached outcome of the account check for one username or e-mail field.
struct AccountBreachCheckCache {
  std::string record_id;
  std::string field_key;
  std::string checked_at;
  std::string status;
  std::vector<AccountBreachMatch> breaches;
  std::string provider_version;
  std::string error;
  bool operator==(const AccountBreachCheckCache&) const = default;
};

// What the breach service said about one breach, cached by `name`.
struct BreachEventMetadata {
  std::string name;
  std::string title;
  std::string domain;
  std::string breach_date;
  std::string added_date;
  std::vector<std::string> data_classes;
  bool is_verified = false;
  bool is_fabricated = false;
  bool is_spam_list = false;
  bool is_malware = false;
  bool is_stealer_log = false;
  std::string provider_version;
  bool operator==(const BreachEventMetadata&) const = default;
};

struct StealerLogSettings {
  bool enabled = false;
  std::string provider;
  std::string verified_domain;
  bool explicit_consent = false;
  bool subscription_confirmed = false;
  bool full_email_authorized = false;
  bool operator==(const StealerLogSettings&) const = default;
};

struct StealerLogResult {
  std::string record_id;
  std::string field_key;
  std::string email_record_id;
  std::string website_domain;
  std::string checked_at;
  std::string provider;
  std::string risk;
  bool operator==(const StealerLogResult&) const = default;
};

struct PasswordHealthState {
  std::string last_local_scan_at;
  std::string last_breach_scan_at;
  std::uint32_t stale_password_days = kDefaultStalePasswordDays;
  std::vector<BreachCheckCache> breach_results;
  std::vector<HealthIgnoreRule> ignored_issues;
  std::string scoring_version = std::string(kDefaultScoringVersion);
  std::string last_account_breach_scan_at;
  AccountBreachSettings account_breach;
  std::vector<AccountBreachCheckCache> account_breach_results;
  std::vector<BreachEventMetadata> breach_event_metadata;
  StealerLogSettings stealer_log;
  std::vector<StealerLogResult> stealer_log_results;
  bool operator==(const PasswordHealthState&) const = default;
};

// Brings a loaded record into range: `stale_password_days` into 30..3650, an empty
// `scoring_version` back to the default, the account-breach provider to one of its two names
// and `remind_every_days` into 1..3650, and `full_email_authorized` off while the stealer-log
// check is off. Everything else (the API key and its flag included) is left as read.
void normalize_password_health_state(PasswordHealthState& state);

// ---- fields of the health answers ----

// Largest page of each check.
inline constexpr std::uint64_t kPasswordBreachPageCap = 500;
inline constexpr std::uint64_t kAccountBreachPageCap = 200;

// Where the next page of a check over `total` candidates starts, given the request's `offset`
// and `limit`; none when this page reaches the end. A `limit` of 0 means a page of one.
std::optional<std::uint64_t> next_page_offset(std::uint64_t total, std::uint64_t offset, std::uint64_t limit,
                                              std::uint64_t page_cap);

// One issue of the local scan's report, as far as `counts` cares.
struct IssueTally {
  std::string_view severity;
  std::string_view issue_type;
  bool ignored = false;
};

using HealthCounts = std::unordered_map<std::string, std::uint64_t>;

// Every issue that is not ignored adds one under its severity and one under its issue type.
HealthCounts count_health_issues(std::span<const IssueTally> issues);

// `"nextOffset":` and the number, or null.
void write_next_offset_field(json::JsonOut& out, std::optional<std::uint64_t> next_offset);
// `"counts":` and the map as an object (entries in the map's own order).
void write_counts_field(json::JsonOut& out, const HealthCounts& counts);

}  // namespace tessaryn::vault

namespace tessaryn::json {

template <>
struct Schema<vault::BreachCheckCache> {
  using T = vault::BreachCheckCache;
  static constexpr std::string_view name = "BreachCheckCache";
  static constexpr auto fields = std::make_tuple(
      field("record_id", &T::record_id), field("field_key", &T::field_key), field("checked_at", &T::checked_at),
      field("breached", &T::breached), field("breach_count", &T::breach_count),
      field("provider_version", &T::provider_version), field("error", &T::error), field("status", &T::status),
      field("provider", &T::provider), field("password_updated_at", &T::password_updated_at));
  static T make_default() { return T{}; }
};

template <>
struct Schema<vault::HealthIgnoreRule> {
  using T = vault::HealthIgnoreRule;
  static constexpr std::string_view name = "HealthIgnoreRule";
  static constexpr auto fields = std::make_tuple(
      field("record_id", &T::record_id), field("field_key", &T::field_key), field("issue_type", &T::issue_type),
      field("issue_version", &T::issue_version), field("ignored_at", &T::ignored_at),
      field("ignored_until", &T::ignored_until), field("reason", &T::reason));
  static T make_default() { return T{}; }
};

template <>
struct Schema<vault::AccountBreachSettings> {
  using T = vault::AccountBreachSettings;
  static constexpr std::string_view name = "AccountBreachSettings";
  static constexpr auto fields = std::make_tuple(
      field("enabled", &T::enabled), field("provider", &T::provider), field("hibp_api_key", &T::hibp_api_key),
      field("hibp_api_key_configured", &T::hibp_api_key_configured),
      field("remind_after_unlock", &T::remind_after_unlock), field("remind_every_days", &T::remind_every_days),
      field("check_changed_only", &T::check_changed_only));
  static T make_default() { return T{}; }
};

template <>
struct Schema<vault::AccountBreachMatch> {
  using T = vault::AccountBreachMatch;
  static constexpr std::string_view name = "AccountBreachMatch";
  static constexpr auto fields = std::make_tuple(
      field("breach_name", &T::breach_name), field("breach_title", &T::breach_title),
      field("breach_domain", &T::breach_domain), field("breach_date", &T::breach_date),
      field("added_date", &T::added_date), field("data_classes", &T::data_classes),
      field("is_verified", &T::is_verified), field("is_fabricated", &T::is_fabricated),
      field("is_spam_list", &T::is_spam_list), field("is_malware", &T::is_malware),
      field("is_stealer_log", &T::is_stealer_log));
  static T make_default() { return T{}; }
};

template <>
struct Schema<vault::AccountBreachCheckCache> {
  using T = vault::AccountBreachCheckCache;
  static constexpr std::string_view name = "AccountBreachCheckCache";
  static constexpr auto fields = std::make_tuple(
      field("record_id", &T::record_id), field("field_key", &T::field_key), field("checked_at", &T::checked_at),
      field("status", &T::status), field("breaches", &T::breaches), field("provider_version", &T::provider_version),
      field("error", &T::error));
  static T make_default() { return T{}; }
};

template <>
struct Schema<vault::BreachEventMetadata> {
  using T = vault::BreachEventMetadata;
  static constexpr std::string_view name = "BreachEventMetadata";
  static constexpr auto fields = std::make_tuple(
      field("name", &T::name), field("title", &T::title), field("domain", &T::domain),
      field("breach_date", &T::breach_date), field("added_date", &T::added_date),
      field("data_classes", &T::data_classes), field("is_verified", &T::is_verified),
      field("is_fabricated", &T::is_fabricated), field("is_spam_list", &T::is_spam_list),
      field("is_malware", &T::is_malware), field("is_stealer_log", &T::is_stealer_log),
      field("provider_version", &T::provider_version));
  static T make_default() { return T{}; }
};

template <>
struct Schema<vault::StealerLogSettings> {
  using T = vault::StealerLogSettings;
  static constexpr std::string_view name = "StealerLogSettings";
  static constexpr auto fields = std::make_tuple(
      field("enabled", &T::enabled), field("provider", &T::provider), field("verified_domain", &T::verified_domain),
      field("explicit_consent", &T::explicit_consent), field("subscription_confirmed", &T::subscription_confirmed),
      field("full_email_authorized", &T::full_email_authorized));
  static T make_default() { return T{}; }
};

template <>
struct Schema<vault::StealerLogResult> {
  using T = vault::StealerLogResult;
  static constexpr std::string_view name = "StealerLogResult";
  static constexpr auto fields = std::make_tuple(
      field("record_id", &T::record_id), field("field_key", &T::field_key),
      field("email_record_id", &T::email_record_id), field("website_domain", &T::website_domain),
      field("checked_at", &T::checked_at), field("provider", &T::provider), field("risk", &T::risk));
  static T make_default() { return T{}; }
};

template <>
struct Schema<vault::PasswordHealthState> {
  using T = vault::PasswordHealthState;
  static constexpr std::string_view name = "PasswordHealthState";
  static constexpr auto fields = std::make_tuple(
      field("last_local_scan_at", &T::last_local_scan_at), field("last_breach_scan_at", &T::last_breach_scan_at),
      field("stale_password_days", &T::stale_password_days), field("breach_results", &T::breach_results),
      field("ignored_issues", &T::ignored_issues), field("scoring_version", &T::scoring_version),
      field("last_account_breach_scan_at", &T::last_account_breach_scan_at),
      field("account_breach", &T::account_breach), field("account_breach_results", &T::account_breach_results),
      field("breach_event_metadata", &T::breach_event_metadata), field("stealer_log", &T::stealer_log),
      field("stealer_log_results", &T::stealer_log_results));
  static T make_default() { return T{}; }
};

}  // namespace tessaryn::json
