/*
 * Checks the field lookup, the issue builders and the exact JSON text of an issue. sample_record
 * supplies the fixed ids and title, and each test adds only the fields it needs. The JSON tests
 * compare whole strings, so a key that is renamed, moved or left out fails them.
 */
#include "password_health/issues.hpp"

#include <gtest/gtest.h>

namespace tessaryn::health {
namespace {

// The title mixes Chinese text with double quotes, so the JSON test also covers escaping and UTF-8
// that must pass through unchanged.
vault::Record sample_record(std::unordered_map<std::string, std::string> fields) {
  vault::Record r;
  r.id = "rec";
  r.category_id = "cat";
  r.project_id = "proj";
  r.template_id = "tpl";
  r.title = "邮箱 \"主\"";
  r.fields = std::move(fields);
  return r;
}

std::string json_of(const HealthIssue& issue) {
  json::JsonOut out;
  write_health_issue(out, issue);
  return out.str();
}

TEST(FirstFilledFieldValue, TheListOrderDecidesAndBlanksAreSkipped) {
  const vault::Record r = sample_record({{"password", " \t"}, {"ssh_private_key", " key "}, {"a", "x"}});
  // The blank password is skipped and ssh_private_key wins over "a", which is filled too but
  // listed later. The expected " key " keeps its spaces.
  constexpr std::string_view keys[] = {"password", "ssh_private_key", "a"};
  EXPECT_EQ(first_filled_field_value(r, keys), " key ");
  // One key is present but blank and the other is absent; both must lead to no value.
  constexpr std::string_view missing[] = {"password", "nope"};
  EXPECT_FALSE(first_filled_field_value(r, missing));
}

TEST(BuildRecordIssue, TakesRecordFactsAndTheFirstFilledAccountValue) {
  // A username of spaces does not count as filled, so the email supplies the account name, with
  // its leading space kept.
  const vault::Record r = sample_record({{"username", "   "}, {"email", " me@example.com"}});
  constexpr std::string_view reasons[] = {"一", "二"};
  const HealthIssue issue = build_record_issue_from_texts(r, "missing_category", "high", "", "未知类目", reasons, "修");
  EXPECT_EQ(issue.id, "rec::missing_category:1");
  EXPECT_EQ(issue.username, " me@example.com");
  EXPECT_EQ(issue.reasons, (std::vector<std::string>{"一", "二"}));
  EXPECT_EQ(issue.issue_version, 1u);
  EXPECT_FALSE(issue.ignored);
  EXPECT_FALSE(issue.exposure);
  // These two lines pin which keys name an account: "login" does, "user" does not.
  EXPECT_EQ(build_record_issue(sample_record({{"login", "x"}}), "t", "low", "f", "", {}, "").username, "x");
  EXPECT_EQ(build_record_issue(sample_record({{"user", "x"}}), "t", "low", "f", "", {}, "").username, "");
}

TEST(BuildCandidateIssue, NamesTheCandidatesFieldAndSite) {
  PasswordReuseCandidate c;
  c.record_id = "rec";
  c.field_key = "password";
  c.secret = SecretString("pw");
  c.username = "bob";
  c.record_title = "站点";
  c.site_host = "example.com";
  c.category_id = "cat";
  c.template_id = "tpl";
  // The site host must come back as site_or_category, and the id must use the candidate's field
  // key rather than an empty one.
  const HealthIssue issue = build_candidate_issue(c, "duplicate_username", "low", {"重复"}, "改");
  EXPECT_EQ(issue.id, "rec:password:duplicate_username:1");
  EXPECT_EQ(issue.field_key, "password");
  EXPECT_EQ(issue.site_or_category, "example.com");
  EXPECT_EQ(issue.username, "bob");
  EXPECT_EQ(issue.record_title, "站点");
}

TEST(WriteHealthIssue, KeysInReportOrderWithNullsNeverLeftOut) {
  HealthIssue issue = build_record_issue(sample_record({{"email", "a@b"}}), "weak_password", "medium", "password",
                                         "网站", {"密码长度不足 12 个字符"}, "使用密码生成器创建唯一强密码");
  EXPECT_EQ(json_of(issue),
            R"({"id":"rec:password:weak_password:1","issueType":"weak_password","issueVersion":1,)"
            R"("severity":"medium","recordId":"rec","fieldKey":"password","recordTitle":"邮箱 \"主\"",)"
            R"("username":"a@b","siteOrCategory":"网站","categoryId":"cat","projectId":"proj","templateId":"tpl",)"
            R"("reasons":["密码长度不足 12 个字符"],"suggestion":"使用密码生成器创建唯一强密码","ignored":false,)"
            R"("ignoredUntil":"","exposure":null})");

  // The members left unset must appear in the JSON as empty texts, and the unset count as null.
  ExposureFinding e;
  e.finding_type = "password_value_breached";
  e.target_type = "password";
  e.status = "breached";
  e.exact_match = true;
  e.provider = "pwned_passwords";
  e.data_classes = {"Passwords"};
  e.signals = {"password_value_breached"};
  issue.exposure = e;
  const std::string exposure_json =
      R"({"findingType":"password_value_breached","targetType":"password","status":"breached","exactMatch":true,)"
      R"("occurrenceCount":null,"provider":"pwned_passwords","providerVersion":"","checkedAt":"","breachName":"",)"
      R"("breachTitle":"","breachDomain":"","breachDate":"","dataClasses":["Passwords"],)"
      R"("passwordChangedAfterBreach":false,"signals":["password_value_breached"]})";
  // Exposure is the last key, so its object must be followed directly by the brace that closes the
  // issue.
  EXPECT_TRUE(json_of(issue).ends_with(R"("exposure":)" + exposure_json + "}"));
  // This is the largest 64-bit unsigned value; a writer that went through a signed number or a
  // double would change its digits.
  issue.exposure->occurrence_count = 18446744073709551615u;
  EXPECT_NE(json_of(issue).find(R"("occurrenceCount":18446744073709551615,)"), std::string::npos);
}

}  // namespace
}  // namespace tessaryn::health
