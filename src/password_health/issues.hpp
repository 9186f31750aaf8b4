#pragma once
// The findings of the local health scan: one HealthIssue per finding, the breach evidence that
// travels with it, and the filled password fields handed on to the whole-vault checks; the three
// builders every rule uses, the record-field lookup they share, and the JSON form of an issue.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/boxed.hpp"
#include "common/secret.hpp"
#include "json/json_out.hpp"
#include "vault/model/types.hpp"

namespace tessaryn::health {

struct ExposureFinding {
  std::string finding_type;
  std::string target_type;  // "password" or "account"
  std::string status;
  bool exact_match = false;
  std::optional<std::uint64_t> occurrence_count;
  std::string provider;
  std::string provider_version;
  std::string checked_at;
  std::string breach_name;
  std::string breach_title;
  std::string breach_domain;
  std::string breach_date;
  std::vector<std::string> data_classes;
  bool password_changed_after_breach = false;
  std::vector<std::string> signals;
  bool operator==(const ExposureFinding&) const = default;
};

struct HealthIssue {
  std::string id;  // recordId:fieldKey:issueType:issueVersion
  std::string issue_type;
  std::uint32_t issue_version = 1;
  std::string severity;  // "critical", "high", "medium", "low" or "informational"
  std::string record_id;
  std::string field_key;  // empty for a record-wide issue
  std::string record_title;
  std::string username;
  std::string site_or_category;
  std::string category_id;
  std::string project_id;
  std::string template_id;
  std::vector<std::string> reasons;
  std::string suggestion;
  bool ignored = false;
  std::string ignored_until;
  Boxed<ExposureFinding> exposure;  // boxed: present on few issues, and a scan holds many
  bool operator==(const HealthIssue&) const = default;
};

// One filled password or API-secret field, for the cross-record checks of one scan.
struct PasswordReuseCandidate {
  std::optional<std::uint64_t> breach_count;
  std::string record_id;
  std::string field_key;
  SecretString secret;  // the value as stored
  std::string username;
  std::string record_title;
  std::string site_host;
  std::string category_id;
  std::string project_id;
  std::string template_id;
};

// The value, as stored, of the first listed key the record holds with a non-blank value; the list
// order decides. It points into the record.
std::optional<std::string_view> first_filled_field_value(const vault::Record& record,
                                                         std::span<const std::string_view> keys);

// An issue about a record: ids, title and account name from the record, version 1, not ignored,
// no evidence.
HealthIssue build_record_issue(const vault::Record& record, std::string issue_type, std::string severity,
                               std::string field_key, std::string site_or_category, std::vector<std::string> reasons,
                               std::string suggestion);
HealthIssue build_record_issue_from_texts(const vault::Record& record, std::string_view issue_type,
                                          std::string_view severity, std::string_view field_key,
                                          std::string_view site_or_category, std::span<const std::string_view> reasons,
                                          std::string_view suggestion);
// An issue about a candidate field: ids, field, title, site and account name from the candidate.
HealthIssue build_candidate_issue(const PasswordReuseCandidate& candidate, std::string issue_type,
                                  std::string severity, std::vector<std::string> reasons, std::string suggestion);

// A list of texts as a JSON array.
void write_texts(json::JsonOut& out, const std::vector<std::string>& texts);
// The issue as a JSON object, its evidence as an object or null, keys in the report's order.
void write_health_issue(json::JsonOut& out, const HealthIssue& issue);

}  // namespace tessaryn::health
