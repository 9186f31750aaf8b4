/*
 * Runs the health scan over a whole vault and writes its report as JSON. run_health_scan first
 * analyses the records one by one, collecting issues and password candidates, then compares the
 * candidates with each other for reused secrets, shared usernames and lookalike hosts. Ignore
 * rules are applied once all issues exist and before they are tallied and recommendations are
 * picked, since both read the ignored flag. Secrets are compared only through keyed fingerprints
 * that last for one pass. One time, taken at the start, serves the whole scan.
 */
#include "password_health/scan.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "common/crypto.hpp"
#include "common/secret.hpp"
#include "common/time.hpp"
#include "common/unicode.hpp"
#include "common/utf8.hpp"
#include "password_health/ignore_rules.hpp"
#include "password_health/record_rules.hpp"

namespace tessaryn::health {

namespace {

using Candidates = std::vector<PasswordReuseCandidate>;

// Groups of equal keys in the order of their first member, each group's members in list order,
// so a report is the same for the same vault.
class Grouping {
 public:
  template <typename Key, typename Hash>
  static std::vector<std::vector<std::size_t>> of(std::span<const Key> keys, Hash hash) {
    std::unordered_map<Key, std::size_t, Hash> index(keys.size(), hash);
    std::vector<std::vector<std::size_t>> groups;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      // The number offered is the position the next group would get, so it stays right only
      // because a group is added whenever the key is new. Keys a, b, a give the groups {0, 2} and
      // {1}.
      auto [it, fresh] = index.try_emplace(keys[i], groups.size());
      if (fresh) groups.emplace_back();
      groups[it->second].push_back(i);
    }
    return groups;
  }
};

// A fingerprint is 32 bytes from a keyed hash: any eight of them are already a good hash.
struct FingerprintHash {
  std::size_t operator()(std::string_view print) const noexcept {
    std::size_t h = 0;
    // Copies at most the size of h and never reads past a shorter key. Only the bucket depends on
    // these bytes; equality still compares the whole fingerprint.
    std::memcpy(&h, print.data(), std::min(sizeof h, print.size()));
    return h;
  }
};

// Groups of two or more of `members` (indices into the candidates) whose secrets are equal byte
// for byte, as members' positions in `members`. The secrets are compared through fingerprints
// under a key drawn for this pass alone; key and fingerprints are wiped before it returns.
Result<std::vector<std::vector<std::size_t>>> equal_secret_groups(const Candidates& candidates,
                                                                  std::span<const std::size_t> members,
                                                                  RandomSource& random) {
  SecretBytes key(kBlake3KeyBytes);
  // Without a random key the fingerprints would be predictable, so the whole pass fails instead of
  // going on.
  if (!random.fill(key.span())) return fail(Error(kHealthScanFailed));
  // Allocated at its full size at once, because the views in keys point into it and would dangle
  // if it moved.
  SecretBytes prints(members.size() * kBlake3DefaultOutput);
  std::vector<std::string_view> keys;
  keys.reserve(members.size());
  for (std::size_t k = 0; k < members.size(); ++k) {
    auto print = blake3_keyed_hash(key.span(), candidates[members[k]].secret.bytes());
    if (!print) return fail(Error(kHealthScanFailed));
    std::uint8_t* slot = prints.data() + k * kBlake3DefaultOutput;
    std::memcpy(slot, print->data(), kBlake3DefaultOutput);
    // The fingerprint now lives in prints; this wipes the temporary copy, which the wiping of
    // prints does not reach.
    secure_wipe(print->data(), print->size());
    keys.emplace_back(reinterpret_cast<const char*>(slot), kBlake3DefaultOutput);
  }
  auto groups = Grouping::of<std::string_view>(keys, FingerprintHash{});
  // A secret that occurs once is not reused. What remains is positions only, so the result holds
  // no view into the wiped buffer.
  std::erase_if(groups, [](const auto& g) { return g.size() < 2; });
  return groups;
}

// The pattern must contain "{}": otherwise find gives npos and replace throws.
std::vector<std::string> one_reason(std::string_view pattern, std::size_t count) {
  std::string text(pattern);
  text.replace(text.find("{}"), 2, std::to_string(count));
  return {std::move(text)};
}

Status add_reused_passwords(const Candidates& candidates, RandomSource& random, std::vector<HealthIssue>& issues) {
  std::vector<std::size_t> all(candidates.size());
  // Every candidate takes part, so position and index are the same here; the breached pass uses a
  // real selection.
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
  auto groups = equal_secret_groups(candidates, all, random);
  if (!groups) return fail(groups.error());
  // Every member gets its own issue with the size of the whole group: three equal secrets give
  // three issues that each say 3. Two fields of one record count as two members.
  for (const auto& group : *groups)
    for (std::size_t k : group)
      issues.push_back(build_candidate_issue(candidates[all[k]], "reused_password", "high",
                                             one_reason("同一密码用于 {} 个账号或字段", group.size()),
                                             "为每个账号生成不同密码"));
  return ok();
}

ExposureFinding breached_reuse_exposure(std::optional<std::uint64_t> breach_count) {
  ExposureFinding e;
  e.finding_type = "reused_breached_password";
  e.target_type = "password";
  e.status = "breached";
  e.exact_match = true;
  // This is the candidate's stored breach count, not the number of places in the vault that share
  // the password.
  e.occurrence_count = breach_count;
  e.provider = "pwned_passwords";
  e.signals = {"password_value_breached", "reused_breached_password"};
  return e;
}

Status add_reused_breached_passwords(const Candidates& candidates, RandomSource& random,
                                     std::vector<HealthIssue>& issues) {
  std::vector<std::size_t> breached;
  // Tests whether a count is present, not how large it is. Grouping only these candidates means
  // that a reused password without a breach count never reaches the critical issue.
  for (std::size_t i = 0; i < candidates.size(); ++i)
    if (candidates[i].breach_count) breached.push_back(i);
  auto groups = equal_secret_groups(candidates, breached, random);
  if (!groups) return fail(groups.error());
  for (const auto& group : *groups)
    for (std::size_t k : group) {
      // k is a position in breached, so it has to be mapped back to a candidate. These candidates
      // are also in the reused_password groups, so they get both issues.
      const PasswordReuseCandidate& c = candidates[breached[k]];
      HealthIssue issue = build_candidate_issue(c, "reused_breached_password", "critical",
                                                one_reason("已确认泄露的同一密码正在 {} 条记录中重复使用", group.size()),
                                                "立即为每个账号生成不同密码，并检查账号登录活动");
      issue.exposure = breached_reuse_exposure(c.breach_count);
      issues.push_back(std::move(issue));
    }
  return ok();
}

// Each record's first candidate for a key: one entry per distinct (key, record).
struct KeyRecordHash {
  std::size_t operator()(const std::pair<std::string_view, std::string_view>& p) const noexcept {
    const std::hash<std::string_view> h;
    return h(p.first) * 31 + h(p.second);
  }
};

// Counts records, not fields: a record with two password fields and the username "Bob" enters
// once, and together with another record's " bob" it forms a group of two.
void add_duplicate_usernames(const Candidates& candidates, std::vector<HealthIssue>& issues) {
  std::vector<std::string> names;  // the lowered names, kept alive for the views below
  std::vector<std::size_t> firsts;  // each (name, record)'s first candidate
  {
    // Sized once and never grown, because seen holds views into these strings.
    std::vector<std::string> lowered(candidates.size());
    std::unordered_set<std::pair<std::string_view, std::string_view>, KeyRecordHash> seen;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      const std::string_view trimmed = trim_white_space(candidates[i].username);
      if (trimmed.empty()) continue;
      lowered[i] = lower_text(trimmed);
      if (seen.emplace(lowered[i], candidates[i].record_id).second) firsts.push_back(i);
    }
    // From here on seen must not be searched any more, as its views refer to strings that are
    // being moved out. names and firsts stay in step, so a position in a group fits both.
    for (std::size_t i : firsts) names.push_back(std::move(lowered[i]));
  }
  const auto groups = Grouping::of<std::string>(names, std::hash<std::string>{});
  for (const auto& group : groups) {
    if (group.size() < 2) continue;
    for (std::size_t k : group)
      issues.push_back(build_candidate_issue(candidates[firsts[k]], "duplicate_username", "informational",
                                             one_reason("同一用户名出现在 {} 条记录中", group.size()),
                                             "确认这些账号是否属于同一身份"));
  }
}

