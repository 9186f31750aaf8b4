/*
 * Judges the password and account fields of one record and appends what it finds to the caller's
 * lists. A password is tested for weakness, for age and against the breach results already cached
 * in the vault, and is then handed on as a candidate for the cross-record checks. Two-step
 * verification and account breaches are judged separately, from the site host and the cached
 * account results. The input arrives in RecordFacts, which is only read. Where a finding has
 * evidence, it is attached to the issue appended just before it.
 */
#include "password_health/password_rules.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <unicode/uchar.h>

#include "common/time.hpp"
#include "common/unicode.hpp"
#include "common/utf8.hpp"

namespace tessaryn::health {

namespace {

constexpr std::string_view kCommonPasswords[] = {"123456",   "password", "123456789", "qwerty",
                                                 "12345678", "111111",   "abc123",    "password1",
                                                 "iloveyou", "admin",    "welcome"};
// An upper bound on the length of the entries above. The early exit in
// matches_common_password_list relies on it, so a longer entry needs a higher value here.
constexpr std::size_t kLongestCommonPassword = 11;
// Searched for inside the lowered password, so entries must be lower case.
constexpr std::string_view kKeyboardRuns[] = {"qwerty", "asdf", "zxcv", "1qaz", "qazwsx"};
constexpr std::string_view kTwoStepSites[] = {"google.com", "github.com", "microsoft.com", "apple.com",
                                              "amazon.com"};
// The order matters: the first of these keys with a non-blank value decides, and the later ones
// are not read.
constexpr std::string_view kTwoFactorKeys[] = {"two_factor_status", "2fa_status", "mfa_status"};
// Bits per character by the number of character classes: log2 of 26, 52, 62 and 94.
constexpr double kBitsPerCharacter[] = {0.0, 4.700439718141092, 5.700439718141092, 5.954196310386875,
                                        6.554588851677638};

constexpr std::string_view kTooShort = "密码长度不足 12 个字符";
constexpr std::string_view kCommon = "属于常见密码或常见短语";
constexpr std::string_view kRepeatedCharacters = "字符重复过多";
constexpr std::string_view kRepeatedChunks = "包含重复片段";
constexpr std::string_view kSequence = "包含连续字母或数字";
constexpr std::string_view kKeyboardRun = "包含常见键盘序列";
constexpr std::string_view kHasUsername = "密码包含用户名或邮箱前缀";
constexpr std::string_view kHasSiteName = "密码包含网站名称";
constexpr std::string_view kHasTitle = "密码包含记录标题";
constexpr std::string_view kOneClass = "字符类型单一";
constexpr std::string_view kAllDigits = "密码全部为数字";
constexpr std::string_view kShortAllLetters = "短密码全部为字母";
constexpr std::string_view kYearEnding = "使用简单单词加年份或符号";
constexpr std::string_view kLowStrength = "估算强度过低";

constexpr std::string_view kStealerSuggestion = "检查本机安全、账号登录活动并立即更换密码";
constexpr std::string_view kAccountSuggestion = "检查账号登录活动、开启两步验证，并确认当前密码是否已更换";

// Covers every Unicode number category, so that a character like ½ is not taken for a symbol.
// profile_of asks it only about non-ASCII characters.
bool is_numeric(char32_t c) {
  const auto type = u_charType(static_cast<UChar32>(c));
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}
bool is_alphabetic(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC);
}

// What one pass over the characters of a value tells the weak-password rule.
struct CharacterProfile {
  // Both all_ flags start true and are only ever cleared, so for an empty text they both stay
  // true.
  std::size_t chars = 0;
  bool lower = false, upper = false, digit = false, symbol = false;
  bool all_digits = true, all_letters = true;
  bool four_in_a_row = false;

