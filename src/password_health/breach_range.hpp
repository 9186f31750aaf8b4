#pragma once
// The password range check: which password and API-secret fields of the vault hold a value the
// range service knows from breaches. Only the first five hex digits of a value's SHA-1 leave the
// machine; the service answers every suffix it knows under them and the match is made here. One
// call checks one page of fields; the command around it stores the entries and commits.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "common/device.hpp"
#include "common/result.hpp"
#include "common/runtime.hpp"
#include "common/secret.hpp"
#include "common/time.hpp"
#include "json/schema.hpp"
#include "vault/model/health_records.hpp"
#include "vault/model/types.hpp"

namespace tessaryn::health {

inline constexpr std::string_view kPasswordRangeProviderId = "pwned-passwords-range-v1";
inline constexpr std::string_view kPasswordRangeProvider = "pwned_passwords";
inline constexpr std::string_view kBreachProviderUnavailable = "breach_provider_unavailable";
inline constexpr std::string_view kBreachScanCancelled = "breach_scan_cancelled";
inline constexpr std::string_view kBreachScanFailed = "breach_scan_failed";
inline constexpr std::string_view kBreachScanStale = "breach_scan_stale";
inline constexpr std::string_view kPasswordHealthProgressEvent = "tessaryn://password-health-progress";
inline constexpr std::string_view kRangeUserAgent = "Tessaryn/1 password-health";

inline constexpr std::size_t kMaxRangeBodyBytes = std::size_t{8} << 20;
inline constexpr std::size_t kRangeBodyCheckedLines = 10'000;
inline constexpr std::uint32_t kMaxRetryAfterSeconds = 30;
inline constexpr std::chrono::milliseconds kSleepSlice{50};
inline constexpr std::chrono::milliseconds kPauseBetweenGroups{150};

struct BreachScanRequest {
  std::string record_id;
  std::uint64_t offset = 0;
  std::uint64_t limit = 0;
  std::string scope = "all";
  std::uint32_t stale_days = 30;
};

enum class RangeFetchError : std::uint8_t { Cancelled, RateLimited, Unavailable, InvalidResponse };

struct RangeFailure {
  RangeFetchError kind = RangeFetchError::Unavailable;
  std::uint32_t wait_seconds = 0;  // RateLimited: how long the service asked us to wait
  bool operator==(const RangeFailure&) const = default;
};

template <typename T>
using RangeResult = tl::expected<T, RangeFailure>;

// The entry's error text of a failure.
std::string_view range_error_text(RangeFetchError kind);

// How the range service is reached; the HTTP one is the program's, tests put their own in.
class BreachRangeProvider {
 public:
  virtual ~BreachRangeProvider() = default;
  virtual std::string_view password_range_provider_id() const { return kPasswordRangeProviderId; }
  virtual RangeResult<std::string> fetch_password_range(std::string_view prefix, const CancelToken& cancel) = 0;
};

// The HTTPS client of the range service at services::range_service_url (with the CA bundle of
// `env`); "breach_provider_unavailable" when the address is not https or no client can be built.
Result<std::unique_ptr<BreachRangeProvider>> breach_http_client(const EnvLookup& env = process_environment);

// The address the HTTP client asks for a prefix's range: {base}/range/{prefix}.
std::string password_range_url(std::string_view base, std::string_view prefix);

// The Retry-After seconds of a 429: a plain unsigned decimal, 0 taken as 1, capped at 30;
// anything else (missing, an HTTP date, blanks, units) gives 1.
std::uint32_t retry_after_seconds(std::optional<std::string_view> header);

// Sleeps one slice of at most 50 ms; it may end early when `cancel` is cancelled.
using Sleeper = std::function<void(std::chrono::milliseconds slice, const CancelToken& cancel)>;
const Sleeper& token_sleeper();  // waits on the token, so a cancel ends the slice at once

// Waits `duration` in slices, reading the token before each: "breach_scan_cancelled" once cancelled.
Status sleep_unless_cancelled(std::chrono::milliseconds duration, const CancelToken& cancel, const Sleeper& sleep);

// At most three requests: after a 429 its wait, after an unavailable service 0.5 s then 1 s.
RangeResult<std::string> fetch_range_with_retry(BreachRangeProvider& provider, std::string_view prefix,
                                                const CancelToken& cancel, const Sleeper& sleep);

bool validate_range_body(std::string_view body);
// The count on the first line whose suffix equals `suffix` (any case), 0 when none does; a bad
// line met before the match is InvalidResponse.
RangeResult<std::uint64_t> find_range_suffix_count(std::string_view body, std::string_view suffix);

struct RangeSplit {
  SecretString prefix;  // 5 upper-case hex digits
  SecretString suffix;  // the other 35
};
// The 40 upper-case hex digits of SHA-1 over the text's bytes; the digest is wiped.
SecretString sha1_upper_hex(std::string_view text);
RangeSplit sha1_range_split(std::string_view secret);

struct PasswordBreachCandidate {
  std::string record_id;
  std::string field_key;
  SecretString secret;
  std::string password_updated_at;
  std::string last_checked_at;
};

// One candidate per filled Password or ApiSecret field of records whose template exists, sorted
// by record id then field key (bytes), stable.
std::vector<PasswordBreachCandidate> collect_password_breach_candidates(const vault::VaultData& vault);

// The candidates the request's scope keeps, in order; "expired" measures whole days up to `now`.
std::vector<const PasswordBreachCandidate*> breach_scan_candidates(
    const std::vector<PasswordBreachCandidate>& candidates, const BreachScanRequest& request,
    std::chrono::system_clock::time_point now);

// What both breach checks answer for a page.
struct BreachPageSummary {
  std::string checked_at;
  std::uint64_t total_fields = 0;
  std::uint64_t processed_fields = 0;
  std::optional<std::uint64_t> next_offset;
  std::uint64_t breached_fields = 0;
  std::uint64_t failed_fields = 0;
};

struct BreachScanPage : BreachPageSummary {
  std::vector<vault::BreachCheckCache> entries;  // in page order
};

// What the page worker reads from outside. `provider` builds the range client once per page.
struct BreachScanEnv {
  const Clock* clock = &system_clock();
  std::function<Result<std::unique_ptr<BreachRangeProvider>>()> provider = [] { return breach_http_client(); };
  Sleeper sleep = token_sleeper();
  // Called with (completed, total) after every field of the page.
  std::function<void(std::uint64_t, std::uint64_t)> progress;
};

// One page of the check over a private copy of the vault. Once the token is cancelled the page
// answers "breach_scan_cancelled", whichever group it reached, so a cancelled page never stores
// entries that would count as checked.
Result<BreachScanPage> password_breach_worker(const vault::VaultData& vault, const BreachScanRequest& request,
                                              const CancelToken& cancel, const BreachScanEnv& env);

// Replaces each entry's earlier entries for the same field and appends it; sets the last scan
// time when no page follows.
void merge_breach_page(vault::PasswordHealthState& state, BreachScanPage& page);

// The answer's six keys in order.
void write_breach_scan_page(json::JsonOut& out, const BreachPageSummary& page);
// The progress event's payload.
std::string password_health_progress_payload(std::string_view kind, std::uint64_t completed, std::uint64_t total);

}  // namespace tessaryn::health

namespace tessaryn::json {

template <>
struct Schema<health::BreachScanRequest> {
  using T = health::BreachScanRequest;
  static constexpr std::string_view name = "BreachScanRequest";
  static constexpr auto fields =
      std::make_tuple(field("recordId", &T::record_id), required("offset", &T::offset),
                      required("limit", &T::limit), field("scope", &T::scope), field("staleDays", &T::stale_days));
  static T make_default() { return T{}; }
};

}  // namespace tessaryn::json
