/*
 * Pins down the JSON text of the password-health records, the repairs normalisation makes to
 * stored settings, and the small helpers that page and count health answers. Record tests compare
 * text_of output byte for byte, so a renamed, reordered or dropped key fails; the value form goes
 * through nlohmann::json, which sorts its keys. Normalisation tests start from a default state,
 * change what the case needs, normalise it in place and read it back. The tests share two constant
 * texts and no mutable state, so they can run in any order.
 */
#include "vault/model/health_records.hpp"

#include <gtest/gtest.h>

#include <limits>

#include <nlohmann/json.hpp>

#include "vault/model/model_test_support.hpp"

namespace tessaryn::vault {
namespace {

using testing::text_of;

// Expected both nested in the whole state and as the text of a lone AccountBreachSettings, so a
// changed default is edited here once. The adjacent raw literals join into one string, which is
// why the first piece ends with the comma.
constexpr std::string_view kDefaultAccountBreach =
    R"({"enabled":false,"provider":"tessaryn_proxy","hibp_api_key":"","hibp_api_key_configured":false,)"
    R"("remind_after_unlock":true,"remind_every_days":30,"check_changed_only":true})";
constexpr std::string_view kDefaultStealerLog =
    R"({"enabled":false,"provider":"","verified_domain":"","explicit_consent":false,)"
    R"("subscription_confirmed":false,"full_email_authorized":false})";

TEST(PasswordHealthState, DefaultIsWrittenWithAllTwelveKeysInOrder) {
  // The constants are string_views, and operator+ does not join those to a std::string before
  // C++26, hence the explicit conversions.
  const std::string expected = std::string(R"({"last_local_scan_at":"","last_breach_scan_at":"","stale_password_days":365,)"
                                           R"("breach_results":[],"ignored_issues":[],"scoring_version":"tessaryn-health-v1",)"
                                           R"("last_account_breach_scan_at":"","account_breach":)") +
                               std::string(kDefaultAccountBreach) +
                               R"(,"account_breach_results":[],"breach_event_metadata":[],"stealer_log":)" +
                               std::string(kDefaultStealerLog) + R"(,"stealer_log_results":[]})";
  EXPECT_EQ(text_of(PasswordHealthState{}), expected);
  // The text above shows only what the writer emits; the schema's own default is compared as a
  // value, so the two cannot drift apart.
  EXPECT_EQ(json::Schema<PasswordHealthState>::make_default(), PasswordHealthState{});
}

TEST(PasswordHealthState, MemberRecordsWriteEveryKeyInTableOrder) {
  // A check that failed leaves breached and breach_count unset. Both must come out as null, not
  // false and 0, or a network error would read as a clean result.
  BreachCheckCache failed;
  failed.record_id = "r1";
  failed.field_key = "password";
  failed.checked_at = "2024-05-01T08:00:00Z";
  failed.provider_version = "pwned-passwords-range-v1";
  failed.error = "network_unavailable";
  failed.status = "unknown";
  failed.provider = "pwned_passwords";

  BreachCheckCache not_found;
  not_found.breached = false;
  not_found.breach_count = 0;  // 0 is a count, not "none"

  // The largest 64-bit count, 18446744073709551615, must keep every digit: passing through a
  // double would round it up to ...616, and a signed 64-bit type would turn it into -1.
  BreachCheckCache huge;
  huge.breached = true;
  huge.breach_count = std::numeric_limits<std::uint64_t>::max();

  HealthIgnoreRule rule;
  rule.issue_type = "weak_password";
  rule.issue_version = 1;
  rule.reason = "tab\there é";

  // Only three members are set; the expected text still lists the other strings as "" and the
  // other flags as false, since nested records leave out no key either.
  AccountBreachMatch match;
  match.breach_name = "Adobe";
  match.data_classes = {"Emails", "Passwords"};
  match.is_verified = true;
  AccountBreachCheckCache with_match;
  with_match.status = "breached";
  with_match.breaches = {match};

  BreachEventMetadata metadata;
  metadata.name = "Adobe";
  metadata.data_classes = {"Emails", "Passwords"};
  metadata.is_stealer_log = true;
  metadata.provider_version = "hibp-account-range-v1";

  // Pairs of written text and expected text. The std::string around the two constants is required:
  // the conversion from string_view is explicit, so a braced pair would not compile without it.
  const std::pair<std::string, std::string> cases[] = {
      {text_of(BreachCheckCache{}),
       R"({"record_id":"","field_key":"","checked_at":"","breached":null,"breach_count":null,"provider_version":"",)"
       R"("error":"","status":"","provider":"","password_updated_at":""})"},
      {text_of(failed),
       R"({"record_id":"r1","field_key":"password","checked_at":"2024-05-01T08:00:00Z","breached":null,)"
       R"("breach_count":null,"provider_version":"pwned-passwords-range-v1","error":"network_unavailable",)"
       R"("status":"unknown","provider":"pwned_passwords","password_updated_at":""})"},
      {text_of(not_found),
       R"({"record_id":"","field_key":"","checked_at":"","breached":false,"breach_count":0,"provider_version":"",)"
       R"("error":"","status":"","provider":"","password_updated_at":""})"},
      {text_of(huge),
       R"({"record_id":"","field_key":"","checked_at":"","breached":true,"breach_count":18446744073709551615,)"
       R"("provider_version":"","error":"","status":"","provider":"","password_updated_at":""})"},
      {text_of(HealthIgnoreRule{}),
       R"({"record_id":"","field_key":"","issue_type":"","issue_version":0,"ignored_at":"","ignored_until":"","reason":""})"},
      {text_of(rule),
       R"({"record_id":"","field_key":"","issue_type":"weak_password","issue_version":1,"ignored_at":"",)"
       R"("ignored_until":"","reason":"tab\there é"})"},
      {text_of(AccountBreachSettings{}), std::string(kDefaultAccountBreach)},
      {text_of(AccountBreachCheckCache{}),
       R"({"record_id":"","field_key":"","checked_at":"","status":"","breaches":[],"provider_version":"","error":""})"},
      {text_of(with_match),
       R"({"record_id":"","field_key":"","checked_at":"","status":"breached","breaches":[{"breach_name":"Adobe",)"
       R"("breach_title":"","breach_domain":"","breach_date":"","added_date":"","data_classes":["Emails","Passwords"],)"
       R"("is_verified":true,"is_fabricated":false,"is_spam_list":false,"is_malware":false,"is_stealer_log":false}],)"
       R"("provider_version":"","error":""})"},
      {text_of(metadata),
       R"({"name":"Adobe","title":"","domain":"","breach_date":"","added_date":"","data_classes":["Emails","Passwords"],)"
       R"("is_verified":false,"is_fabricated":false,"is_spam_list":false,"is_malware":false,"is_stealer_log":true,)"
       R"("provider_version":"hibp-account-range-v1"})"},
      {text_of(StealerLogSettings{}), std::string(kDefaultStealerLog)},
      {text_of(StealerLogResult{}),
       R"({"record_id":"","field_key":"","email_record_id":"","website_domain":"","checked_at":"","provider":"","risk":""})"},
  };
  for (const auto& [actual, expected] : cases) EXPECT_EQ(actual, expected);
}

// The writer neither hides the API key nor derives its flag: "k" appears in clear beside
// hibp_api_key_configured false. Blanking the key and computing the flag happen in
// masked_vault_view.
TEST(PasswordHealthState, ValueFormHasSortedKeysAndTheTextFormsContent) {
  PasswordHealthState state;
  state.breach_results.push_back(BreachCheckCache{});
  state.account_breach.hibp_api_key = "k";
  const nlohmann::json value = json::to_value(state);

  EXPECT_EQ(value["account_breach"].dump(),
            R"({"check_changed_only":true,"enabled":false,"hibp_api_key":"k","hibp_api_key_configured":false,)"
            R"("provider":"tessaryn_proxy","remind_after_unlock":true,"remind_every_days":30})");
  // Element 0 exists because of the push_back above. As value is const, operator[] cannot insert a
  // missing key as null, which on a mutable object would let this pass wrongly.
  EXPECT_TRUE(value["breach_results"][0]["breached"].is_null());
  std::vector<std::string> keys;
  // Iteration follows the sorted order of nlohmann::json's object, so comparing vectors checks the
  // order as well as the set of keys.
  for (const auto& [k, v] : value.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"account_breach", "account_breach_results", "breach_event_metadata",
                                            "breach_results", "ignored_issues", "last_account_breach_scan_at",
                                            "last_breach_scan_at", "last_local_scan_at", "scoring_version",
                                            "stale_password_days", "stealer_log", "stealer_log_results"}));
  // Ties the two forms together: parsing discards the table order, so what remains equal is the
  // content.
  EXPECT_EQ(nlohmann::json::parse(text_of(state)), value);
}