  int classes() const { return int(lower) + int(upper) + int(digit) + int(symbol); }
};

CharacterProfile profile_of(std::string_view text) {
  CharacterProfile p;
  char32_t previous = 0;
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size();) {
    Utf8Char ch = decode_utf8(text, i);
    // The length of 1 also keeps the loop moving; with 0 it would never end. Stray bytes all
    // become U+FFFD, so four of them in a row count as one repeated character.
    if (ch.length == 0) ch = {0xFFFD, 1};  // a stray byte counts as one character of its own
    i += ch.length;
    const char32_t c = ch.code_point;
    ++p.chars;
    // The run restarts at 1 on each change: "aaab" counts 1, 2, 3, 1 and is not flagged, while
    // "aaaa" reaches 4.
    run = (p.chars > 1 && c == previous) ? run + 1 : 1;
    previous = c;
    if (run >= 4) p.four_in_a_row = true;
    const bool ascii_digit = c >= '0' && c <= '9';
    const bool alphabetic = is_alphabetic(c);
    if (c < 0x80) {
      p.lower |= c >= 'a' && c <= 'z';
      p.upper |= c >= 'A' && c <= 'Z';
      // ASCII spaces and control characters count as symbols too, being neither letters nor
      // digits.
      p.symbol |= !alphabetic && !ascii_digit;
    } else {
      // A letter without case, such as a Chinese character, is alphabetic but neither lower nor
      // upper, so it adds no class. A password made only of such letters has zero classes.
      p.lower |= u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_LOWERCASE) != 0;
      p.upper |= u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_UPPERCASE) != 0;
      p.symbol |= !alphabetic && !is_numeric(c);
    }
    p.digit |= ascii_digit;
    p.all_digits &= ascii_digit;
    p.all_letters &= alphabetic;
  }
  return p;
}

// Three bytes in a row that each go up by one, or each go down by one (wrapping at 256).
bool has_byte_sequence(std::string_view text) {
  // Written as i + 2 < size because size() - 2 would wrap around for texts shorter than two bytes.
  for (std::size_t i = 0; i + 2 < text.size(); ++i) {
    const auto a = static_cast<std::uint8_t>(text[i]);
    const auto b = static_cast<std::uint8_t>(text[i + 1]);
    const auto c = static_cast<std::uint8_t>(text[i + 2]);
    // The casts bring the sums back to one byte, since uint8_t arithmetic is done in int. "abc"
    // (97, 98, 99) matches the rising test and "321" the falling one, while "abd" matches neither.
    if ((b == std::uint8_t(a + 1) && c == std::uint8_t(b + 1)) || (b == std::uint8_t(a - 1) && c == std::uint8_t(b - 1)))
      return true;
  }
  return false;
}

bool has_any_of(std::string_view text, std::span<const std::string_view> words) {
  return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return text.find(w) != text.npos; });
}

// "example.com" gives "example". Without a dot, find returns npos and the whole host is kept.
std::string_view first_label(std::string_view host) { return host.substr(0, host.find('.')); }

// The host is the domain or one of its sub-domains.
bool is_on_domain(std::string_view host, std::string_view domain) {
  // The empty domain must be refused here, because every host ends with an empty text.
  if (host.empty() || domain.empty()) return false;
  if (host == domain) return true;
  // The dot check stops look-alikes: "mail.google.com" has a dot just before "google.com", but
  // "notgoogle.com" has a "t" there. Bytes are compared as they are, so host and domain must be in
  // the same case.
  return host.size() > domain.size() && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.';
}

void append_issue(const RecordFacts& facts, std::vector<HealthIssue>& issues, std::string_view type,
                  std::string_view severity, std::string_view field_key, std::vector<std::string> reasons,
                  std::string_view suggestion) {
  issues.push_back(build_record_issue(facts.record, std::string(type), std::string(severity), std::string(field_key),
                                      std::string(facts.category_name), std::move(reasons), std::string(suggestion)));
}

// Returns the first matching entry, or null if the field has no cached result. The pointer leads
// into the vault's own list, so it is valid only while that list is unchanged.
const vault::BreachCheckCache* find_breach_result(const RecordFacts& facts, std::string_view field_key) {
  for (const vault::BreachCheckCache& entry : facts.vault.password_health.breach_results)
    if (entry.record_id == facts.record.id && entry.field_key == field_key) return &entry;
  return nullptr;
}

// The calendar date of an RFC 3339 text in the offset the text itself is written in.
std::optional<std::chrono::year_month_day> local_date_of(std::string_view text) {
  auto parsed = parse_rfc3339_parts(text);
  if (!parsed) return std::nullopt;
  // "2024-05-01T00:30:00+02:00" is 22:30 on 30 April in UTC; adding the 120 minutes back gives 1
  // May, the date as written.
  const auto local = parsed->utc + std::chrono::minutes(parsed->offset_minutes);
  return std::chrono::year_month_day(std::chrono::floor<std::chrono::days>(local));
}

