/*
 * Validates requests to ignore a health issue, removes the stored rules a request names, and marks
 * scanned issues that a rule still hides. Removal compares record, field and type, while marking
 * also compares the issue version, so a rule for another version hides nothing but can still be
 * removed. Whether a matching rule still hides its issue is decided by its end time alone.
 */
#include "password_health/ignore_rules.hpp"

#include <algorithm>

#include "common/time.hpp"
#include "common/utf8.hpp"

namespace tessaryn::health {

namespace {

constexpr std::size_t kIssueTypeMaxBytes = 80;
constexpr std::size_t kFieldKeyMaxBytes = 120;
// Counted in code points, unlike the two byte limits above, so 300 Chinese characters fit although
// they take 900 bytes in UTF-8.
constexpr std::size_t kReasonMaxChars = 300;

}  // namespace

Status check_ignore_request(std::string_view issue_type, std::string_view field_key, std::string_view reason,
                            std::string_view ignored_until) {
  const bool valid = !issue_type.empty() && issue_type.size() <= kIssueTypeMaxBytes &&
                     field_key.size() <= kFieldKeyMaxBytes && utf8_code_point_count(reason) <= kReasonMaxChars &&
                     !has_control_character(issue_type) && !has_control_character(field_key) &&
                     !has_control_character(reason);
  if (!valid) return fail(Error(kHealthIgnoreInvalid));
  if (!ignored_until.empty() && !parse_rfc3339_parts(ignored_until)) return fail(Error(kHealthIgnoreDateInvalid));
  return ok();
}

void remove_matching_ignore_rules(std::vector<vault::HealthIgnoreRule>& rules, std::string_view record_id,
                                  std::string_view field_key, std::string_view issue_type) {
  std::erase_if(rules, [&](const vault::HealthIgnoreRule& r) {
    return r.record_id == record_id && r.field_key == field_key && r.issue_type == issue_type;
  });
}

bool ignore_end_hides(std::string_view ignored_until, std::chrono::system_clock::time_point now) {
  if (ignored_until.empty()) return true;
  auto end = parse_rfc3339_parts(ignored_until);
  if (!end) return false;
  // floor rounds towards the past even before 1970, so the remainder taken below is never negative
  // and can be compared with the end's nanoseconds.
  const auto now_seconds = std::chrono::floor<std::chrono::seconds>(now);
  if (now_seconds != end->utc) return now_seconds < end->utc;
  const auto now_nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now - now_seconds).count();
  return now_nanos < static_cast<std::int64_t>(end->nanoseconds);
}

void apply_ignore_rules(std::span<HealthIssue> issues, std::span<const vault::HealthIgnoreRule> rules,
                        std::chrono::system_clock::time_point now) {
  for (HealthIssue& issue : issues) {
    auto rule = std::find_if(rules.begin(), rules.end(), [&](const vault::HealthIgnoreRule& r) {
      return r.record_id == issue.record_id && r.field_key == issue.field_key && r.issue_type == issue.issue_type &&
             r.issue_version == issue.issue_version;
    });
    if (rule == rules.end()) continue;
    // The end is copied even when it has passed, so an issue can carry an end and still not be
    // ignored.
    issue.ignored_until = rule->ignored_until;
    issue.ignored = ignore_end_hides(rule->ignored_until, now);
  }
}

}  // namespace tessaryn::health