// Reduces the candidates to one per record and host, finds the hosts that have a lookalike, then
// reports every record that uses one of them.
void add_similar_domains(const Candidates& candidates, std::vector<HealthIssue>& issues) {
  std::vector<std::size_t> pairs;  // each distinct (record, host)'s first candidate
  std::unordered_set<std::pair<std::string_view, std::string_view>, KeyRecordHash> seen;
  for (std::size_t i = 0; i < candidates.size(); ++i)
    if (!candidates[i].site_host.empty() && seen.emplace(candidates[i].site_host, candidates[i].record_id).second)
      pairs.push_back(i);
  if (pairs.size() < 2) return;
  std::vector<std::string> sites;
  sites.reserve(pairs.size());
  for (std::size_t i : pairs) sites.push_back(candidates[i].site_host);
  // Sorting serves the binary search below. Removing duplicates is needed for correctness: two
  // records at the same host would otherwise count as each other's lookalike.
  std::sort(sites.begin(), sites.end());
  sites.erase(std::unique(sites.begin(), sites.end()), sites.end());
  const std::vector<bool> similar = one_edit_similar_sites(sites);
  for (std::size_t i : pairs) {
    // Always lands on the host itself, since sites was built from these same candidates.
    const auto at = std::lower_bound(sites.begin(), sites.end(), candidates[i].site_host);
    if (!similar[static_cast<std::size_t>(at - sites.begin())]) continue;
    issues.push_back(build_candidate_issue(candidates[i], "similar_domain", "high",
                                           {"保险箱中存在拼写高度相似的不同域名"}, "逐字确认域名，排除仿冒网站"));
  }
}