// Some password or API-secret field of the template was changed after the breach date.
bool password_changed_after(const RecordFacts& facts, std::string_view breach_date) {
  const auto breached = read_pattern_date(breach_date, "%Y-%m-%d");
  // An unreadable breach date counts as not changed, so the caller keeps the higher severity.
  if (!breached) return false;
  for (const vault::TemplateField& f : facts.tmpl.fields) {
    if (!vault::is_password_like_field(f)) continue;
    auto it = facts.record.field_security_metadata.find(f.key);
    if (it == facts.record.field_security_metadata.end()) continue;
    // Only a strictly later date counts. A change on the day of the breach may have come before
    // it, so it is not accepted as proof.
    if (auto changed = local_date_of(it->second.secret_updated_at);
        changed && std::chrono::sys_days(*changed) > std::chrono::sys_days(*breached))
      return true;
  }
  return false;
}

}  // namespace

int count_character_classes(std::string_view text) { return profile_of(text).classes(); }

bool password_contains_identity(std::string_view lower_password, std::string_view identity) {
  std::string lowered = lower_text(trim_white_space(identity));
  const std::string_view part = std::string_view(lowered).substr(0, lowered.find('@'));
  return utf8_code_point_count(part) >= 3 && lower_password.find(part) != lower_password.npos;
}

bool matches_common_password_list(std::string_view text) {
  const std::string_view trimmed = trim_white_space(text);
  // Every character lowers to at least one byte, so a longer text can never match.
  if (trimmed.size() > 4 * kLongestCommonPassword) return false;
  const std::string lowered = lower_text(trimmed);
  // The whole trimmed text must equal an entry: "Password1" matches "password1", but "password12"
  // does not.
  return std::find(std::begin(kCommonPasswords), std::end(kCommonPasswords), lowered) != std::end(kCommonPasswords);
}

bool ends_with_year_in(std::string_view text, int first, int last) {
  // At most one exclamation mark is dropped: "summer2024!" is read as 2024, but in "summer2024!!"
  // the last four characters are "024!" and fail.
  if (text.ends_with('!')) text.remove_suffix(1);
  if (text.size() < 4) return false;
  int year = 0;
  for (const char c : text.substr(text.size() - 4)) {
    if (c < '0' || c > '9') return false;
    year = year * 10 + (c - '0');
  }
  return year >= first && year <= last;
}

bool has_adjacent_equal_chunks(std::string_view value) {
  // The passes below cost time proportional to the square of the window, so a very long value is
  // cut first; a repeat beyond the window is not seen.
  const std::string_view window = value.substr(0, kAdjacentChunkWindow);
  const std::size_t n = window.size();
  if (n < 4) return false;
  // For each chunk length k, bytes i..i+k-1 equal i+k..i+2k-1 exactly when k positions in a row
  // match the byte k further on: one linear pass per k.
  for (std::size_t k = 2; k <= n / 2; ++k) {
    std::size_t run = 0;
    for (std::size_t j = 0; j + k < n; ++j) {
      if (window[j] != window[j + k]) {
        run = 0;
      } else if (++run == k) {
        return true;
      }
    }
  }
  return false;
}

