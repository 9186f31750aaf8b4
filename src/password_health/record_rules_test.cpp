/*
 * Tests the record rules on fixture vaults read from JSON and on small vaults of one record,
 * comparing the issues and their order. Most cases go through analyse_all, which passes a fixed
 * time so that results do not depend on the clock. The helpers that classify templates and fields
 * and pick the primary address are called directly.
 */
#include "password_health/record_rules.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "vault/model/read_instances.hpp"
#include "password_health/health_test_support.hpp"

namespace tessaryn::health {
namespace {

using testing::field;
using Values = std::unordered_map<std::string, std::string>;

struct RecordAnalysis {
  std::vector<PasswordReuseCandidate> candidates;
  std::vector<HealthIssue> issues;
};

// All records append to the same two lists, so issues stand in record order. The comparisons
// between records belong to the scan and do not run here.
RecordAnalysis analyse_all(const vault::VaultData& vault, std::string_view now) {
  RecordAnalysis a;
  for (const vault::Record& r : vault.records) analyze_record_health(vault, r, testing::at(now), a.candidates, a.issues);
  return a;
}

TEST(AnalyzeRecordHealth, FixtureRecordsGiveTheirIssuesInOrder) {
  std::ifstream in(testing::fixture_path("record_rules.json"));
  std::stringstream text;
  text << in.rdbuf();
  const auto fixture = nlohmann::ordered_json::parse(text.str());
  const std::string now = fixture.at("now");
  for (const auto& c : fixture.at("cases")) {
    const std::string name = c.at("name");
    // Each case starts from a fresh copy of the shared part, so records of one case cannot leak
    // into the next.
    nlohmann::ordered_json document = fixture.at("shared");
    document["records"] = c.at("records");
    auto vault = json::read_json_text<vault::VaultData>(document.dump());
    ASSERT_TRUE(vault) << name << ": " << vault.error();
    const RecordAnalysis a = analyse_all(*vault, now);
    EXPECT_EQ(a.candidates.size(), c.at("candidates").get<std::size_t>()) << name;

    // Issues are written as JSON and parsed back, so the test covers write_health_issue along with
    // the rules.
    json::JsonOut out;
    out.begin_array();
    for (const HealthIssue& issue : a.issues) write_health_issue(out, issue);
    out.end_array();
    const auto written = nlohmann::ordered_json::parse(out.str());
    const auto& expected = c.at("issues");
    // Must stop the test on a mismatch, since the loop below indexes the written issues by the
    // expected positions.
    ASSERT_EQ(written.size(), expected.size()) << name << "\n" << written.dump(1);
    // Only the keys named in the fixture are compared; an issue may carry more. A key that is
    // absent makes at() throw, which fails the test.
    for (std::size_t i = 0; i < expected.size(); ++i)
      for (const auto& [key, value] : expected[i].items())
        EXPECT_EQ(written[i].at(key), value) << name << ", issue " << i << ", " << key;
  }
}

vault::TemplateField expiry_field() { return field("expire_at", "到期时间", "date"); }

// The rows sit on both sides of each bound: 7 and 8 days, 30 and 31, 90 and 91. The last second of
// 1 March is used as the time, so a rule that counted hours instead of calendar days would give
// other numbers.
TEST(Expiry, DaysLeftDecideTheSeverity) {
  const struct {
    const char* value;
    const char* severity;  // empty: no issue
    const char* reason;
    const char* suggestion;
  } cases[] = {
      {"2025-02-28", "high", "资料已经过期", "立即更新或续期"},
      {"2025-03-01", "high", "将在 0 天内到期", "尽快更新或续期"},
      {" 2025-03-08 ", "high", "将在 7 天内到期", "尽快更新或续期"},
      {"2025/03/09", "medium", "将在 8 天内到期", "安排更新或续期"},
      {"2025-03-31", "medium", "将在 30 天内到期", "安排更新或续期"},
      {"2025-04-01", "low", "将在 31 天内到期", "考虑创建提醒"},
      {"2025-05-30", "low", "将在 90 天内到期", "考虑创建提醒"},
      {"2025-05-31", "", "", ""},
      {"2025-05", "low", "将在 61 天内到期", "考虑创建提醒"},  // 1 May
      {"05/2025", "low", "将在 61 天内到期", "考虑创建提醒"},
      {"2025-02-30", "medium", "到期日期格式无效", "修正日期格式"},  // no such day
      {"2025-3-8", "medium", "到期日期格式无效", "修正日期格式"},    // not zero-padded
      {"next week", "medium", "到期日期格式无效", "修正日期格式"},
      {"  ", "", "", ""},  // blank: not examined
  };
  for (const auto& c : cases) {
    // "document" is not a login type, so the username, URL and password rules stay quiet and an
    // expiry issue is the only one expected.
    testing::OneRecordVault v("document", {expiry_field()}, {{"expire_at", c.value}});
    const RecordAnalysis a = analyse_all(v.vault, "2025-03-01T23:59:59Z");
    if (*c.severity == 0) {
      EXPECT_TRUE(a.issues.empty()) << c.value;
      continue;
    }
    ASSERT_EQ(a.issues.size(), 1u) << c.value;
    EXPECT_EQ(a.issues[0].issue_type, "expiry");
    EXPECT_EQ(a.issues[0].field_key, "expire_at");
    EXPECT_EQ(a.issues[0].severity, c.severity) << c.value;
    EXPECT_EQ(a.issues[0].reasons, std::vector<std::string>{c.reason}) << c.value;
    EXPECT_EQ(a.issues[0].suggestion, c.suggestion) << c.value;
  }
  // Only date fields whose key or label speaks of expiry are read.
  for (const auto& f : {field("issue_date", "签发日期", "date"), field("expire_at", "到期时间", "text"),
                        field("valid", "有效期", "date")}) {
    // The unreadable value gives an issue as soon as a field is examined, so the count tells
    // whether it was. "valid" gets in through its label alone.
    testing::OneRecordVault v("document", {f}, {{f.key, "garbage"}});
    EXPECT_EQ(analyse_all(v.vault, "2025-03-01T00:00:00Z").issues.size(), f.key == "valid" ? 1u : 0u) << f.key;
  }
}

// Follows addresses through parsing, the choice of the primary field and the missing_url rule,
// with each result shown as "field@site".
TEST(UrlRules, BareHostsIdnAndMissingAddresses) {
  const std::vector<vault::TemplateField> web = {field("url", "网址", "url"), field("backup", "备用", "URL"),
                                                 field("username", "用户名"), field("password", "密码", "password")};
  const auto issues_of = [&](Values values, std::vector<vault::TemplateField> fields) {
    // Filled in so that the username and password rules add nothing. emplace leaves alone a value
    // that the case has already set.
    values.emplace("username", "u");
    values.emplace("password", "Zq8#vL2!mR5@tX9$");
    testing::OneRecordVault v("website", std::move(fields), std::move(values));
    std::vector<std::pair<std::string, std::string>> found;
    for (const HealthIssue& i : analyse_all(v.vault, "2025-03-01T00:00:00Z").issues)
      found.emplace_back(i.issue_type, i.field_key + "@" + i.site_or_category);
    return found;
  };
  using Found = std::vector<std::pair<std::string, std::string>>;
  // The bare host is read as HTTPS, so there is no http_url issue.
  EXPECT_EQ(issues_of({{"url", "example.com"}}, web), Found{});
  // The Unicode and the Punycode spelling end up as the same host, and only the second address is
  // also plain HTTP.
  EXPECT_EQ(issues_of({{"url", "https://bücher.example"}, {"backup", "http://xn--bcher-kva.example"}}, web),
            (Found{{"idn_domain", "url@xn--bcher-kva.example"},
                   {"http_url", "backup@xn--bcher-kva.example"},
                   {"idn_domain", "backup@xn--bcher-kva.example"}}));
  // The address cannot be used but is not blank, so it is reported as invalid and not as missing.
  // With no host, the category name stands after the "@".
  EXPECT_EQ(issues_of({{"url", "javascript:alert(1)"}, {"backup", "https://ok.example"}}, web),
            (Found{{"invalid_url", "url@网站"}}));
  // Both values count as blank, so the issue falls back to the first URL field of the template.
  EXPECT_EQ(issues_of({{"url", " "}, {"backup", ""}}, web), (Found{{"missing_url", "url@网站"}}));
  // "site" is no known URL key; its type alone makes it the field to point at.
  EXPECT_EQ(issues_of({}, {field("site", "站点", "url"), field("username", "用户名"), field("password", "密码", "password")}),
            (Found{{"missing_url", "site@网站"}}));
  // The template has no URL field at all, yet its type still calls for an address, so the default
  // key "url" is used.
  EXPECT_EQ(issues_of({}, {field("username", "用户名"), field("password", "密码", "password")}),
            (Found{{"missing_url", "url@网站"}}));
}

// The username issue comes first because that rule runs before the pass over the fields, which
// then reports "pin" and "code" in template order.
TEST(FieldPass, RequiredAmbiguousAndMissingUsername) {
  testing::OneRecordVault v("website",
                            {field("url", "网址", "url"), field("username", "用户名"), field("password", "密码", "password"),
                             field("pin", "PIN", "text", true), field("code", "编号", "text", false, true)},
                            {{"url", "https://example.org"}, {"password", "Zq8#vL2!mR5@tX9$"}, {"pin", "1"}, {"code", " "}});
  std::vector<std::string> types;
  const RecordAnalysis a = analyse_all(v.vault, "2025-03-01T00:00:00Z");
  for (const HealthIssue& i : a.issues) types.push_back(i.issue_type + ":" + i.field_key);
  EXPECT_EQ(types, (std::vector<std::string>{"missing_username:username", "ambiguous_sensitive_field:pin",
                                             "missing_required_field:code"}));
  EXPECT_EQ(a.issues[2].reasons, std::vector<std::string>{"必填字段“编号”为空"});
  // Only the password becomes a candidate; the ambiguous "pin" is reported but never compared for
  // reuse.
  EXPECT_EQ(a.candidates.size(), 1u);

  v.record().fields["pin"] = "";  // an empty secret says nothing
  EXPECT_EQ(analyse_all(v.vault, "2025-03-01T00:00:00Z").issues.size(), 2u);
}

// "server" and "template" fail even with a complete set of login fields, because the fields are
// looked at only for custom types. The custom template without a password field shows that all
// three kinds are needed.
TEST(TemplateShape, WebsiteLoginAndUrlFields) {
  const std::vector<vault::TemplateField> login = {field("url", "网址", "url"), field("user", "账号"),
                                                   field("secret", "Secret", "text")};
  const struct {
    const char* type;
    std::vector<vault::TemplateField> fields;
    bool website;
  } cases[] = {
      {" website ", {}, true},         {"custom_website", {}, true},
      {"custom_template", login, true},  // our choice: the plain custom template gets the field test
      {"custom_custom_template", login, true}, {"custom", login, true},
      {"custom_template", {field("url", "网址", "url"), field("user", "账号")}, false},
      {"server", login, false},        {"template", login, false},
  };
  for (const auto& c : cases) {
    vault::Template t;
    t.type = c.type;
    t.fields = c.fields;
    EXPECT_EQ(template_is_website_login(t), c.website) << c.type;
  }
  // The rows cover a known key that needs trimming and lowering, a key that overrules the type,
  // the type in mixed case, account fields found by key or by label, and a field with nothing to
  // mark it.
  const struct {
    vault::TemplateField f;
    bool url;
  } urls[] = {{field(" Admin_URL ", "", "text"), true}, {field("host", "", "url"), false},
              {field("link", "", "Url"), true},        {field("email", "", "url"), false},
              {field("link", "用户名", "url"), false},  {field("link", "", "text"), false}};
  for (const auto& c : urls) EXPECT_EQ(is_url_field(c.f), c.url) << c.f.key;
}

// Starts with every value filled and takes them away one by one, so each step falls to the next
// choice.
TEST(PrimaryUrlField, KnownKeysFirstThenFilledThenFirst) {
  const std::vector<vault::TemplateField> fields = {field("panel", "面板", "url"), field("site_url", "站点", "url"),
                                                    field("website", "网站", "text")};
  vault::Record r;
  r.fields = {{"panel", "p.example"}, {"site_url", "s.example"}, {"website", "w.example"}};
  // "website" wins although it is last in the template, as the order of the known keys decides.
  // "panel" is no known key and has to wait until those are used up.
  EXPECT_EQ(primary_url_field(fields, r), (vault::KeyedValue{"website", "w.example"}));
  r.fields["website"] = " ";
  EXPECT_EQ(primary_url_field(fields, r), (vault::KeyedValue{"site_url", "s.example"}));
  r.fields.erase("site_url");
  EXPECT_EQ(primary_url_field(fields, r), (vault::KeyedValue{"panel", "p.example"}));
  r.fields.clear();
  EXPECT_EQ(primary_url_field(fields, r), (vault::KeyedValue{"panel", ""}));
  // With no fields to name, the result is the default key.
  EXPECT_EQ(primary_url_field({}, r), (vault::KeyedValue{"url", ""}));
}

}  // namespace
}  // namespace tessaryn::health
