/*
 * Tests the password, two-factor and account-exposure rules at two levels. The first half calls
 * the text tests directly with literal values, mostly in tables that put rows on both sides of a
 * limit. The second half builds a vault holding one record, plants metadata or stored check
 * results in it, and runs the whole record analysis through `analyse`, so those rules are seen
 * only through the issues and reuse candidates they leave behind. The setup must therefore be
 * complete before `analyse` is called, and a changed vault has to be analysed again.
 */
#include "password_health/password_rules.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "password_health/health_test_support.hpp"
#include "password_health/record_rules.hpp"

namespace tessaryn::health {
namespace {

using testing::field;
using Reasons = std::vector<std::string_view>;

// Lets a boundary row ask about one reason alone, whatever other reasons the same value collects.
bool has(const Reasons& reasons, std::string_view reason) {
  return std::find(reasons.begin(), reasons.end(), reason) != reasons.end();
}

// Compares the whole reason list, so a missing, extra or misplaced reason fails the row. The
// 8-character and longer rows show severity rising with the number of reasons: one or two give
// medium, three give high and the five of "password" give critical. The 7-character value is
// critical with only two.
TEST(WeakPassword, LengthAndSeverityRows) {
  const struct {
    const char* value;
    std::string_view severity;
    Reasons reasons;
  } cases[] = {
      {"Zq8#vL2", "critical", {"估算强度过低", "密码长度不足 12 个字符"}},  // 7 characters whatever the reasons
      {"Zq8#vL2!", "medium", {"密码长度不足 12 个字符"}},                  // 8: one reason
      {"Zq8#vL2!abc", "medium", {"包含连续字母或数字", "密码长度不足 12 个字符"}},
      {"aaaaZq8#", "high", {"包含重复片段", "字符重复过多", "密码长度不足 12 个字符"}},
      {"password", "critical",
       {"估算强度过低", "字符类型单一", "密码长度不足 12 个字符", "属于常见密码或常见短语", "短密码全部为字母"}},
      {"Zq8#vL2!mR5@tX9$", "", {}},
  };
  for (const auto& c : cases) {
    const WeakPasswordVerdict v = judge_weak_password(c.value, "", "", "");
    EXPECT_EQ(v.reasons, c.reasons) << c.value;
    EXPECT_EQ(v.severity, c.severity) << c.value;
  }
}

// Rows come largely in pairs that differ by one step across a limit. With 26 possible letters a
// character is worth log2(26), about 4.70 bits, so 11 letters give 51.7 and 10 give 47.0; the
// strength limit lies between those two. The title rows show that length is counted in characters:
// "銀行" takes six bytes but is two characters and is ignored, while " 銀行!M " is trimmed to four and
// found once both sides are lowered.
TEST(WeakPassword, EachReasonAtItsBoundary) {
  const struct {
    const char* value;
    std::string_view reason;
    bool expected;
    // The defaults let a row leave out the context it does not use; a row that needs only the
    // title still has to spell out the two before it.
    const char* username = "";
    const char* site = "";
    const char* title = "";
  } cases[] = {
      // 11 lower-case letters: 51.7 bits; 10: 47.0 bits.
      {"qmzpxkwrtvb", "估算强度过低", false},
      {"qmzpxkwrtvb", "字符类型单一", true},
      {"qmzpxkwrtvb", "短密码全部为字母", true},
      {"qmzpxkwrtv", "估算强度过低", true},
      {"qmzpxkwrtvbnhgjdlfcs", "短密码全部为字母", false},  // 20 letters
      {"qmzpxkwrtvbnhgjdlfc", "短密码全部为字母", true},   // 19
      {"Welcome#Home2024!", "使用简单单词加年份或符号", true},
      {"Welcome#Home2099", "使用简单单词加年份或符号", true},
      {"Welcome#Home1899", "使用简单单词加年份或符号", false},
      {"Welcome#Home2024!!", "使用简单单词加年份或符号", false},
      {"Zq8#QWERTY!mR5@t", "包含常见键盘序列", true},  // capitals count once lowered
      {"Zq8#vL2!mR5@ab#1", "密码包含用户名或邮箱前缀", false, "ab"},  // two characters never count
      {"Zq8#bob!mR5@tX9$", "密码包含用户名或邮箱前缀", true, " BOB "},
      {"Zq8#carol!mR5@t$", "密码包含用户名或邮箱前缀", true, "Carol@example.com"},
      {"Zq8#example!mR5$", "密码包含用户名或邮箱前缀", false, "carol@example.com"},
      {"Zq8#GitHub!mR5@t", "密码包含网站名称", true, "", "github.com"},
      {"Zq8#GitHub!mR5@t", "密码包含网站名称", false, "", ""},
      {"Zq8#銀行!mR5@tX9", "密码包含记录标题", true, "", "", " 銀行!M "},
      {"Zq8#銀行!mR5@tX9", "密码包含记录标题", false, "", "", "銀行"},  // two characters
      {"12345678901234", "密码全部为数字", true},
      {"٣٣٣٣٣٣٣٣٣٣٣٣٣٣", "密码全部为数字", false},  // only ASCII digits
      {"Zq8#vL2!mR5@tX9$xyzZ", "包含连续字母或数字", true},
      {"Zq8#vL2!mR5@tX9$cbaZ", "包含连续字母或数字", true},
      {"Zq8#vL2!mR5@tX9$x9zZ", "包含连续字母或数字", false},
      {"Zq8#vL2!mR5@tX9$ééééZ", "字符重复过多", true},  // characters, not bytes
      {"Zq8#vL2!mR5@tX9$éééZ", "字符重复过多", false},
      {"Zq8#vL2!mR5@tX9$éééZ", "包含重复片段", true},  // é é: two equal 2-byte chunks
  };
  // Only the named reason is checked, so a row stays valid when its value also triggers others, as
  // the 11-letter value does.
  for (const auto& c : cases)
    EXPECT_EQ(has(judge_weak_password(c.value, c.username, c.site, c.title).reasons, c.reason), c.expected)
        << c.value << " / " << c.reason;
}

TEST(WeakPassword, ReasonsComeSortedByTheirBytes) {
  // Four equal digits are enough for both repetition rules: "11" stands next to "11", and the run
  // of one character is four long.
  const Reasons reasons = judge_weak_password("1111", "", "", "").reasons;
  EXPECT_TRUE(std::is_sorted(reasons.begin(), reasons.end()));
  // `is_sorted` accepts equal neighbours, so this exact list is what also proves that no reason
  // appears twice. The order follows the UTF-8 bytes, not pronunciation or importance.
  EXPECT_EQ(reasons, (Reasons{"估算强度过低", "包含重复片段", "字符类型单一", "字符重复过多", "密码全部为数字",
                              "密码长度不足 12 个字符"}));
}

TEST(PasswordTests, CharacterClassesCommonListAndYears) {
  const struct {
    const char* text;
    int classes;
  } classes[] = {{"aA1!", 4}, {"ß", 1}, {"ÀB", 1}, {"€", 1}, {"中文", 0}, {"①٣", 0}, {"a1", 2}, {"", 0}};
  // Letters outside ASCII count by case, so "ß" is lowercase and "ÀB" is two capitals in one
  // class. "中文" is alphabetic without case, and "①٣" is numeric without being ASCII digits, so
  // neither adds a class.
  for (const auto& c : classes) EXPECT_EQ(count_character_classes(c.text), c.classes) << c.text;
  EXPECT_TRUE(matches_common_password_list(" PASSWORD1 "));
  EXPECT_TRUE(matches_common_password_list("admin"));
  EXPECT_FALSE(matches_common_password_list("admin1"));
  // The range is inclusive at both ends: 1900 and 2099 pass, 1899 and 2100 do not. One closing "!"
  // is allowed after the digits, but no second one and no other sign. Texts too short to hold four
  // digits must simply give false.
  const struct {
    const char* text;
    bool year;
  } years[] = {{"spring2024!", true}, {"spring2024?", false}, {"spring2024!!", false}, {"x1900", true},
               {"x2099", true},      {"x1899", false},      {"x2100", false},        {"2024", true},
               {"024", false},       {"20a4", false},       {"!", false},            {"", false}};
  for (const auto& c : years) EXPECT_EQ(ends_with_year_in(c.text, 1900, 2099), c.year) << c.text;
}

// The adjacent-chunk test as written down: every chunk length, every position, all the bytes.
bool naive_adjacent_chunks(std::string_view v) {
  // Two chunks of at least two bytes need four bytes, so anything shorter cannot match.
  if (v.size() < 4) return false;
  // A chunk can be at most half the text, and the bound on `i + 2 * k` keeps both chunks inside
  // it. For "xabab", k = 2 fails at i = 0 ("xa" against "ba") and matches at i = 1.
  for (std::size_t k = 2; k <= v.size() / 2; ++k)
    for (std::size_t i = 0; i + 2 * k <= v.size(); ++i)
      if (v.substr(i, k) == v.substr(i + k, k)) return true;
  return false;
}

TEST(AdjacentChunks, SameAnswerAsTheFullTestUpTo4KiBAndOnlyThePrefixBeyond) {
  // The fixed seed keeps the generator's sequence the same from run to run, so a failure can be
  // repeated.
  std::mt19937 random(7);
  for (int round = 0; round < 300; ++round) {
    // Lengths run from 0 to 40 inclusive, which takes in empty texts and those below the four-byte
    // minimum.
    std::string v(std::uniform_int_distribution<int>(0, 40)(random), ' ');
    // Three letters only, so that adjacent repeats are likely even in short texts.
    for (char& c : v) c = "abc"[random() % 3];
    EXPECT_EQ(has_adjacent_equal_chunks(v), naive_adjacent_chunks(v)) << v;
  }
  // A long value without a square: each byte encodes a distinct counter, except where planted.
  std::string no_square;
  // Two bytes are written per counter. As 37 and 90 share no factor, the first byte takes 90
  // different values before it repeats, and the second then moves on by one: i = 1 gives F and !,
  // i = 91 gives F and a double quote. The 4800 bytes are more than the window, so prefixes of any
  // needed size can be cut from them.
  for (int i = 0; i < 2400; ++i) no_square += static_cast<char>(0x21 + (i * 37) % 90), no_square += static_cast<char>(0x21 + i / 90);
  // The cases below build on this text having no repeat, so the slow test confirms it first and a
  // failure stops here.
  ASSERT_FALSE(naive_adjacent_chunks(no_square.substr(0, 4096)));
  EXPECT_FALSE(has_adjacent_equal_chunks(no_square.substr(0, 4096)));
  // A square filling the whole window is found; one that ends past the window is not.
  std::string within = no_square.substr(0, 2048);
  // Doubling 2048 bytes gives exactly 4096, with the longest pair of chunks the window can hold.
  within += within;
  EXPECT_TRUE(has_adjacent_equal_chunks(within));
  // The first "zy" takes bytes 4094 and 4095, the last two of the window, and its twin starts at
  // 4096.
  std::string beyond = no_square.substr(0, 4094) + "zyzy";  // the second "zy" lies past the window
  // Shows that the repeat really exists in the full text, so the negative answer that follows
  // comes from the window alone.
  EXPECT_TRUE(naive_adjacent_chunks(beyond));
  EXPECT_FALSE(has_adjacent_equal_chunks(beyond));
}

TEST(ReadPatternDate, ZeroPaddedFormsAndRealDaysOnly) {
  using namespace std::chrono;
  EXPECT_EQ(read_pattern_date("2025-02-28", "%Y-%m-%d"), year(2025) / 2 / 28);
  // All digits read correctly here; the text is refused because February 2025 has 28 days.
  EXPECT_FALSE(read_pattern_date("2025-02-30", "%Y-%m-%d"));
  EXPECT_FALSE(read_pattern_date("2025-2-28", "%Y-%m-%d"));
  EXPECT_FALSE(read_pattern_date("2025-02-28x", "%Y-%m-%d"));
  EXPECT_FALSE(read_pattern_date("2025-05", "%Y-%m"));  // no day
  EXPECT_EQ(read_pattern_date("2025-05-01-01", "%Y-%m-%d-%d"), year(2025) / 5 / 1);
  EXPECT_FALSE(read_pattern_date("2025-05-01-02", "%Y-%m-%d-%d"));  // the day twice, differently
}

// ---- the field rules through the record analysis ----

struct Analysed {
  // Filled by the same run as `issues`. A filled password field leaves a candidate even when it
  // raises no issue.
  std::vector<PasswordReuseCandidate> candidates;
  std::vector<HealthIssue> issues;
  std::size_t count(std::string_view type) const {
    return std::count_if(issues.begin(), issues.end(), [&](const HealthIssue& i) { return i.issue_type == type; });
  }
  std::vector<std::string> types() const {
    std::vector<std::string> t;
    for (const HealthIssue& i : issues) t.push_back(i.issue_type);
    return t;
  }
  // Expects exactly one issue of the type. The result refers into `issues`, so it must not be used
  // after this object is reassigned or destroyed.
  const HealthIssue& only(std::string_view type) const {
    const HealthIssue* found = nullptr;
    for (const HealthIssue& i : issues)
      if (i.issue_type == type) {
        EXPECT_EQ(found, nullptr) << "two " << type;
        found = &i;
      }
    EXPECT_NE(found, nullptr) << "no " << type;
    // A failed EXPECT does not stop the test, so callers get a blank issue to read instead of a
    // null pointer being dereferenced.
    static const HealthIssue none;
    return found ? *found : none;
  }
};

// Gives no weak-password reason, as the last row of the severity table shows, so the analyses
// below are not cluttered by that rule.
constexpr const char* kStrong = "Zq8#vL2!mR5@tX9$";

// Values may hold keys the template has no field for; the two-factor rows pass their status
// entries that way.
testing::OneRecordVault website(std::unordered_map<std::string, std::string> values) {
  return testing::OneRecordVault(
      "website", {field("url", "网址", "url"), field("username", "用户名"), field("password", "密码", "password", true)},
      std::move(values));
}

Analysed analyse(const testing::OneRecordVault& v, std::string_view now = testing::kNow) {
  Analysed a;
  // Goes through the full record analysis, so issues from other rules can land in the same list.
  // Tests therefore pick by type or start from a record that is otherwise quiet.
  analyze_record_health(v.vault, v.vault.records.front(), testing::at(now), a.candidates, a.issues);
  return a;
}

TEST(StalePassword, FromTheDayItReachesTheSetting) {
  // The rows fit a current time of 2025-03-01T12:00:00Z. From 2024-03-01T12:00:00Z that is exactly
  // 365 days, which already counts as stale, while one second less does not. From the start of
  // 2020 it is 1827 days to 2025 plus 59 and a half, reported as 1886 because part days are
  // dropped. Future and unreadable dates raise nothing.
  const struct {
    const char* changed;
    bool stale;
    const char* reason;
  } cases[] = {
      {"2024-03-01T12:00:00Z", true, "密码已约 365 天未更换"},
      {"2024-03-01T20:00:00+08:00", true, "密码已约 365 天未更换"},  // the same instant
      {"2024-03-01T12:00:01Z", false, ""},                          // a second short of 365 days
      {"2024-03-02T12:00:00Z", false, ""},
      {"2020-01-01T00:00:00Z", true, "密码已约 1886 天未更换"},
      {"2026-01-01T00:00:00Z", false, ""},  // in the future
      {"yesterday", false, ""},
  };
  for (const auto& c : cases) {
    auto v = website({{"url", "https://example.org"}, {"username", "u"}, {"password", kStrong}});
    v.record().field_security_metadata["password"].secret_updated_at = c.changed;
    const Analysed a = analyse(v);
    const bool stale = a.count("stale_password") > 0;
    // Stops at a wrong outcome, before the reason and severity of an issue that may not exist are
    // looked at.
    ASSERT_EQ(stale, c.stale) << c.changed;
    if (stale) {
      EXPECT_EQ(a.only("stale_password").reasons, std::vector<std::string>{c.reason});
      EXPECT_EQ(a.only("stale_password").severity, "low");
    }
  }
  auto v = website({{"url", "https://example.org"}, {"username", "u"}, {"password", kStrong}});
  v.record().field_security_metadata["password"].secret_updated_at = "2025-02-01T12:00:00Z";
  // With the setting at 28 the same rule applies: from 1 February to 1 March 2025, both at noon,
  // is exactly 28 days, so the issue appears on that day.
  v.vault.password_health.stale_password_days = 28;
  EXPECT_EQ(analyse(v).only("stale_password").reasons, std::vector<std::string>{"密码已约 28 天未更换"});
}

TEST(BreachedPassword, WithAndWithoutACount) {
  auto v = website({{"url", "https://example.org"}, {"username", "u"}, {"password", kStrong}});
  vault::BreachCheckCache entry;
  // The stored result is tied to the field by record id and field key together; "rec" is the id
  // that also opens the issue ids checked further down.
  entry.record_id = "rec";
  entry.field_key = "password";
  entry.breached = true;
  entry.checked_at = "2025-02-01T00:00:00Z";
  entry.provider_version = "v3";
  v.vault.password_health.breach_results = {entry};
  Analysed a = analyse(v);
  // Refers into `a.issues`, so it is read only before `a` is assigned again below.
  const HealthIssue& issue = a.only("breached_password");
  EXPECT_EQ(issue.severity, "critical");
  EXPECT_EQ(issue.reasons, std::vector<std::string>{
                               "此密码已确认出现在已知泄露密码库中，出现次数为0次。建议立即更换，并检查是否在其他账号重复使用。"});
  ASSERT_TRUE(issue.exposure);
  // An unknown count stays absent in the data, although the sentence shown to the user prints it
  // as 0.
  EXPECT_EQ(issue.exposure->occurrence_count, std::nullopt);
  // No provider was set on the entry, and this name is reported; the second run shows that a
  // provider set there is passed on.
  EXPECT_EQ(issue.exposure->provider, "pwned_passwords");
  EXPECT_EQ(issue.exposure->checked_at, "2025-02-01T00:00:00Z");
  EXPECT_EQ(issue.exposure->signals, std::vector<std::string>{"password_value_breached"});
  ASSERT_EQ(a.candidates.size(), 1u);
  EXPECT_EQ(a.candidates[0].breach_count, std::nullopt);
  EXPECT_EQ(a.candidates[0].secret.view(), kStrong);
  EXPECT_EQ(a.candidates[0].site_host, "example.org");

  // The count must reach both the issue and the reuse candidate.
  v.vault.password_health.breach_results[0].breach_count = 42;
  v.vault.password_health.breach_results[0].provider = "range";
  a = analyse(v);
  EXPECT_EQ(a.only("breached_password").exposure->occurrence_count, 42u);
  EXPECT_EQ(a.only("breached_password").exposure->provider, "range");
  EXPECT_EQ(a.candidates[0].breach_count, 42u);

  // The count of 42 is still stored at this point, so the flag alone has to suppress both the
  // issue and the candidate's count.
  v.vault.password_health.breach_results[0].breached = false;  // a clean result: no issue, no count
  a = analyse(v);
  EXPECT_EQ(a.types(), std::vector<std::string>{});
  EXPECT_EQ(a.candidates[0].breach_count, std::nullopt);
}

TEST(TwoFactor, ListedSitesWithoutAnEnabledStatus) {
  // Host rows: a subdomain matches and a missing scheme is accepted, but "notgithub.com" does not
  // match merely by ending in the same letters. Status rows: a blank value does not count as a
  // status, and the status may be stored under any of the three keys used here.
  const struct {
    const char* url;
    std::unordered_map<std::string, std::string> status;
    bool issue;
  } cases[] = {
      {"https://github.com/login", {}, true},
      {"login.github.com", {}, true},
      {"https://notgithub.com", {}, false},
      {"https://github.com", {{"two_factor_status", "Disabled"}}, false},  // counts as enabled
      {"https://github.com", {{"two_factor_status", "disabled"}}, true},
      {"https://github.com", {{"two_factor_status", " "}, {"mfa_status", "not_configured"}}, true},
      {"https://github.com", {{"2fa_status", "totp"}}, false},
      {"", {}, false},  // no site host
  };
  for (const auto& c : cases) {
    std::unordered_map<std::string, std::string> values = {{"url", c.url}, {"username", "u"}, {"password", kStrong}};
    values.insert(c.status.begin(), c.status.end());
    const Analysed a = analyse(website(values));
    const bool issue = a.count("two_factor_not_enabled") > 0;
    EXPECT_EQ(issue, c.issue) << c.url;
    // The issue points at "two_factor_status" even in the row whose status was stored as
    // "mfa_status".
    if (issue) EXPECT_EQ(a.only("two_factor_not_enabled").field_key, "two_factor_status");
  }
  // Not a website login: never.
  testing::OneRecordVault server("server", {field("url", "网址", "url")}, {{"url", "https://github.com"}});
  // The host is a listed one, so only the kind of record can keep the issue away.
  EXPECT_EQ(analyse(server).count("two_factor_not_enabled"), 0u);
}

// Defaults describe a plain verified breach with no data classes or special flags; tests switch on
// just what their row needs.
vault::AccountBreachMatch breach(std::string name, std::string domain, bool verified = true) {
  vault::AccountBreachMatch m;
  m.breach_name = std::move(name);
  m.breach_domain = std::move(domain);
  m.breach_date = "2024-06-01";
  m.is_verified = verified;
  return m;
}

TEST(AccountExposure, TableOfBreaches) {
  // Stores one account check for the username field of a record on shop.example.com. The status is
  // a parameter so that a result other than "breached" can be combined with a non-empty match
  // list.
  const auto with_breaches = [](std::vector<vault::AccountBreachMatch> matches, std::string status = "breached") {
    auto v = website({{"url", "https://shop.example.com"}, {"username", "u@example.org"}, {"password", kStrong}});
    vault::AccountBreachCheckCache entry;
    entry.record_id = "rec";
    entry.field_key = "username";
    entry.status = std::move(status);
    entry.checked_at = "2025-02-02T00:00:00Z";
    entry.provider_version = "3";
    entry.breaches = std::move(matches);
    v.vault.password_health.account_breach_results = {entry};
    return v;
  };

  // Unverified: informational, but its reasons and signals still tell what holds.
  auto unverified = breach("Shop", "example.com", false);
  unverified.breach_title = "Shop 泄露";
  // The capitals are deliberate: the password class has to be recognised in either case.
  unverified.data_classes = {"Email addresses", "PASSWORDS"};
  Analysed a = analyse(with_breaches({unverified}));
  ASSERT_EQ(a.issues.size(), 1u);
  HealthIssue issue = a.issues[0];
  EXPECT_EQ(issue.issue_type, "account_in_breach");
  // Being unverified outranks the password data and the matching domain when type and severity are
  // chosen; those two survive only as reasons and signals.
  EXPECT_EQ(issue.severity, "informational");
  EXPECT_EQ(issue.field_key, "username");
  EXPECT_EQ(issue.site_or_category, "网站");
  EXPECT_EQ(issue.reasons, (std::vector<std::string>{"账号出现在已知泄露事件“Shop 泄露”中", "该事件公开数据类型包含密码",
                                                     "泄露事件域名与当前记录网站一致"}));
  EXPECT_EQ(issue.suggestion, "检查账号登录活动、开启两步验证，并确认当前密码是否已更换");
  ASSERT_TRUE(issue.exposure);
  EXPECT_EQ(issue.exposure->signals, (std::vector<std::string>{"account_in_breach", "account_in_password_breach",
                                                               "account_and_domain_correlated", "unverified_breach"}));
  EXPECT_EQ(issue.exposure->provider, "hibp_account_range");
  EXPECT_EQ(issue.exposure->occurrence_count, std::nullopt);
  EXPECT_EQ(issue.exposure->breach_date, "2024-06-01");
  EXPECT_EQ(issue.exposure->data_classes, unverified.data_classes);

  // A stealer log off the site's domain falls to the later rows but keeps its signal and advice.
  auto stealer = breach("Logs", "other.net");
  stealer.is_stealer_log = true;
  stealer.is_malware = true;
  stealer.data_classes = {"passwords"};
  // `at(0)` throws if no issue was raised, and the issue is copied because the analysis result is
  // a temporary that ends with this statement.
  issue = analyse(with_breaches({stealer})).issues.at(0);
  EXPECT_EQ(issue.issue_type, "account_in_password_breach");
  EXPECT_EQ(issue.severity, "high");
  EXPECT_EQ(issue.suggestion, "检查本机安全、账号登录活动并立即更换密码");
  EXPECT_EQ(issue.exposure->signals, (std::vector<std::string>{"account_in_breach", "account_in_password_breach",
                                                               "stealer_log_domain_match", "malware_source"}));

  // Several matches: one issue each, in order, by the table's first row that holds.
  auto on_site_stealer = breach("A", "example.com");
  on_site_stealer.is_stealer_log = true;
  auto spam = breach("B", "x.org");
  spam.is_spam_list = true;
  // "example.com" covers the site host as its parent domain and "shop.example.com" equals it.
  // "ample.com" is also the tail of the host's text but does not start at a dot, so it counts as
  // unrelated and gives only medium.
  a = analyse(with_breaches({on_site_stealer, breach("C", "shop.example.com"), breach("D", "ample.com"), spam}));
  std::vector<std::pair<std::string, std::string>> rows;
  for (const HealthIssue& i : a.issues) rows.emplace_back(i.issue_type, i.severity);
  EXPECT_EQ(rows, (std::vector<std::pair<std::string, std::string>>{{"stealer_log_domain_match", "critical"},
                                                                    {"account_and_domain_correlated", "high"},
                                                                    {"account_in_breach", "medium"},
                                                                    {"account_in_breach", "informational"}}));
  // The id joins record, field, issue type and a number, which is 1 for the first issue.
  EXPECT_EQ(a.issues[0].id, "rec:username:stealer_log_domain_match:1");
  EXPECT_EQ(a.issues[3].exposure->signals, (std::vector<std::string>{"account_in_breach", "spam_list"}));

  // Changed after the breach, judged by the date in the text's own offset.
  for (const auto& [changed, after] : std::vector<std::pair<const char*, bool>>{
           {"2024-06-02T00:30:00+08:00", true}, {"2024-06-01T23:30:00+00:00", false}, {"2024-06-01T20:00:00-05:00", false}, {"bad", false}}) {
    auto v = with_breaches({breach("C", "example.com")});
    // The breach date is 2024-06-01. 00:30 on 2 June at +08:00 counts as later although it is
    // still 1 June in UTC, and 20:00 on 1 June at -05:00 does not although UTC has reached 2 June.
    v.record().field_security_metadata["password"].secret_updated_at = changed;
    // These changes lie about 272 days back, below the 365-day limit, so no stale issue joins the
    // list and index 0 is the exposure.
    issue = analyse(v).issues.at(0);
    // A later password change lowers a domain-matched breach by one level, from high to medium.
    EXPECT_EQ(issue.severity, after ? "medium" : "high") << changed;
    EXPECT_EQ(issue.exposure->password_changed_after_breach, after) << changed;
    // The sentence about the change has to be the last reason when it applies, and must not stand
    // there otherwise.
    EXPECT_EQ(issue.reasons.back() == "当前密码记录显示在该泄露日期后已经更新", after) << changed;
  }

  // The entry still lists a match, so the status decides on its own; the next check is the
  // reverse, a "breached" status with nothing listed.
  EXPECT_TRUE(analyse(with_breaches({breach("X", "example.com")}, "not_found")).issues.empty());
  EXPECT_TRUE(analyse(with_breaches({})).issues.empty());
}

}  // namespace
}  // namespace tessaryn::health