// Runs every check and collects all the reasons, rather than stopping at the first. Length and
// classes are measured on the original value, because lowering would hide the upper-case class;
// the text searches use the lowered copy so that case does not matter.
WeakPasswordVerdict judge_weak_password(std::string_view value, std::string_view username,
                                        std::string_view site_host, std::string_view title) {
  std::string lowered = lower_text(value);
  // The lowered copy is as secret as the password, so it goes straight into a SecretString and the
  // checks below read it only through view().
  const SecretString lower = SecretString::take(lowered);
  const CharacterProfile profile = profile_of(value);
  const bool common = matches_common_password_list(value);

  WeakPasswordVerdict verdict;
  auto& reasons = verdict.reasons;
  if (profile.chars < 12) reasons.push_back(kTooShort);
  if (common) reasons.push_back(kCommon);
  if (profile.four_in_a_row) reasons.push_back(kRepeatedCharacters);
  if (has_adjacent_equal_chunks(value)) reasons.push_back(kRepeatedChunks);
  if (has_byte_sequence(lower.view())) reasons.push_back(kSequence);
  if (has_any_of(lower.view(), kKeyboardRuns)) reasons.push_back(kKeyboardRun);
  if (password_contains_identity(lower.view(), username)) reasons.push_back(kHasUsername);
  if (password_contains_identity(lower.view(), first_label(site_host))) reasons.push_back(kHasSiteName);
  if (password_contains_identity(lower.view(), title)) reasons.push_back(kHasTitle);
  if (profile.classes() < 2) reasons.push_back(kOneClass);
  if (profile.all_digits) reasons.push_back(kAllDigits);
  if (profile.all_letters && profile.chars < 20) reasons.push_back(kShortAllLetters);
  if (ends_with_year_in(lower.view(), 1900, 2099)) reasons.push_back(kYearEnding);
  // Seven characters of all four classes give 7 × 6.55 = 45.9 bits and are flagged; eight give
  // 52.4 and are not. With a single class, ten characters give 47.0 and are flagged, and eleven
  // give 51.7.
  if (kBitsPerCharacter[profile.classes()] * static_cast<double>(profile.chars) < 50.0) reasons.push_back(kLowStrength);

  // The order of the reasons follows their bytes, not the order of the checks. unique removes only
  // neighbours, so it depends on this sort.
  std::sort(reasons.begin(), reasons.end());
  reasons.erase(std::unique(reasons.begin(), reasons.end()), reasons.end());
  // The severity is set only when there is a reason. "summer2024" with no matching identity has
  // two, too short and a year ending, and is medium; with the title "Summer" it gains a third and
  // becomes high. Fewer than 8 characters, or a common password, is critical whatever the count.
  if (!reasons.empty())
    verdict.severity = (profile.chars < 8 || common) ? "critical" : reasons.size() >= 3 ? "high" : "medium";
  return verdict;
}

std::optional<std::chrono::year_month_day> read_pattern_date(std::string_view text, std::string_view pattern) {
  // -1 marks a part not read yet, so a pattern that lacks the year, month or day is refused at the
  // end.
  int year = -1, month = -1, day = -1;
  std::size_t at = 0;
  // Reads `width` digits into `slot`; a second reading must agree with the first.
  const auto number = [&](int width, int& slot) {
    // The position never passes the end of the text, so this subtraction cannot wrap.
    if (text.size() - at < std::size_t(width)) return false;
    int n = 0;
    for (int k = 0; k < width; ++k) {
      const char c = text[at + k];
      if (c < '0' || c > '9') return false;
      n = n * 10 + (c - '0');
    }
    at += width;
    if (slot >= 0 && slot != n) return false;
    slot = n;
    return true;
  };
  for (std::size_t p = 0; p < pattern.size(); ++p) {
    if (pattern[p] == '%' && p + 1 < pattern.size()) {
      const char conversion = pattern[++p];
      const bool read = conversion == 'Y'   ? number(4, year)
                        : conversion == 'm' ? number(2, month)
                        : conversion == 'd' ? number(2, day)
                                            : false;
      if (!read) return std::nullopt;
    } else {
      if (at >= text.size() || text[at] != pattern[p]) return std::nullopt;
      ++at;
    }
  }
  // The text must be used up completely, so a date followed by a time is refused.
  if (at != text.size() || year < 0 || month < 0 || day < 0) return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(unsigned(month)),
                                         std::chrono::day(unsigned(day))};
  // The digits alone allow 2024-02-30 or month 13; ok() rejects dates that are not in the
  // calendar.
  if (!date.ok()) return std::nullopt;
  return date;
}