// A lower rank is more serious. A severity that is not listed, such as "informational", gets 4 and
// sorts last.
int severity_rank(std::string_view severity) {
  static constexpr std::string_view kOrder[] = {"critical", "high", "medium", "low"};
  const auto* it = std::find(std::begin(kOrder), std::end(kOrder), severity);
  return static_cast<int>(it - std::begin(kOrder));
}

// Points for the score; "informational" and unlisted severities cost nothing.
int severity_weight(std::string_view severity) {
  if (severity == "critical") return 50;
  if (severity == "high") return 30;
  if (severity == "medium") return 15;
  if (severity == "low") return 6;
  return 0;
}

std::vector<std::string> top_recommendations(const std::vector<HealthIssue>& issues) {
  std::vector<const HealthIssue*> active;
  for (const HealthIssue& issue : issues)
    if (!issue.ignored) active.push_back(&issue);
  // The sort has to be stable so that issues of equal severity keep their report order and the
  // same vault gives the same advice.
  std::stable_sort(active.begin(), active.end(), [](const HealthIssue* a, const HealthIssue* b) {
    return severity_rank(a->severity) < severity_rank(b->severity);
  });
  std::vector<std::string> out;
  std::unordered_set<std::string_view> types;
  for (const HealthIssue* issue : active) {
    if (out.size() == 3) break;
    // One suggestion per issue type, so ten reused passwords take up one of the three places.
    if (types.insert(issue->issue_type).second) out.push_back(issue->suggestion);
  }
  return out;
}

