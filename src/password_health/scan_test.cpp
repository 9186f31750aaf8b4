/*
 * Runs the health scan over small in-memory vaults and checks the issues, summary and JSON that
 * come back. ScanVault builds a vault through chained calls and hands its own fixed clock and
 * counting random source to run_health_scan, so results can be repeated. The score, host
 * similarity and ignore rules are also tested directly, through tables of cases without a vault.
 * One scan can raise issues of several types, so tests pick out a type with of_type before
 * counting.
 */
#include "password_health/scan.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "password_health/health_test_support.hpp"
#include "password_health/ignore_rules.hpp"

namespace tessaryn::health {
namespace {

using testing::field;
using testing::kNow;
using Values = std::unordered_map<std::string, std::string>;

// The random source of a scan: a counter (distinct keys per pass), or none at all.
class CountingRandom final : public RandomSource {
 public:
  // Each call carries the counter on, so a 32-byte key of 1 to 32 would be followed by one of 33
  // to 64. When broken is set, out is left untouched.
  Status fill(std::span<std::uint8_t> out) override {
    if (broken) return fail("no entropy");
    for (auto& b : out) b = static_cast<std::uint8_t>(++n);
    return ok();
  }
  // Doubles as the number of bytes handed out, exact until it wraps past 255. Scans do not reset
  // it, so a check on it belongs after the first scan of a vault.
  std::uint8_t n = 0;
  bool broken = false;
};

// A vault of website logins (url, username, password) and, for the records that hold no
// password, a free-text template.
struct ScanVault {
  vault::VaultData vault;
  FixedClock clock{testing::at(kNow)};
  CountingRandom random;

  // The website template has two password fields so that one record can give two candidates, which
  // lets tests tell counts of fields from counts of records.
  ScanVault() {
    vault.categories = {vault::Category{"cat", "网站"}};
    vault::Template web;
    web.id = "web";
    web.type = "website";
    web.fields = {field("url", "网址", "url"), field("username", "用户名"), field("password", "密码", "password", true),
                  field("backup_password", "备用密码", "password", true)};
    vault::Template text;
    text.id = "text";
    text.type = "free_text";
    text.fields = {field("content", "内容", "textarea")};
    vault.templates = {web, text};
  }
  ScanVault& login(std::string id, Values values) {
    vault::Record r;
    r.id = std::move(id);
    r.category_id = "cat";
    r.template_id = "web";
    // Copied from r.id because the parameter id has already been moved from.
    r.title = r.id;
    r.fields = std::move(values);
    vault.records.push_back(std::move(r));
    return *this;
  }
  ScanVault& note(std::string id) {
    vault::Record r;
    r.id = std::move(id);
    r.category_id = "cat";
    r.template_id = "text";
    r.title = r.id;
    r.fields = {{"content", "备忘"}};
    vault.records.push_back(std::move(r));
    return *this;
  }
  // Without arguments the scan gets a fresh token that nothing cancels. The environment is built
  // on each call, so its pointers refer to this object's members even when a helper returned the
  // ScanVault by value.
  Result<PasswordHealthReport> scan(const HealthScanToken& token = {}, std::function<void(std::size_t)> hook = {}) {
    return run_health_scan(vault, token, HealthScanEnv{&clock, &random, std::move(hook)});
  }
};

// Strong, distinct passwords, so the per-record rules stay quiet about them.
std::string strong(int n) { return "Zq8#vL2!mR5@tX9$" + std::to_string(n); }

Values site(std::string url, std::string user, std::string password) {
  return {{"url", std::move(url)}, {"username", std::move(user)}, {"password", std::move(password)}};
}

// The pointers lead into report.issues, in report order, and are valid only while that report is
// neither destroyed nor assigned a new result.
std::vector<const HealthIssue*> of_type(const PasswordHealthReport& report, std::string_view type) {
  std::vector<const HealthIssue*> out;
  for (const HealthIssue& i : report.issues)
    if (i.issue_type == type) out.push_back(&i);
  return out;
}

HealthIssue issue_on(std::string record, std::string severity, std::string type = "weak_password") {
  HealthIssue i;
  i.record_id = std::move(record);
  i.severity = std::move(severity);
  i.issue_type = std::move(type);
  i.suggestion = "fix " + i.issue_type;
  return i;
}

// The expected numbers fit penalties of 6 for low, 15 for medium and 30 for high, capped at 60 per
// record and divided by 60 times the number of records. Three lows cost 18 of 60, giving 70; one
// medium over two records costs 15 of 120, giving 87.5, rounded to 88. Two highs on separate
// records out of three cost 60 of 180, giving 67.
TEST(HealthScore, PenaltiesPerRecordGiveTheScoreAndLabel) {
  const struct {
    const char* name;
    std::vector<HealthIssue> issues;
    std::uint64_t records;
    std::uint64_t fields;
    std::optional<int> score;
    const char* label;
  } cases[] = {
      {"no issue", {}, 1, 1, 100, "优秀"},
      {"one low", {issue_on("a", "low")}, 1, 1, 90, "优秀"},
      {"penalty 18", {issue_on("a", "low"), issue_on("a", "low"), issue_on("a", "low")}, 1, 1, 70, "良好"},
      {"penalty 36", {issue_on("a", "high"), issue_on("a", "low")}, 1, 1, 40, "需要改进"},
      {"two critical capped at 60", {issue_on("a", "critical"), issue_on("a", "critical")}, 1, 1, 0, "高风险"},
      {"two records, one medium: 87.5", {issue_on("a", "medium")}, 2, 1, 88, "良好"},
      {"informational and unknown weigh nothing",
       {issue_on("a", "informational"), issue_on("a", "severe")}, 1, 1, 100, "优秀"},
      {"penalties of two records add up", {issue_on("a", "high"), issue_on("b", "high")}, 3, 2, 67, "需要改进"},
      {"no records", {}, 0, 0, std::nullopt, "信息不足"},
      {"no password fields", {issue_on("a", "high")}, 1, 0, std::nullopt, "信息不足"},
  };
  for (const auto& c : cases) {
    const auto score = health_score(c.issues, c.records, c.fields);
    EXPECT_EQ(score ? std::optional<int>(*score) : std::nullopt, c.score) << c.name;
    EXPECT_EQ(score_label(score), c.label) << c.name;
  }
}

TEST(RunHealthScan, EmptyVaultAndVaultWithoutPasswordsHaveNoScore) {
  ScanVault empty;
  auto report = empty.scan();
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->issues.empty());
  EXPECT_EQ(report->summary.analyzed_records, 0u);
  EXPECT_FALSE(report->summary.score);
  EXPECT_EQ(report->summary.score_label, "信息不足");
  EXPECT_EQ(report->scanned_at, kNow);