// Appends up to three issues for one field, in the order weak, stale, breached, and then exactly
// one candidate. The candidate is added even when the field has no issue, because reuse can only
// be judged across all the fields.
void append_password_field_issues(const RecordFacts& facts, const vault::TemplateField& field, std::string_view value,
                                  std::vector<PasswordReuseCandidate>& candidates, std::vector<HealthIssue>& issues) {
  const vault::Record& record = facts.record;

  const WeakPasswordVerdict weak = judge_weak_password(value, facts.username_field.value, facts.site_host, record.title);
  if (!weak.reasons.empty())
    append_issue(facts, issues, "weak_password", weak.severity, field.key,
                 std::vector<std::string>(weak.reasons.begin(), weak.reasons.end()), "使用密码生成器创建唯一强密码");

  // A field without metadata, or with an unreadable change time, gets no stale issue: its age is
  // unknown, not old.
  if (auto it = record.field_security_metadata.find(field.key); it != record.field_security_metadata.end())
    if (auto changed = parse_rfc3339_parts(it->second.secret_updated_at)) {
      const auto changed_at = std::chrono::system_clock::time_point(changed->utc) +
                              std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                  std::chrono::nanoseconds(changed->nanoseconds));
      const auto days = std::chrono::duration_cast<std::chrono::days>(facts.now - changed_at).count();
      // The count is truncated to whole days, so with a limit of 90 a password aged 89 days and 23
      // hours is not yet reported. Comparing as signed 64-bit keeps the negative count of a future
      // change date from turning into a huge age.
      if (days >= std::int64_t{facts.vault.password_health.stale_password_days})
        append_issue(facts, issues, "stale_password", "low", field.key,
                     {"密码已约 " + std::to_string(days) + " 天未更换"}, "结合账号风险判断是否需要轮换");
    }

  const vault::BreachCheckCache* breach = find_breach_result(facts, field.key);
  // A cached entry without a verdict counts as not breached, so an unfinished check raises no
  // alarm.
  const bool breached = breach != nullptr && breach->breached.value_or(false);
  if (breached) {
    append_issue(facts, issues, "breached_password", "critical", field.key,
                 {"此密码已确认出现在已知泄露密码库中，出现次数为" + std::to_string(breach->breach_count.value_or(0)) +
                  "次。建议立即更换，并检查是否在其他账号重复使用。"},
                 "立即在网站修改密码，并用生成器创建唯一密码");
    ExposureFinding e;
    e.finding_type = "password_value_breached";
    e.target_type = "password";
    e.status = "breached";
    e.exact_match = true;
    // The optional is passed on as it is: with no known count the evidence holds null, although
    // the sentence above shows 0.
    e.occurrence_count = breach->breach_count;
    e.provider = breach->provider.empty() ? "pwned_passwords" : breach->provider;
    e.provider_version = breach->provider_version;
    e.checked_at = breach->checked_at;
    e.signals = {"password_value_breached"};
    // back() is the breached_password issue appended above; nothing may be appended between the
    // two, or the evidence lands on the wrong issue.
    issues.back().exposure = std::move(e);
  }

  PasswordReuseCandidate c;
  // A count is handed on only for a confirmed breach, so later checks can take its presence as a
  // sign of one.
  if (breached) c.breach_count = breach->breach_count;
  c.record_id = record.id;
  c.field_key = field.key;
  c.secret = SecretString(value);
  c.username = facts.username_field.value;
  c.record_title = record.title;
  c.site_host = facts.site_host;
  c.category_id = record.category_id;
  c.project_id = record.project_id;
  c.template_id = record.template_id;
  candidates.push_back(std::move(c));
}

void append_two_factor_issue(const RecordFacts& facts, std::vector<HealthIssue>& issues) {
  if (!facts.website_login) return;
  if (std::none_of(std::begin(kTwoStepSites), std::end(kTwoStepSites),
                   [&](std::string_view site) { return is_on_domain(facts.site_host, site); }))
    return;
  const auto status = first_filled_field_value(facts.record, kTwoFactorKeys);
  // No filled status counts as not enabled. Any text other than these two values, compared exactly
  // as stored, counts as enabled and ends the check.
  if (status && *status != "not_configured" && *status != "disabled") return;
  // The field key is fixed even if the status came from one of the other keys, so the issue id and
  // any ignore rule for it stay the same.
  append_issue(facts, issues, "two_factor_not_enabled", "medium", "two_factor_status",
               {"该网站在本地可信能力表中支持两步验证，但记录未标记启用"}, "在网站开启两步验证后更新状态");
}