void count_stored_results(const vault::PasswordHealthState& health, PasswordHealthSummary& s) {
  // The three counts are separate tests, as the stored entries may be inconsistent.
  for (const vault::BreachCheckCache& r : health.breach_results) {
    // A status outside the three known ones leaves the decision to the breached flag, if it is
    // set. An unset flag equals neither true nor false.
    const bool other = r.status != "breached" && r.status != "not_found" && r.status != "unknown";
    // A stored "not_found" whose flag says true is counted both here and on the next line.
    if (r.status == "breached" || r.breached == true) ++s.password_breached_fields;
    if (r.status == "not_found" || (other && r.breached == false)) ++s.password_not_found_fields;
    if (r.status == "unknown" || (other && !r.error.empty() && !r.breached)) ++s.password_unknown_fields;
  }
  // Here the status alone decides, so each entry is counted at most once, and an unlisted status
  // not at all.
  for (const vault::AccountBreachCheckCache& r : health.account_breach_results) {
    if (r.status == "breached") ++s.account_breached_fields;
    else if (r.status == "not_found") ++s.account_not_found_fields;
    else if (r.status == "unknown") ++s.account_unknown_fields;
  }
  for (const vault::StealerLogResult& r : health.stealer_log_results)
    if (!r.risk.empty() && r.risk != "unknown" && r.risk != "not_found") ++s.stealer_risk_fields;
  // Complete means only that a time of the last scan is stored.
  s.breach_scan_complete = !health.last_breach_scan_at.empty();
  s.account_breach_scan_complete = !health.last_account_breach_scan_at.empty();
}

}  // namespace

namespace {

using CharSpans = std::vector<std::pair<std::size_t, std::size_t>>;  // byte offset and length

void split_characters(std::string_view site, CharSpans& chars) {
  chars.clear();
  for (std::size_t at = 0; at < site.size();) {
    // At least one byte is always consumed, so the loop ends even if decoding reports a length of
    // zero.
    const std::size_t length = std::max<std::size_t>(decode_utf8(site, at).length, 1);
    chars.emplace_back(at, length);
    at += length;
  }
}

// Builds the result in the caller's string so that its storage is reused in the inner loops. "abc"
// without the span (1, 1) is "ac".
void assign_without(std::string& out, std::string_view site, std::pair<std::size_t, std::size_t> character) {
  out.assign(site.substr(0, character.first)).append(site.substr(character.first + character.second));
}

}  // namespace