TEST(PasswordHealthState, NormalisationBringsStaleDaysAndScoringVersionIntoRange) {
  // The range is 30 to 3650 with both ends kept. 4294967295 must land on 3650; read as a signed
  // 32-bit number it would be -1 and end up at 30.
  const std::pair<std::uint32_t, std::uint32_t> days[] = {{10, 30}, {0, 30}, {30, 30}, {365, 365},
                                                          {3650, 3650}, {5000, 3650}, {4294967295u, 3650}};
  for (const auto& [stored, normalised] : days) {
    PasswordHealthState state;
    state.stale_password_days = stored;
    normalize_password_health_state(state);
    EXPECT_EQ(state.stale_password_days, normalised) << stored;
  }

  PasswordHealthState empty_version;
  empty_version.scoring_version.clear();
  normalize_password_health_state(empty_version);
  EXPECT_EQ(empty_version.scoring_version, "tessaryn-health-v1");

  // Only an empty version is replaced; a version the code does not know is kept as stored.
  PasswordHealthState custom;
  custom.scoring_version = "custom-v9";
  normalize_password_health_state(custom);
  EXPECT_EQ(custom.scoring_version, "custom-v9");
}

TEST(PasswordHealthState, NormalisationOfAccountBreachSettings) {
  // Matching is exact, with no trimming or case folding: " hibp_api_key" and "HIBP_API_KEY" fall
  // back to the proxy just as "other" does.
  const std::pair<std::string, std::string> providers[] = {
      {"HIBP_API_KEY", "tessaryn_proxy"},  {" hibp_api_key", "tessaryn_proxy"}, {"", "tessaryn_proxy"},
      {"other", "tessaryn_proxy"},         {"hibp_api_key", "hibp_api_key"},     {"tessaryn_proxy", "tessaryn_proxy"},
  };
  for (const auto& [stored, normalised] : providers) {
    PasswordHealthState state;
    state.account_breach.provider = stored;
    normalize_password_health_state(state);
    // The quotes make an empty value or a leading space visible in a failure message.
    EXPECT_EQ(state.account_breach.provider, normalised) << '"' << stored << '"';
  }

  // The lower bound here is 1, not the 30 of stale_password_days, so 0 becomes 1 while the upper
  // bound is again 3650.
  const std::pair<std::uint32_t, std::uint32_t> reminders[] = {{0, 1}, {1, 1}, {30, 30}, {3650, 3650}, {5000, 3650}};
  for (const auto& [stored, normalised] : reminders) {
    PasswordHealthState state;
    state.account_breach.remind_every_days = stored;
    normalize_password_health_state(state);
    EXPECT_EQ(state.account_breach.remind_every_days, normalised) << stored;
  }

  // The key and its flag stay as stored, even when they disagree.
  PasswordHealthState keyed;
  keyed.account_breach.hibp_api_key = "stored-key";
  keyed.account_breach.hibp_api_key_configured = false;
  normalize_password_health_state(keyed);
  EXPECT_EQ(keyed.account_breach.hibp_api_key, "stored-key");
  EXPECT_FALSE(keyed.account_breach.hibp_api_key_configured);
}