void append_account_exposure_issues(const RecordFacts& facts, std::vector<HealthIssue>& issues) {
  const std::string& key = facts.username_field.key;
  // Without an account field there is nothing to match against the cached results.
  if (key.empty()) return;
  const vault::AccountBreachCheckCache* entry = nullptr;
  for (const vault::AccountBreachCheckCache& e : facts.vault.password_health.account_breach_results)
    if (e.record_id == facts.record.id && e.field_key == key) {
      entry = &e;
      break;
    }
  if (entry == nullptr || entry->status != "breached" || entry->breaches.empty()) return;

  // Each breach gives its own issue. Breaches that end up with the same type share one issue id,
  // so an ignore rule for that type covers them all.
  for (const vault::AccountBreachMatch& m : entry->breaches) {
    const bool trusted = m.is_verified && !m.is_fabricated && !m.is_spam_list;
    const bool password_class = std::any_of(m.data_classes.begin(), m.data_classes.end(),
                                            [](const std::string& c) { return ascii_iequals(c, "passwords"); });
    const bool correlated = is_on_domain(facts.site_host, m.breach_domain);
    const bool changed_after = password_changed_after(facts, m.breach_date);

    // The first branch that fits decides. An untrusted breach stays informational whatever else
    // holds. For a trusted one outside stealer logs, dated 2023-06-01 on the record's own domain,
    // a password changed on 2023-06-02 gives medium, while one changed on 2023-06-01 still gives
    // high. A stealer log on the record's domain stays critical even after a change. With no
    // branch taken, a trusted breach is medium.
    std::string_view type = "account_in_breach", severity = "medium";
    if (!trusted) {
      severity = "informational";
    } else if (m.is_stealer_log && correlated) {
      type = "stealer_log_domain_match", severity = "critical";
    } else if (correlated) {
      type = "account_and_domain_correlated", severity = changed_after ? "medium" : "high";
    } else if (password_class) {
      type = "account_in_password_breach", severity = changed_after ? "medium" : "high";
    }

    std::vector<std::string> reasons{"账号出现在已知泄露事件“" + (m.breach_title.empty() ? m.breach_name : m.breach_title) +
                                     "”中"};
    // The reasons are added independently of the chosen type, so they can name facts that the type
    // and severity leave out, such as exposed passwords in an untrusted breach.
    if (password_class) reasons.emplace_back("该事件公开数据类型包含密码");
    if (correlated) reasons.emplace_back("泄露事件域名与当前记录网站一致");
    if (changed_after) reasons.emplace_back("当前密码记录显示在该泄露日期后已经更新");
    // The suggestion depends only on the stealer-log flag, so an untrusted or unrelated stealer
    // log still gets the advice to check the device.
    append_issue(facts, issues, type, severity, key, std::move(reasons),
                 m.is_stealer_log ? kStealerSuggestion : kAccountSuggestion);

    ExposureFinding e;
    e.finding_type = std::string(type);
    e.target_type = "account";
    e.status = "breached";
    e.exact_match = true;
    e.provider = "hibp_account_range";
    e.provider_version = entry->provider_version;
    e.checked_at = entry->checked_at;
    e.breach_name = m.breach_name;
    e.breach_title = m.breach_title;
    e.breach_domain = m.breach_domain;
    e.breach_date = m.breach_date;
    e.data_classes = m.data_classes;
    e.password_changed_after_breach = changed_after;
    // The signals record every fact that holds, including those the type selection passed over,
    // and so explain why a breach was downgraded. Their order is fixed by these lines.
    e.signals.emplace_back("account_in_breach");
    if (password_class) e.signals.emplace_back("account_in_password_breach");
    if (correlated) e.signals.emplace_back("account_and_domain_correlated");
    if (m.is_stealer_log) e.signals.emplace_back("stealer_log_domain_match");
    if (m.is_malware) e.signals.emplace_back("malware_source");
    if (m.is_spam_list) e.signals.emplace_back("spam_list");
    if (!m.is_verified) e.signals.emplace_back("unverified_breach");
    if (m.is_fabricated) e.signals.emplace_back("fabricated_breach");
    if (changed_after) e.signals.emplace_back("password_changed_after_breach");
    issues.back().exposure = std::move(e);
  }
}

}  // namespace tessaryn::health