// Tells for each site whether another is one character away; the sites must be distinct.
// "bank.example" and "bonk.example" both leave "bnk.example" at position 1 and so meet in the
// table. "baank.example" shortened by one "a" is "bank.example" itself and is found in the index.
// Swapped neighbours such as "ab" and "ba" do not match, as that takes two replacements.
std::vector<bool> one_edit_similar_sites(std::span<const std::string> sites) {
  std::vector<bool> similar(sites.size(), false);
  std::unordered_map<std::string_view, std::size_t> index(sites.size());
  std::size_t total_bytes = 0;
  for (std::size_t i = 0; i < sites.size(); ++i) {
    index.emplace(sites[i], i);
    total_bytes += sites[i].size();
  }
  // A site shortened by one character, under (its length in characters, the position, what is
  // left): two sites meet under one key exactly when one replacement turns one into the other,
  // and a shortened site that is itself a site is one insertion away. The table keeps a hash and
  // the first site per key, not the text, and re-derives that site's text when the hashes agree:
  // one flat array, where a map of strings would allocate for each of the many keys.
  struct Slot {
    std::uint64_t hash = 0;
    std::uint32_t site = 0xFFFFFFFFu;  // none
    std::uint32_t position = 0;
  };
  // A power of two, so that the mask can replace a division. Each character takes at least one
  // byte and fills at most one slot, so the table is never more than half full and every probe
  // reaches an empty slot. A total of 20 bytes gives a capacity of 64.
  std::size_t capacity = 16;
  while (capacity < 2 * total_bytes) capacity <<= 1;
  const std::size_t mask = capacity - 1;
  std::vector<Slot> table(capacity);
  CharSpans chars, other_chars;
  std::string rest, other_rest;
  for (std::size_t s = 0; s < sites.size(); ++s) {
    const std::string_view site = sites[s];
    split_characters(site, chars);
    for (std::size_t i = 0; i < chars.size(); ++i) {
      assign_without(rest, site, chars[i]);
      // The shortened text can never find its own site, being shorter, so both marks belong to
      // different sites.
      if (auto found = index.find(rest); found != index.end()) {
        similar[s] = true;
        similar[found->second] = true;
      }
      // The length and the position are mixed in because they are part of the key; the same
      // remainder at another position is a different entry.
      const std::uint64_t hash = std::hash<std::string_view>{}(rest) ^
                                 (((std::uint64_t{chars.size()} << 32) | i) * 0x9E3779B97F4A7C15ull);
      for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
        Slot& slot = table[at];
        // An empty slot ends the probe: no earlier site has this key, so this one becomes its
        // first.
        if (slot.site == 0xFFFFFFFFu) {
          slot = {hash, static_cast<std::uint32_t>(s), static_cast<std::uint32_t>(i)};
          break;
        }
        // Cheap tests first; the text is rebuilt only when both agree. Since different texts can
        // share a hash, the comparisons below are what decide.
        if (slot.hash != hash || slot.position != i) continue;
        split_characters(sites[slot.site], other_chars);
        // Has to come before the next step: equal lengths guarantee that position i exists in the
        // other site.
        if (other_chars.size() != chars.size()) continue;
        assign_without(other_rest, sites[slot.site], other_chars[i]);
        if (other_rest != rest) continue;
        // Only the first site of a key is stored. A third site marks itself and the first again,
        // and the second was marked when it met the first.
        if (slot.site != s) {
          similar[s] = true;
          similar[slot.site] = true;
        }
        break;
      }
    }
  }
  return similar;
}

std::optional<std::uint8_t> health_score(std::span<const HealthIssue> issues, std::uint64_t records,
                                         std::uint64_t password_fields) {
  // With no records or no password fields there is nothing to judge, and the check also keeps the
  // division below from dividing by zero.
  if (records == 0 || password_fields == 0) return std::nullopt;
  std::unordered_map<std::string_view, int> penalty;
  for (const HealthIssue& issue : issues) penalty[issue.record_id] += severity_weight(issue.severity);
  double sum = 0;
  // The cap keeps one very bad record from dragging down the whole vault. The sums are whole
  // numbers, so the map's order does not affect the result.
  for (const auto& [record, p] : penalty) sum += std::min(p, 60);
  // The factor turns the cap of 60 into 100 points, so a vault whose records are all at the cap
  // scores 0. With four records, one at 80 points (capped to 60) and one at 15, the average is
  // 18.75, which takes off 31.25 and leaves 68.75, rounded to 69.
  const double raw = 100.0 + (sum / static_cast<double>(records)) * (-1.6666666666666667);
  return static_cast<std::uint8_t>(std::round(std::clamp(raw, 0.0, 100.0)));
}

// Each bound belongs to the better label: 90 is already "优秀" and 70 already "良好".
std::string_view score_label(std::optional<std::uint8_t> score) {
  if (!score) return "信息不足";
  if (*score >= 90) return "优秀";
  if (*score >= 70) return "良好";
  if (*score >= 40) return "需要改进";
  return "高风险";
}