TEST(PasswordHealthState, NormalisationRevokesFullEmailOnlyWhileStealerLogIsOff) {
  // The stealer log is disabled by default, so setting the authorisation alone is enough to reach
  // the revoking case.
  PasswordHealthState off;
  off.stealer_log.full_email_authorized = true;
  normalize_password_health_state(off);
  EXPECT_FALSE(off.stealer_log.full_email_authorized);

  // Switched on without consent: the other rules are not re-checked on load.
  PasswordHealthState on;
  on.stealer_log.enabled = true;
  on.stealer_log.explicit_consent = false;
  on.stealer_log.full_email_authorized = true;
  // Copied after the last assignment and compared as a whole, so a change to any compared member
  // would show.
  const StealerLogSettings before = on.stealer_log;
  normalize_password_health_state(on);
  EXPECT_EQ(on.stealer_log, before);
}

// One call of next_page_offset and its answer; an empty next means no further page.
struct PageCase {
  std::uint64_t total, offset, limit, cap;
  std::optional<std::uint64_t> next;
};

TEST(HealthAnswers, NextOffsetOfAPage) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // The limit is brought into 1 to cap, added to the offset, and the sum is returned only while it
  // is below total. From 500 with limit 1000, a cap of 500 gives 1000 and a cap of 200 gives 700,
  // both below 1200. Of 10 entries, a page of 9 leads to 9, but a page of 10 reaches the total and
  // gives nothing.
  const PageCase cases[] = {
      {3, 0, 0, kPasswordBreachPageCap, 1},            // limit 0 means a page of one
      {1200, 500, 1000, kPasswordBreachPageCap, 1000},  // capped at 500
      {1200, 500, 1000, kAccountBreachPageCap, 700},    // capped at 200
      {1200, 1199, 1, kPasswordBreachPageCap, std::nullopt},
      {0, 0, 10, kPasswordBreachPageCap, std::nullopt},
      {10, 50, 5, kAccountBreachPageCap, std::nullopt},  // offset beyond the list
      {3, 2, 0, kPasswordBreachPageCap, std::nullopt},
      {10, 0, 9, kPasswordBreachPageCap, 9},
      {10, 0, 10, kPasswordBreachPageCap, std::nullopt},
      {5, kMax, kMax, kPasswordBreachPageCap, std::nullopt},  // no overflow
  };
  for (const auto& c : cases)
    EXPECT_EQ(next_page_offset(c.total, c.offset, c.limit, c.cap), c.next)
        << c.total << " " << c.offset << " " << c.limit << " " << c.cap;
}

