#pragma once
// The rules the per-record analysis runs at three points of its sequence: for every filled
// password or API-secret field the weak, stale and breached rules and its reuse candidate; the
// two-factor hint; and one account-exposure issue per breach of the account field. They judge
// the text and read the stored results of the online checks; no network, no state.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vault/model/field_classification.hpp"
#include "password_health/issues.hpp"
#include "vault/model/types.hpp"

namespace tessaryn::health {

// What the per-record analysis has worked out about a record before its field pass.
struct RecordFacts {
  const vault::VaultData& vault;
  const vault::Record& record;
  const vault::Template& tmpl;
  std::string_view category_name;  // "未知类目" when the category is missing
  std::string_view site_host;      // empty unless a website login with a readable primary URL
  const vault::KeyedValue& username_field;
  bool website_login = false;
  std::chrono::system_clock::time_point now;
};

// The weak, stale and breached rules for one field of kind Password or ApiSecret with a
// non-empty value, then its reuse candidate.
void append_password_field_issues(const RecordFacts& facts, const vault::TemplateField& field, std::string_view value,
                                  std::vector<PasswordReuseCandidate>& candidates, std::vector<HealthIssue>& issues);
// "two_factor_not_enabled" for a website login on a site known to offer two-step verification.
void append_two_factor_issue(const RecordFacts& facts, std::vector<HealthIssue>& issues);
// One issue per breach the stored account check found for the account field.
void append_account_exposure_issues(const RecordFacts& facts, std::vector<HealthIssue>& issues);

// ---- the tests the weak-password rule is made of ----

// 0 to 4: a Lowercase character, an Uppercase one, an ASCII digit, a symbol (neither alphabetic
// nor numeric: Nd, Nl, No).
int count_character_classes(std::string_view text);
// The identity, trimmed, lower-cased and cut before its first "@", has at least 3 characters and
// occurs in the (lower-cased) password.
bool password_contains_identity(std::string_view lower_password, std::string_view identity);
// The text, trimmed and lower-cased, is one of the eleven most common passwords.
bool matches_common_password_list(std::string_view text);
// The text ends with the four digits of a year from `first` to `last`, or with them and "!".
bool ends_with_year_in(std::string_view text, int first, int last);

// The adjacent-chunk test looks at no more than this many leading bytes: it is quadratic in what
// it examines, and a field may hold a megabyte.
inline constexpr std::size_t kAdjacentChunkWindow = 4096;
// Two equal chunks of 2 or more bytes stand right next to each other within the window.
bool has_adjacent_equal_chunks(std::string_view value);

struct WeakPasswordVerdict {
  std::vector<std::string_view> reasons;  // sorted by their bytes, each once; empty: not weak
  std::string_view severity;              // "critical", "high" or "medium" when there are reasons
};
// The weak-password reasons of a value, given the account name, the site host and the title.
WeakPasswordVerdict judge_weak_password(std::string_view value, std::string_view username,
                                        std::string_view site_host, std::string_view title);

// A date in one of the zero-padded forms of a pattern made of %Y (four digits), %m, %d (two
// digits) and literal characters; none for any other text or a day the calendar lacks. A
// conversion given twice must read the same number both times.
std::optional<std::chrono::year_month_day> read_pattern_date(std::string_view text, std::string_view pattern);

}  // namespace tessaryn::health
