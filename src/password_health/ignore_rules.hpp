#pragma once
// The user's ignore rules: what the ignore command accepts, the one-rule-per-issue upkeep of the
// stored list, and how the scan judges an issue against the list.
#include <chrono>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "password_health/issues.hpp"
#include "vault/model/health_records.hpp"

namespace tessaryn::health {

inline constexpr std::string_view kHealthIgnoreInvalid = "health_ignore_invalid";
inline constexpr std::string_view kHealthIgnoreDateInvalid = "health_ignore_date_invalid";
inline constexpr std::uint32_t kIgnoreRuleVersion = 1;

// "health_ignore_invalid": an issue type of 1..80 bytes, a field key of at most 120 bytes, a
// reason of at most 300 characters, no control character (U+0000..U+001F, U+007F..U+009F) in
// any of them; then "health_ignore_date_invalid": an end that is neither empty nor RFC 3339.
Status check_ignore_request(std::string_view issue_type, std::string_view field_key, std::string_view reason,
                            std::string_view ignored_until);

// Removes every rule of this record, field and issue type (any version), keeping the others'
// order.
void remove_matching_ignore_rules(std::vector<vault::HealthIgnoreRule>& rules, std::string_view record_id,
                                  std::string_view field_key, std::string_view issue_type);

// Whether a rule with this end still hides its issue at `now`: an empty end always does, an
// RFC 3339 end while `now` lies strictly before it, an unparsable end never. Compared in
// seconds and then nanoseconds, so ends beyond the nanosecond clock's range (after 2262) work.
bool ignore_end_hides(std::string_view ignored_until, std::chrono::system_clock::time_point now);

// The rules' verdict on each issue: `ignored` and `ignoredUntil` from the first rule of the list
// that names the issue (record, field, type and version), judged at `now`.
void apply_ignore_rules(std::span<HealthIssue> issues, std::span<const vault::HealthIgnoreRule> rules,
                        std::chrono::system_clock::time_point now);

}  // namespace tessaryn::health