// The helper writes a key and value into an object the caller has opened and must close; the comma
// after an earlier member comes from the writer.
TEST(HealthAnswers, NextOffsetFieldIsANumberOrNull) {
  json::JsonOut out;
  out.begin_object();
  out.key("processedFields");
  out.u64(3);
  write_next_offset_field(out, 1000);
  out.end_object();
  EXPECT_EQ(out.str(), R"({"processedFields":3,"nextOffset":1000})");

  // The last page still carries the key, with an explicit null.
  json::JsonOut none;
  none.begin_object();
  write_next_offset_field(none, std::nullopt);
  none.end_object();
  EXPECT_EQ(none.str(), R"({"nextOffset":null})");
}

TEST(HealthAnswers, CountsTallyNonIgnoredSeveritiesAndTypes) {
  EXPECT_TRUE(count_health_issues({}).empty());
  // Ignored issues leave no entry at all, not even one with a zero count.
  const IssueTally all_ignored[] = {{"high", "weak_password", true}, {"low", "stale_password", true}};
  EXPECT_TRUE(count_health_issues(all_ignored).empty());

  // The first two issues give high 2 and one of each type. The ignored third adds no "medium" and
  // leaves weak_password at 1.
  const IssueTally issues[] = {{"high", "weak_password", false},
                               {"high", "reused_password", false},
                               {"medium", "weak_password", true}};
  EXPECT_EQ(count_health_issues(issues), (HealthCounts{{"high", 2}, {"weak_password", 1}, {"reused_password", 1}}));

  // Severities and issue types share the one map.
  const IssueTally same_text[] = {{"x", "x", false}};
  // One issue adds one for its severity and one for its type, so equal texts reach 2. The sum of
  // the map is therefore not the number of issues.
  EXPECT_EQ(count_health_issues(same_text), (HealthCounts{{"x", 2}}));
}

TEST(HealthAnswers, CountsFieldIsAnObjectInAnyOrder) {
  json::JsonOut empty;
  empty.begin_object();
  // An empty map still writes the key, with {} as its value; with no entries to order, the text
  // can be compared directly.
  write_counts_field(empty, {});
  empty.end_object();
  EXPECT_EQ(empty.str(), R"({"counts":{}})");

  json::JsonOut out;
  out.begin_object();
  write_counts_field(out, HealthCounts{{"high", 2}, {"weak_password", 1}, {"reused_password", 1}});
  out.end_object();
  // Both sides are parsed because the order of the entries is not part of the contract.
  EXPECT_EQ(nlohmann::json::parse(out.str()),
            nlohmann::json::parse(R"({"counts":{"high":2,"reused_password":1,"weak_password":1}})"));
}

}  // namespace
}  // namespace tessaryn::vault