Result<PasswordHealthReport> run_health_scan(const vault::VaultData& vault, const HealthScanToken& token,
                                             const HealthScanEnv& env) {
  const auto now = env.clock->now();
  Candidates candidates;
  PasswordHealthReport report;
  std::vector<HealthIssue>& issues = report.issues;
  candidates.reserve(vault.records.size());
  for (std::size_t i = 0; i < vault.records.size(); ++i) {
    // Cancelling is noticed only between records, and it discards everything found so far. Once
    // the loop is done, the remaining passes run to the end.
    if (token.cancelled()) return fail(Error(kHealthScanCancelled));
    if (env.before_record) env.before_record(i);
    analyze_record_health(vault, vault.records[i], now, candidates, issues);
  }
  // If this pass or the next one fails, the scan returns the error and no partial report.
  if (auto st = add_reused_passwords(candidates, *env.random, issues); !st) return fail(st.error());
  if (auto st = add_reused_breached_passwords(candidates, *env.random, issues); !st) return fail(st.error());
  add_duplicate_usernames(candidates, issues);
  add_similar_domains(candidates, issues);
  // Comes after the passes over all candidates, so that their issues can be ignored as well.
  apply_ignore_rules(issues, vault.password_health.ignored_issues, now);

  PasswordHealthSummary& s = report.summary;
  std::vector<vault::IssueTally> tallies;
  tallies.reserve(issues.size());
  for (const HealthIssue& issue : issues) tallies.push_back({issue.severity, issue.issue_type, issue.ignored});
  s.counts = vault::count_health_issues(tallies);
  // Counts every record, including one whose template is missing and which was therefore not
  // examined further.
  s.analyzed_records = vault.records.size();
  s.analyzed_password_fields = candidates.size();
  s.score = health_score(issues, s.analyzed_records, s.analyzed_password_fields);
  s.score_label = std::string(score_label(s.score));
  s.scoring_version = std::string(vault::kDefaultScoringVersion);
  s.top_recommendations = top_recommendations(issues);
  count_stored_results(vault.password_health, s);
  report.scanned_at = format_rfc3339_z(now);
  return report;
}

void write_health_report(json::JsonOut& out, const PasswordHealthReport& report) {
  const PasswordHealthSummary& s = report.summary;
  out.begin_object();
  // The comma operator keeps a key and its value in one statement; the value must directly follow
  // its key.
  out.plain_key("scannedAt"), out.string(report.scanned_at);
  out.plain_key("issues");
  out.begin_array();
  for (const HealthIssue& issue : report.issues) write_health_issue(out, issue);
  out.end_array();
  out.plain_key("summary");
  out.begin_object();
  out.plain_key("score");
  // A missing score is written as null, so the key is always there.
  if (s.score) out.u64(*s.score);
  else out.null();
  out.plain_key("scoreLabel"), out.string(s.score_label);
  out.plain_key("scoringVersion"), out.string(s.scoring_version);
  out.plain_key("analyzedRecords"), out.u64(s.analyzed_records);
  out.plain_key("analyzedPasswordFields"), out.u64(s.analyzed_password_fields);
  out.plain_key("breachScanComplete"), out.boolean(s.breach_scan_complete);
  out.plain_key("accountBreachScanComplete"), out.boolean(s.account_breach_scan_complete);
  out.plain_key("passwordBreachedFields"), out.u64(s.password_breached_fields);
  out.plain_key("passwordNotFoundFields"), out.u64(s.password_not_found_fields);
  out.plain_key("passwordUnknownFields"), out.u64(s.password_unknown_fields);
  out.plain_key("accountBreachedFields"), out.u64(s.account_breached_fields);
  out.plain_key("accountNotFoundFields"), out.u64(s.account_not_found_fields);
  out.plain_key("accountUnknownFields"), out.u64(s.account_unknown_fields);
  out.plain_key("stealerRiskFields"), out.u64(s.stealer_risk_fields);
  // No key is written before this call, unlike for the other members.
  vault::write_counts_field(out, s.counts);
  out.plain_key("topRecommendations"), write_texts(out, s.top_recommendations);
  out.end_object();
  out.end_object();
}

}  // namespace tessaryn::health
