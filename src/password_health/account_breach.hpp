#pragma once
// The account breach check: whether the e-mail addresses that name the vault's accounts appear
// in known breaches. Only the first six hex digits of an address's SHA-1 leave the machine; the
// service answers every suffix it knows under them with the breaches' names, and the match is
// made here. Each breach's description is fetched once and kept in the vault. One call checks one
// page of accounts on a private copy; the command around it stores the page and commits.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/device.hpp"
#include "common/random.hpp"
#include "common/result.hpp"
#include "common/runtime.hpp"
#include "json/json_out.hpp"
#include "json/schema.hpp"
#include "password_health/breach_range.hpp"
#include "vault/model/health_records.hpp"
#include "vault/model/types.hpp"

namespace tessaryn::health {

inline constexpr std::string_view kAccountBreachDisabled = "account_breach_disabled";
inline constexpr std::string_view kAccountBreachScanCancelled = "account_breach_scan_cancelled";
inline constexpr std::string_view kAccountBreachScanFailed = "account_breach_scan_failed";
inline constexpr std::string_view kAccountBreachScanStale = "account_breach_scan_stale";
inline constexpr std::string_view kAccountBreachProgressKind = "account_breach";

inline constexpr std::size_t kMaxEmailBytes = 320;
inline constexpr std::size_t kMaxEmailLocalBytes = 64;

struct AccountBreachScanRequest {
  std::string record_id;  // empty: every record
  std::uint64_t offset = 0;
  std::uint64_t limit = 0;
};

struct AccountBreachCandidate {
  std::string record_id;
  std::string field_key;
  std::string email;  // trimmed and lower-cased
  bool operator==(const AccountBreachCandidate&) const = default;
};

// The value trimmed and lower-cased when it is then an e-mail address: at most 320 bytes, no
// byte at or below 0x20 nor 0x7F, one "@" after a local part of 1 to 64 bytes, and a dotted
// domain of non-empty labels of ASCII letters, digits and inner "-".
std::optional<std::string> normalize_account_email(std::string_view value);

// One candidate per record whose template exists and whose account field (find_username_field)
// holds an e-mail address; sorted by record id, then field key (bytes), stable.
std::vector<AccountBreachCandidate> collect_account_breach_candidates(const vault::VaultData& vault);

// Answered as the password range check's page is (write_breach_scan_page).
struct AccountBreachPage : BreachPageSummary {
  std::vector<vault::AccountBreachCheckCache> results;    // in page order
  std::vector<vault::BreachEventMetadata> descriptions;  // every one the page knew
};

// What the page worker reads from outside: the clock, the environment that names the services
// and the CA bundle, and where progress goes (completed, total) after every account.
struct AccountBreachEnv {
  const Clock* clock = &system_clock();
  EnvLookup env = process_environment;
  std::function<void(std::uint64_t, std::uint64_t)> progress;
};

// One page over a private copy of the vault. A cancelled token ends it with
// "account_breach_scan_cancelled" before the next account or range request, so a cancelled page
// never stores results. A failed range request is that account's result; a failed description
// request only leaves its match undescribed.
Result<AccountBreachPage> account_breach_worker(const vault::VaultData& snapshot,
                                                const AccountBreachScanRequest& request, const CancelToken& cancel,
                                                const AccountBreachEnv& env);

// Replaces the earlier result of each account of the page and the earlier description of each
// name, appending the new ones; sets the last scan time when no page follows.
void merge_account_breach_page(vault::PasswordHealthState& state, AccountBreachPage& page);

}  // namespace tessaryn::health

namespace tessaryn::json {

template <>
struct Schema<health::AccountBreachScanRequest> {
  using T = health::AccountBreachScanRequest;
  static constexpr std::string_view name = "AccountBreachScanRequest";
  static constexpr auto fields = std::make_tuple(field("recordId", &T::record_id), required("offset", &T::offset),
                                                 required("limit", &T::limit));
  static T make_default() { return T{}; }
};

}  // namespace tessaryn::json
