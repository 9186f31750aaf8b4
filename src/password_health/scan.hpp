#pragma once
// The local health scan over a private copy of the vault: the per-record rules record by record,
// then the checks that need the whole vault (reuse by keyed fingerprints, reuse of a breached
// password, one user name on several records, look-alike site hosts), the user's ignore rules,
// the counts, the score, the top recommendations and the totals of the stored check results.
// It never writes anything back.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/random.hpp"
#include "common/result.hpp"
#include "json/json_out.hpp"
#include "password_health/issues.hpp"
#include "password_health/scan_runtime.hpp"
#include "vault/model/health_records.hpp"
#include "vault/model/types.hpp"

namespace tessaryn::health {

inline constexpr std::string_view kHealthScanFailed = "health_scan_failed";

struct PasswordHealthSummary {
  std::optional<std::uint8_t> score;  // none: nothing to score
  std::string score_label;
  std::string scoring_version;
  std::uint64_t analyzed_records = 0;
  std::uint64_t analyzed_password_fields = 0;
  bool breach_scan_complete = false;
  bool account_breach_scan_complete = false;
  std::uint64_t password_breached_fields = 0;
  std::uint64_t password_not_found_fields = 0;
  std::uint64_t password_unknown_fields = 0;
  std::uint64_t account_breached_fields = 0;
  std::uint64_t account_not_found_fields = 0;
  std::uint64_t account_unknown_fields = 0;
  std::uint64_t stealer_risk_fields = 0;
  vault::HealthCounts counts;
  std::vector<std::string> top_recommendations;
};

struct PasswordHealthReport {
  std::string scanned_at;
  std::vector<HealthIssue> issues;
  PasswordHealthSummary summary;
};

// What the scan reads from outside: the clock (read once, at the start), the random source of
// the fingerprint keys, and a hook called before each record is analysed (after the cancellation
// check), with its index, so tests can hold the scan at a chosen record.
struct HealthScanEnv {
  const Clock* clock = &system_clock();
  RandomSource* random = &system_random();
  std::function<void(std::size_t record_index)> before_record;
};

// The report, "health_scan_cancelled" when the token was cancelled before a record was analysed,
// or "health_scan_failed" when the random source gives no key.
Result<PasswordHealthReport> run_health_scan(const vault::VaultData& vault, const HealthScanToken& token,
                                             const HealthScanEnv& env = {});

// The site hosts that lie one edit (an insertion, a deletion or a replacement of one character)
// from another of them; `sites` sorted by bytes, without duplicates. Indices into `sites`.
std::vector<bool> one_edit_similar_sites(std::span<const std::string> sites);

// The score out of 100 for these issues over `records` records and `password_fields` candidates,
// and its label; none and "信息不足" when either is zero.
std::optional<std::uint8_t> health_score(std::span<const HealthIssue> issues, std::uint64_t records,
                                         std::uint64_t password_fields);
std::string_view score_label(std::optional<std::uint8_t> score);

// The report as compact JSON, keys in the order the page reads.
void write_health_report(json::JsonOut& out, const PasswordHealthReport& report);

}  // namespace tessaryn::health