  ScanVault notes;
  // Neither record holds a password, so there is no candidate to score. Both still count as
  // analysed, and the login's address is still checked.
  notes.note("n1").login("l1", {{"url", "http://example.com"}, {"username", "bob"}});
  report = notes.scan();
  ASSERT_TRUE(report);
  EXPECT_FALSE(report->issues.empty());  // the plain-HTTP address is still listed
  EXPECT_EQ(report->summary.analyzed_records, 2u);
  EXPECT_EQ(report->summary.analyzed_password_fields, 0u);
  EXPECT_FALSE(report->summary.score);
  EXPECT_EQ(report->summary.score_label, "信息不足");
}

// Record c differs only in case and d only by a leading space, and neither joins the group. That
// leaves a's password and both fields of b: three fields on two records, so the plain reuse reason
// says 3 and the breached one says 2.
TEST(RunHealthScan, ReusedSecretsAreFoundByExactValue) {
  ScanVault v;
  v.login("a", site("https://a.example", "", "Shared#Secret-2024"))
      .login("b", {{"url", "https://b.example"}, {"password", "Shared#Secret-2024"},
                   {"backup_password", "Shared#Secret-2024"}})
      .login("c", site("https://c.example", "", "shared#secret-2024"))   // case differs
      .login("d", site("https://d.example", "", " Shared#Secret-2024"))  // a leading space
      .login("e", site("https://e.example", "", strong(1)));
  // Two of the three fields holding the secret are known breached.
  for (const auto& [record, key] : {std::pair{"a", "password"}, std::pair{"b", "backup_password"}}) {
    vault::BreachCheckCache hit;
    hit.record_id = record;
    hit.field_key = key;
    hit.status = "breached";
    hit.breached = true;
    hit.breach_count = 42;
    hit.password_updated_at = "";
    v.vault.password_health.breach_results.push_back(hit);
  }
  auto report = v.scan();
  ASSERT_TRUE(report);
  const auto reused = of_type(*report, "reused_password");
  ASSERT_EQ(reused.size(), 3u);
  EXPECT_EQ(reused[0]->record_id, "a");
  EXPECT_EQ(reused[1]->field_key, "password");
  EXPECT_EQ(reused[2]->field_key, "backup_password");
  for (const HealthIssue* i : reused) {
    EXPECT_EQ(i->severity, "high");
    EXPECT_EQ(i->reasons, std::vector<std::string>{"同一密码用于 3 个账号或字段"});
    EXPECT_EQ(i->suggestion, "为每个账号生成不同密码");
    EXPECT_FALSE(i->exposure);
  }
  const auto breached = of_type(*report, "reused_breached_password");
  // The password field of b holds the same secret but has no stored breach entry of its own, so it
  // gets no critical issue.
  ASSERT_EQ(breached.size(), 2u);
  for (const HealthIssue* i : breached) {
    EXPECT_EQ(i->severity, "critical");
    EXPECT_EQ(i->reasons, std::vector<std::string>{"已确认泄露的同一密码正在 2 条记录中重复使用"});
    ASSERT_TRUE(i->exposure);
    EXPECT_EQ(i->exposure->occurrence_count, 42u);
    EXPECT_EQ(i->exposure->finding_type, "reused_breached_password");
    EXPECT_EQ(i->exposure->provider, "pwned_passwords");
    EXPECT_EQ(i->exposure->signals, (std::vector<std::string>{"password_value_breached", "reused_breached_password"}));
  }
  EXPECT_EQ(breached[0]->record_id, "a");
  EXPECT_EQ(breached[1]->field_key, "backup_password");
  // Each pass draws its own key.
  EXPECT_EQ(v.random.n, 64);
}

// Names match without regard to case or surrounding spaces, so a and b form one group. Record b
// has two password fields but counts once, so the reason says 2 records and each record gets one
// issue.
TEST(RunHealthScan, DuplicateUserNamesCountRecordsNotFields) {
  ScanVault v;
  v.login("a", site("https://a.example", "Alice@Example.com", strong(1)))
      .login("b", {{"url", "https://b.example"}, {"username", "  alice@example.com "}, {"password", strong(2)},
                   {"backup_password", strong(3)}})
      .login("c", site("https://c.example", "carol", strong(4)))
      .login("d", site("https://d.example", "", strong(5)));
  v.note("n").vault.records.back().fields["username"] = "alice@example.com";  // no password: not a candidate
  auto report = v.scan();
  ASSERT_TRUE(report);
  const auto dup = of_type(*report, "duplicate_username");
  ASSERT_EQ(dup.size(), 2u);
  EXPECT_EQ(dup[0]->record_id, "a");
  EXPECT_EQ(dup[1]->record_id, "b");
  EXPECT_EQ(dup[1]->field_key, "password");  // the record's first candidate
  for (const HealthIssue* i : dup) {
    EXPECT_EQ(i->severity, "informational");
    EXPECT_EQ(i->reasons, std::vector<std::string>{"同一用户名出现在 2 条记录中"});
  }
}

// Sharing a form with one character removed is not enough: example.com and exmaple.com both become
// exmple.com when the a is dropped, yet turning one into the other takes two edits.
TEST(OneEditSimilarSites, DeletionNeighbourhoodsFindOneEditOnCharacters) {
  const struct {
    std::vector<std::string> sites;  // sorted
    std::vector<bool> similar;
  } cases[] = {
      {{"example.com", "exbmple.com"}, {true, true}},            // one replacement
      {{"example.com", "examplee.com"}, {true, true}},           // one insertion
      {{"example.com", "exmaple.com"}, {false, false}},          // swapped neighbours
      {{"a", "b"}, {true, true}},                                // two one-letter hosts
      {{"a", "bc"}, {false, false}},
      {{"abc.com", "abd.org", "xyz.net"}, {false, false, false}},
      {{"bücher.de", "bucher.de"}, {true, true}},                // one character, two bytes
      {{"例子.com", "例孑.com", "测试.com"}, {true, true, false}},
      {{"ab.com", "ac.com", "ad.com"}, {true, true, true}},
      {{"example.com", "Example.com"}, {true, true}},            // case counts
  };
  for (const auto& c : cases) {
    // The function needs its input sorted by bytes, which can differ from the table's order:
    // Example.com sorts before example.com. The loop below moves each expected flag to its host's
    // sorted place.
    std::vector<std::string> sorted = c.sites;
    std::sort(sorted.begin(), sorted.end());
    std::vector<bool> expected(sorted.size());
    for (std::size_t i = 0; i < c.sites.size(); ++i)
      expected[std::find(sorted.begin(), sorted.end(), c.sites[i]) - sorted.begin()] = c.similar[i];
    EXPECT_EQ(one_edit_similar_sites(sorted), expected) << c.sites[0] << " / " << c.sites[1];
  }
}

// Changing the l to 1 is one replacement, so records on either host are marked. Records a and c
// share a host and get an issue each, while b has two password fields and still gets one, which
// makes three.
TEST(RunHealthScan, LookAlikeHostsMarkEachRecordOncePerHost) {
  ScanVault v;
  v.login("a", site("https://paypal.com/login", "", strong(1)))
      .login("b", site("https://paypa1.com", "", strong(2)))
      .login("c", site("https://paypal.com/other", "", strong(3)))  // the same site as "a"
      .login("d", site("https://unrelated.org", "", strong(4)));
  v.vault.records[1].fields["backup_password"] = strong(5);  // a second field on one host
  auto report = v.scan();
  ASSERT_TRUE(report);
  const auto similar = of_type(*report, "similar_domain");
  ASSERT_EQ(similar.size(), 3u);
  EXPECT_EQ(similar[0]->record_id, "a");
  EXPECT_EQ(similar[0]->site_or_category, "paypal.com");
  EXPECT_EQ(similar[1]->record_id, "b");
  EXPECT_EQ(similar[2]->record_id, "c");
  EXPECT_EQ(similar[0]->severity, "high");
  EXPECT_EQ(similar[0]->reasons, std::vector<std::string>{"保险箱中存在拼写高度相似的不同域名"});

  ScanVault shared;  // one host on two records, no other host: nothing similar
  shared.login("a", site("https://paypal.com", "", strong(1))).login("b", site("https://paypal.com", "", strong(2)));
  // This replaces the report that similar points into, so similar must not be read from here on.
  report = shared.scan();
  ASSERT_TRUE(report);
  EXPECT_TRUE(of_type(*report, "similar_domain").empty());
}

// Record and field are fixed, so a rule can miss an issue on a's url field only by type or
// version.
vault::HealthIgnoreRule rule(std::string type, std::string until, std::uint32_t version = 1) {
  vault::HealthIgnoreRule r;
  r.record_id = "a";
  r.field_key = "url";
  r.issue_type = std::move(type);
  r.issue_version = version;
  r.ignored_until = std::move(until);
  return r;
}

// The first matching rule decides, even when its end has passed and a later rule would still
// apply, and its end is written to the issue either way. The end is exclusive and offsets are
// applied: 20:00:01+08:00 is 12:00:01Z, one second after the scan time, so the issue is still
// ignored. A bare date does not parse as an end, so that rule ignores nothing although the date
// lies ahead.
TEST(ApplyIgnoreRules, TheFirstMatchingRuleDecidesAtTheScanTime) {
  const auto now = testing::at(kNow);
  const struct {
    const char* name;
    std::vector<vault::HealthIgnoreRule> rules;
    std::chrono::system_clock::time_point at;
    bool ignored;
    const char* until;
  } cases[] = {
      {"no rule", {}, now, false, ""},
      {"no end", {rule("http_url", "")}, now, true, ""},
      {"one day ahead", {rule("http_url", "2025-03-02T12:00:00Z")}, now, true, "2025-03-02T12:00:00Z"},
      {"the day after", {rule("http_url", "2025-03-02T12:00:00Z")}, now + std::chrono::hours(48), false,
       "2025-03-02T12:00:00Z"},
      {"the end itself is past", {rule("http_url", "2025-03-01T12:00:00Z")}, now, false, "2025-03-01T12:00:00Z"},
      {"a nanosecond before the end", {rule("http_url", "2025-03-01T12:00:00.000000001Z")}, now, true,
       "2025-03-01T12:00:00.000000001Z"},
      {"an offset is applied", {rule("http_url", "2025-03-01T20:00:01+08:00")}, now, true, "2025-03-01T20:00:01+08:00"},
      {"a passed end", {rule("http_url", "2024-01-01T00:00:00Z")}, now, false, "2024-01-01T00:00:00Z"},
      {"year 9999", {rule("http_url", "9999-12-31T00:00:00Z")}, now, true, "9999-12-31T00:00:00Z"},
      {"unparsable", {rule("http_url", "2025-04-01")}, now, false, "2025-04-01"},
      {"version 2 never matches", {rule("http_url", "", 2)}, now, false, ""},
      {"another type", {rule("weak_password", "")}, now, false, ""},
      {"the first of two", {rule("http_url", "2024-01-01T00:00:00Z"), rule("http_url", "")}, now, false,
       "2024-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    HealthIssue issue = issue_on("a", "medium", "http_url");
    issue.field_key = "url";
    std::vector<HealthIssue> issues{issue};
    apply_ignore_rules(issues, c.rules, c.at);
    EXPECT_EQ(issues[0].ignored, c.ignored) << c.name;
    EXPECT_EQ(issues[0].ignored_until, c.until) << c.name;
  }
}

// An ignored issue keeps its place in the report and its weight in the score; the counts and the
// recommendations leave it out.
TEST(RunHealthScan, IgnoredIssuesLowerTheScoreButLeaveCountsAndRecommendations) {
  ScanVault v;
  v.login("a", site("http://a.example", "", strong(1))).login("b", site("https://b.example", "", strong(2)));
  auto before = v.scan();
  ASSERT_TRUE(before);
  const auto http = of_type(*before, "http_url");
  ASSERT_EQ(http.size(), 1u);
  ASSERT_EQ(before->summary.counts.at("http_url"), 1u);

  v.vault.password_health.ignored_issues = {rule("http_url", "")};
  // Kept in a second variable because http still points into the first report.
  auto after = v.scan();
  ASSERT_TRUE(after);
  ASSERT_EQ(after->issues.size(), before->issues.size());
  EXPECT_TRUE(of_type(*after, "http_url")[0]->ignored);
  EXPECT_EQ(after->summary.score, before->summary.score);
  EXPECT_FALSE(after->summary.counts.contains("http_url"));
  EXPECT_EQ(std::count(after->summary.top_recommendations.begin(), after->summary.top_recommendations.end(),
                       http[0]->suggestion),
            0);
  EXPECT_EQ(std::count(before->summary.top_recommendations.begin(), before->summary.top_recommendations.end(),
                       http[0]->suggestion),
            1);
}

// The expected list is worked out from the report's own issues: sorted by severity, then one
// suggestion for each new issue type until there are three.
TEST(RunHealthScan, TopRecommendationsFollowSeverityThenIssueOrder) {
  // Stand-in issues through the ignore-free path: the recommendation walk alone.
  ScanVault v;
  v.login("a", site("http://192.0.2.7:8080/", "", strong(1)));  // medium, low and informational URL issues
  auto report = v.scan();
  ASSERT_TRUE(report);
  std::vector<std::string> expected;
  std::vector<const HealthIssue*> sorted;
  for (const auto& i : report->issues) sorted.push_back(&i);
  const auto rank = [](const std::string& s) {
    return s == "critical" ? 0 : s == "high" ? 1 : s == "medium" ? 2 : s == "low" ? 3 : 4;
  };
  // Must be stable: among issues of equal severity, report order decides which types make the list
  // and whose suggestion stands for a type.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [&](const HealthIssue* a, const HealthIssue* b) { return rank(a->severity) < rank(b->severity); });
  std::vector<std::string> types;
  for (const HealthIssue* i : sorted)
    if (expected.size() < 3 && std::find(types.begin(), types.end(), i->issue_type) == types.end()) {
      types.push_back(i->issue_type);
      expected.push_back(i->suggestion);
    }
  EXPECT_EQ(report->summary.top_recommendations, expected);
  EXPECT_LE(report->summary.top_recommendations.size(), 3u);
  EXPECT_FALSE(report->summary.top_recommendations.empty());
}

// The vault has no records, so the totals come from the stored entries alone and not from fields
// found in the scan.
TEST(RunHealthScan, StoredResultsGiveTheTotals) {
  ScanVault v;
  auto& h = v.vault.password_health;
  const auto entry = [](std::string status, std::optional<bool> breached, std::string error = "") {
    vault::BreachCheckCache c;
    c.status = std::move(status);
    c.breached = breached;
    c.error = std::move(error);
    return c;
  };
  // Each of the three password totals gets two entries: one by its status, and one whose status is
  // other, placed by its breached flag or, without a flag, counted as unknown because it has an
  // error. The last entry has neither flag nor error and is counted nowhere.
  h.breach_results = {entry("breached", true),      entry("other", true),  entry("not_found", false),
                      entry("other", false),        entry("unknown", {}),  entry("other", {}, "timeout"),
                      entry("other", {})};
  // Statuses are compared exactly, so the capitalised Breached adds to no total.
  for (const char* s : {"breached", "breached", "not_found", "unknown", "Breached"}) {
    vault::AccountBreachCheckCache a;
    a.status = s;
    h.account_breach_results.push_back(a);
  }
  // Of these, high and low count as a risk; the empty, unknown and not_found values do not.
  for (const char* r : {"high", "", "unknown", "not_found", "low"}) {
    vault::StealerLogResult s;
    s.risk = r;
    h.stealer_log_results.push_back(s);
  }
  // This time makes the password breach scan read as complete and leaves the account scan
  // incomplete.
  h.last_breach_scan_at = "2025-01-01T00:00:00Z";
  auto report = v.scan();
  ASSERT_TRUE(report);
  const auto& s = report->summary;
  EXPECT_EQ(s.password_breached_fields, 2u);
  EXPECT_EQ(s.password_not_found_fields, 2u);
  EXPECT_EQ(s.password_unknown_fields, 2u);
  EXPECT_EQ(s.account_breached_fields, 2u);
  EXPECT_EQ(s.account_not_found_fields, 1u);
  EXPECT_EQ(s.account_unknown_fields, 1u);
  EXPECT_EQ(s.stealer_risk_fields, 2u);
  EXPECT_TRUE(s.breach_scan_complete);
  EXPECT_FALSE(s.account_breach_scan_complete);
}

// The hook runs after the token check for its record, so a cancel made inside it takes effect at
// the next record's check, if there is one.
TEST(RunHealthScan, CancellationIsReadBeforeEachRecordOnly) {
  const auto vault_of_three = [] {
    ScanVault v;
    v.login("a", site("https://a.example", "", strong(1)))
        .login("b", site("https://b.example", "", strong(2)))
        .login("c", site("https://c.example", "", strong(3)));
    return v;
  };
  {
    ScanVault v = vault_of_three();
    HealthScanToken token;
    std::vector<std::size_t> seen;
    auto report = v.scan(token, [&](std::size_t i) {
      seen.push_back(i);
      // The check before record 2 sees this cancel, so the hook is never called with index 2.
      if (i == 1) token.cancel.cancel();
    });
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error(), "health_scan_cancelled");
    EXPECT_EQ(seen, (std::vector<std::size_t>{0, 1}));
  }
  {
    ScanVault v = vault_of_three();
    HealthScanToken token;
    auto report = v.scan(token, [&](std::size_t i) {
      // No record follows, so the token is not read again: the whole-vault checks still run and a
      // full report comes back.
      if (i == 2) token.cancel.cancel();  // during the last record
    });
    ASSERT_TRUE(report);
    EXPECT_EQ(report->summary.analyzed_records, 3u);
  }
  {
    ScanVault v = vault_of_three();
    HealthScanToken token;
    token.cancel.cancel();
    EXPECT_EQ(v.scan(token).error(), "health_scan_cancelled");
  }
}

// The random source's own error text does not reach the caller; the scan answers with its own
// failure code.
TEST(RunHealthScan, NoKeyFromTheRandomSourceFailsTheScan) {
  ScanVault v;
  v.login("a", site("https://a.example", "", strong(1)));
  v.random.broken = true;
  EXPECT_EQ(v.scan().error(), "health_scan_failed");
}

TEST(WriteHealthReport, NullsAndEmptyMembersAreWritten) {
  ScanVault v;
  auto report = v.scan();
  ASSERT_TRUE(report);
  json::JsonOut out;
  write_health_report(out, *report);
  // The whole text is compared, so member order, the null score and the zero totals are all fixed
  // here. Adding or moving a member, or changing the scoring version, means changing this literal
  // too.
  EXPECT_EQ(out.str(),
            R"({"scannedAt":"2025-03-01T12:00:00Z","issues":[],"summary":{"score":null,"scoreLabel":"信息不足",)"
            R"("scoringVersion":"tessaryn-health-v1","analyzedRecords":0,"analyzedPasswordFields":0,)"
            R"("breachScanComplete":false,"accountBreachScanComplete":false,"passwordBreachedFields":0,)"
            R"("passwordNotFoundFields":0,"passwordUnknownFields":0,"accountBreachedFields":0,)"
            R"("accountNotFoundFields":0,"accountUnknownFields":0,"stealerRiskFields":0,"counts":{},)"
            R"("topRecommendations":[]}})");
}

}  // namespace
}  // namespace tessaryn::health
