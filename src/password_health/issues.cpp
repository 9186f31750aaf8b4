/*
 * Builds health issues from records or candidate fields and writes them as JSON. Both public
 * builders go through make_issue, which sets the id and the texts every issue has, and then add
 * the facts of their own source. Evidence is not set here: a caller attaches it to the finished
 * issue, and the writer puts null where there is none. The writers emit their keys in a fixed
 * order and leave none out.
 */
#include "password_health/issues.hpp"

#include "common/utf8.hpp"
#include "vault/model/field_classification.hpp"

namespace tessaryn::health {

namespace {

// An empty field key still leaves its separator, so a record-wide issue reads
// "rec::missing_category:1". The id holds nothing about the evidence, so two issues of one type on
// the same field share it.
std::string issue_id(std::string_view record_id, std::string_view field_key, std::string_view issue_type,
                     std::uint32_t version) {
  std::string id;
  id.append(record_id).append(":").append(field_key).append(":").append(issue_type).append(":");
  id.append(std::to_string(version));
  return id;
}

HealthIssue make_issue(std::string record_id, std::string field_key, std::string issue_type, std::string severity,
                       std::vector<std::string> reasons, std::string suggestion) {
  HealthIssue issue;
  // The id must be built before the moves below, which leave the strings it is made from in an
  // unspecified state. The version is the default of HealthIssue, 1.
  issue.id = issue_id(record_id, field_key, issue_type, issue.issue_version);
  issue.issue_type = std::move(issue_type);
  issue.severity = std::move(severity);
  issue.record_id = std::move(record_id);
  issue.field_key = std::move(field_key);
  issue.reasons = std::move(reasons);
  issue.suggestion = std::move(suggestion);
  return issue;
}

void write_exposure(json::JsonOut& out, const ExposureFinding& e) {
  out.begin_object();
  // The comma operator guarantees that the key is written before its value, which the pairs below
  // rely on as well.
  out.plain_key("findingType"), out.string(e.finding_type);
  out.plain_key("targetType"), out.string(e.target_type);
  out.plain_key("status"), out.string(e.status);
  out.plain_key("exactMatch"), out.boolean(e.exact_match);
  out.plain_key("occurrenceCount");
  // An unknown count is written as null, which keeps it apart from a known count of zero.
  if (e.occurrence_count)
    out.u64(*e.occurrence_count);
  else
    out.null();
  out.plain_key("provider"), out.string(e.provider);
  out.plain_key("providerVersion"), out.string(e.provider_version);
  out.plain_key("checkedAt"), out.string(e.checked_at);
  out.plain_key("breachName"), out.string(e.breach_name);
  out.plain_key("breachTitle"), out.string(e.breach_title);
  out.plain_key("breachDomain"), out.string(e.breach_domain);
  out.plain_key("breachDate"), out.string(e.breach_date);
  out.plain_key("dataClasses"), write_texts(out, e.data_classes);
  out.plain_key("passwordChangedAfterBreach"), out.boolean(e.password_changed_after_breach);
  out.plain_key("signals"), write_texts(out, e.signals);
  out.end_object();
}

}  // namespace

std::optional<std::string_view> first_filled_field_value(const vault::Record& record,
                                                         std::span<const std::string_view> keys) {
  // The trim only decides whether a value counts as filled; the value is returned with its outer
  // spaces. The result is a view into the record's map, so it must not outlive the record or a
  // change to that entry.
  for (std::string_view key : keys)
    if (auto it = record.fields.find(std::string(key));
        it != record.fields.end() && !trim_white_space(it->second).empty())
      return std::string_view(it->second);
  return std::nullopt;
}

HealthIssue build_record_issue(const vault::Record& record, std::string issue_type, std::string severity,
                               std::string field_key, std::string site_or_category, std::vector<std::string> reasons,
                               std::string suggestion) {
  // record.id is copied, because the record is const and still read below, while the texts passed
  // by value are moved on.
  HealthIssue issue = make_issue(record.id, std::move(field_key), std::move(issue_type), std::move(severity),
                                 std::move(reasons), std::move(suggestion));
  issue.record_title = record.title;
  // The first filled account key in list order supplies the name; a record without one gets an
  // empty username rather than no issue.
  issue.username = std::string(first_filled_field_value(record, vault::kAccountFieldKeys).value_or(""));
  issue.site_or_category = std::move(site_or_category);
  issue.category_id = record.category_id;
  issue.project_id = record.project_id;
  issue.template_id = record.template_id;
  return issue;
}

HealthIssue build_record_issue_from_texts(const vault::Record& record, std::string_view issue_type,
                                          std::string_view severity, std::string_view field_key,
                                          std::string_view site_or_category, std::span<const std::string_view> reasons,
                                          std::string_view suggestion) {
  // The range constructor builds each string explicitly from its view, which is needed because a
  // string_view does not convert to std::string implicitly.
  return build_record_issue(record, std::string(issue_type), std::string(severity), std::string(field_key),
                            std::string(site_or_category), std::vector<std::string>(reasons.begin(), reasons.end()),
                            std::string(suggestion));
}

// The candidate's secret and breach count are deliberately not carried over: an issue is written
// out as JSON, so the password must not get into it.
HealthIssue build_candidate_issue(const PasswordReuseCandidate& candidate, std::string issue_type,
                                  std::string severity, std::vector<std::string> reasons, std::string suggestion) {
  HealthIssue issue = make_issue(candidate.record_id, candidate.field_key, std::move(issue_type), std::move(severity),
                                 std::move(reasons), std::move(suggestion));
  issue.record_title = candidate.record_title;
  issue.username = candidate.username;
  // A candidate has no category name, so the site host fills this field, even when it is empty.
  issue.site_or_category = candidate.site_host;
  issue.category_id = candidate.category_id;
  issue.project_id = candidate.project_id;
  issue.template_id = candidate.template_id;
  return issue;
}

// An empty list gives an empty array, not null.
void write_texts(json::JsonOut& out, const std::vector<std::string>& texts) {
  out.begin_array();
  for (const std::string& t : texts) out.string(t);
  out.end_array();
}

void write_health_issue(json::JsonOut& out, const HealthIssue& issue) {
  out.begin_object();
  out.plain_key("id"), out.string(issue.id);
  out.plain_key("issueType"), out.string(issue.issue_type);
  out.plain_key("issueVersion"), out.u64(issue.issue_version);
  out.plain_key("severity"), out.string(issue.severity);
  out.plain_key("recordId"), out.string(issue.record_id);
  out.plain_key("fieldKey"), out.string(issue.field_key);
  out.plain_key("recordTitle"), out.string(issue.record_title);
  out.plain_key("username"), out.string(issue.username);
  out.plain_key("siteOrCategory"), out.string(issue.site_or_category);
  out.plain_key("categoryId"), out.string(issue.category_id);
  out.plain_key("projectId"), out.string(issue.project_id);
  out.plain_key("templateId"), out.string(issue.template_id);
  out.plain_key("reasons"), write_texts(out, issue.reasons);
  out.plain_key("suggestion"), out.string(issue.suggestion);
  out.plain_key("ignored"), out.boolean(issue.ignored);
  out.plain_key("ignoredUntil"), out.string(issue.ignored_until);
  // The key is written before the branch, so both outcomes must write exactly one value or the
  // object would be malformed.
  out.plain_key("exposure");
  if (issue.exposure)
    write_exposure(out, *issue.exposure);
  else
    out.null();
  out.end_object();
}

}  // namespace tessaryn::health
