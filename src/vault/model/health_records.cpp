#include "vault/model/health_records.hpp"

#include <algorithm>

namespace tessaryn::vault {

void normalize_password_health_state(PasswordHealthState& state) {
  state.stale_password_days = std::clamp(state.stale_password_days, kMinStalePasswordDays, kMaxStalePasswordDays);
  if (state.scoring_version.empty()) state.scoring_version = kDefaultScoringVersion;

  AccountBreachSettings& account = state.account_breach;
  // Exact names only: another letter case or surrounding blanks are not a known provider.
  if (account.provider != kAccountBreachProviderProxy && account.provider != kAccountBreachProviderApiKey)
    account.provider = kAccountBreachProviderProxy;
  account.remind_every_days = std::clamp(account.remind_every_days, kMinRemindEveryDays, kMaxRemindEveryDays);

  // Full addresses may only be authorised while the check is on.
  if (!state.stealer_log.enabled) state.stealer_log.full_email_authorized = false;
}

std::optional<std::uint64_t> next_page_offset(std::uint64_t total, std::uint64_t offset, std::uint64_t limit,
                                              std::uint64_t page_cap) {
  const std::uint64_t start = std::min(offset, total);
  const std::uint64_t size = limit == 0 ? 1 : std::min(limit, page_cap);
  // start <= total, so the subtraction cannot wrap and the sum below cannot overflow.
  if (size < total - start) return start + size;
  return std::nullopt;
}

HealthCounts count_health_issues(std::span<const IssueTally> issues) {
  HealthCounts counts;
  for (const IssueTally& issue : issues) {
    if (issue.ignored) continue;
    ++counts[std::string(issue.severity)];
    ++counts[std::string(issue.issue_type)];
  }
  return counts;
}

void write_next_offset_field(json::JsonOut& out, std::optional<std::uint64_t> next_offset) {
  out.key("nextOffset");
  json::write_value(out, next_offset);
}

void write_counts_field(json::JsonOut& out, const HealthCounts& counts) {
  out.key("counts");
  json::write_value(out, counts);
}

}  // namespace tessaryn::vault
