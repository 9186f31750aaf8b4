/*
 * Checks one record against its template and the vault, and appends what it finds to the caller's
 * lists in the order the checks run. analyze_record_health resolves the category and template,
 * gathers the shared values in an Analysis, and passes that through the URL, username, browser,
 * per-field and missing-password rules. Order matters: check_urls fills in site_host, so facts()
 * is taken after it and hands that host to the password, two-factor and exposure rules. Rules here
 * report through Analysis::add, which files an issue under the category name, or add_on, which
 * files it under a host.
 */
#include "password_health/record_rules.hpp"

#include <algorithm>

#include "common/unicode.hpp"
#include "common/utf8.hpp"
#include "password_health/password_rules.hpp"

namespace tessaryn::health {

namespace {

using vault::Record;
using vault::Template;
using vault::VaultData;
namespace chr = std::chrono;

constexpr std::string_view kUnknownCategory = "未知类目";
// Listed by preference: primary_url_field takes the first of these keys that has a filled value.
// It compares them exactly, while is_url_field trims and lowers the key before it looks in
// kUrlKeys.
constexpr std::string_view kPrimaryUrlKeys[] = {"url", "login_url", "website", "site_url"};
constexpr std::string_view kUrlKeys[] = {"url", "website", "site_url", "login_url", "panel_url", "admin_url"};
// These keys overrule the field type, so a field "host" of type "url" is still not a URL field.
constexpr std::string_view kNotUrlKeys[] = {"ip",      "name",     "host",     "port",       "title",
                                            "db_host", "address",  "hostname", "ip_address", "server_host"};
// Searched for as substrings of lowered text, so "expire" also finds "expire_at". A new entry has
// to be in lower case to match at all.
constexpr std::string_view kExpiryWords[] = {"expiry", "expire", "到期", "有效期"};
// Tried in this order; a year and month alone mean the first of that month.
constexpr std::string_view kDatePatterns[] = {"%Y-%m-%d", "%Y/%m/%d", "%Y-%m", "%m/%Y"};

template <std::size_t N>
bool is_one_of(std::string_view text, const std::string_view (&list)[N]) {
  return std::find(std::begin(list), std::end(list), text) != std::end(list);
}

bool is_blank_text(std::string_view text) { return trim_white_space(text).empty(); }

// An absent field and an empty one look the same to the caller. The view points into the record,
// so it lasts only while that field stays unchanged.
std::string_view value_of(const Record& record, const std::string& key) {
  auto it = record.fields.find(key);
  return it == record.fields.end() ? std::string_view() : std::string_view(it->second);
}

// Gives a pointer into the list, or null when no id matches; with duplicate ids the first one
// wins.
template <typename T>
const T* find_by_id(const std::vector<T>& list, std::string_view id) {
  for (const T& x : list)
    if (x.id == id) return &x;
  return nullptr;
}

// The template's type, trimmed, without one leading "custom_": a copy is judged like its source.
std::string_view base_template_type(const Template& t) {
  std::string_view type = trim_white_space(t.type);
  // Just one prefix goes: "custom_website" becomes "website", "custom_custom_template" becomes
  // "custom_template", and "custom_template" becomes "template".
  if (type.starts_with("custom_")) type.remove_prefix(7);
  return type;
}

std::optional<std::string_view> filled(const Record& record, std::initializer_list<std::string_view> keys) {
  return first_filled_field_value(record, std::span(keys.begin(), keys.size()));
}
bool has_filled(const Record& record, std::initializer_list<std::string_view> keys) {
  return filled(record, keys).has_value();
}

// Everything one record's rules share, worked out as the sequence goes.
struct Analysis {
  // The vault, record, template and issue list are held by reference, so an Analysis must not
  // outlive the call that builds it.
  const VaultData& vault;
  const Record& record;
  const Template& tmpl;
  // A view into the template's own type text.
  std::string_view base_type;
  std::string category_name;
  bool website_login = false;
  vault::KeyedValue primary_url;
  // Empty until check_urls parses the primary address of a website login. It stays empty for other
  // templates and when that address cannot be parsed.
  std::string site_host;
  vault::KeyedValue username_field;
  std::vector<HealthIssue>& issues;

  void add(std::string_view type, std::string_view severity, std::string_view field_key, std::string_view reason,
           std::string_view suggestion) {
    add_on(category_name, type, severity, field_key, reason, suggestion);
  }
  void add_on(std::string_view site_or_category, std::string_view type, std::string_view severity,
              std::string_view field_key, std::string_view reason, std::string_view suggestion) {
    // The single reason is passed as a span of length one over the parameter, so it is valid only
    // during this call.
    issues.push_back(build_record_issue_from_texts(record, type, severity, field_key, site_or_category,
                                                   std::span(&reason, 1), suggestion));
  }
  RecordFacts facts(chr::system_clock::time_point now) const {
    return RecordFacts{vault, record, tmpl, category_name, site_host, username_field, website_login, now};
  }
};

// The tests on a parsed address are independent, so one address can give several issues: a plain
// HTTP address with a Punycode host gives both http_url and idn_domain.
void check_urls(Analysis& a) {
  vault::TemplateFieldCursor cursor{a.tmpl.fields};
  while (auto field = next_filled_url_field(cursor, a.record)) {
    auto url = normalize_url_value(field->value);
    if (!url) {
      // There is no host to show for an address that does not parse, so the issue goes under the
      // category name and the remaining tests are skipped.
      a.add("invalid_url", "medium", field->key, "网址无法安全解析", "修正网址格式");
      continue;
    }
    // Only the primary address names the site; a filled backup URL is checked but never replaces
    // it.
    if (a.website_login && field->key == a.primary_url.key) a.site_host = url->host;
    const std::string& host = url->host;
    if (url->scheme == "http")
      a.add_on(host, "http_url", "medium", field->key, "登录地址使用未加密 HTTP", "确认网站是否支持 HTTPS");
    if (url->is_ip_address)
      a.add_on(host, "ip_address_login", "low", field->key, "登录地址直接使用 IP", "确认服务器身份和证书");
    if (url->non_default_port)
      a.add_on(host, "non_default_port", "informational", field->key, "登录地址使用非默认端口",
               "确认端口属于预期服务");
    if (url->has_idn || url->has_punycode_label)
      a.add_on(host, "idn_domain", "low", field->key, "域名包含 IDN 或 Punycode",
               "人工确认域名拼写；IDN 本身不代表恶意");
  }
}

bool calls_for_username(const Analysis& a) {
  if (a.base_type == "server" || a.base_type == "website" || a.base_type == "database") return true;
  // An exchange record with neither an email nor a login password has no login yet, so no username
  // is asked for.
  if (a.base_type == "exchange_account") return has_filled(a.record, {"account_email", "login_password"});
  return a.website_login;
}

// Splits the domain list at newlines, commas and semicolons, then looks for a contradiction with
// the match mode and for a list that is too wide. A record can get both issues.
void check_browser_matching(Analysis& a) {
  const auto mode = filled(a.record, {"browser_match_mode"});
  std::vector<std::string_view> domains;
  if (auto list = filled(a.record, {"browser_equivalent_domains"})) {
    std::string_view rest = *list;
    while (true) {
      const std::size_t cut = rest.find_first_of("\n,;");
      const std::string_view piece = trim_white_space(rest.substr(0, cut));
      if (!piece.empty()) domains.push_back(piece);
      // This has to come before the prefix is removed: on the last piece cut is npos, and npos + 1
      // wraps to 0, so the loop would read the same piece for ever. For "a.example, b.example;"
      // the pieces are "a.example", "b.example" and an empty one that was dropped above.
      if (cut == rest.npos) break;
      rest.remove_prefix(cut + 1);
    }
  }
  if (mode && *mode == "never_match") {
    if (domains.empty()) return;
    a.add("browser_match_conflict", "low", "browser_match_mode", "浏览器设置为永不匹配，但仍配置了等价域名",
          "确认是否应清空等价域名或恢复安全匹配模式");
  }
  // Exactly ten domains still pass; the eleventh, a single "*" anywhere, or the entry "localhost"
  // is enough.
  const bool overbroad = domains.size() > 10 || std::any_of(domains.begin(), domains.end(), [](std::string_view d) {
                           return d.find('*') != d.npos || d == "localhost";
                         });
  if (overbroad)
    a.add("equivalent_domain_overbroad", "high", "browser_equivalent_domains", "浏览器等价域名范围可能过宽",
          "仅保留经过确认且必须共享凭据的具体域名");
}

std::optional<chr::year_month_day> read_expiry_date(std::string_view value) {
  const std::string_view trimmed = trim_white_space(value);
  // Supplies the missing day for patterns that have none. "05/2025" becomes "05/2025-01", which
  // "%m/%Y-%d" reads as 1 May 2025.
  const std::string first_of_month = std::string(trimmed) + "-01";
  for (std::string_view pattern : kDatePatterns) {
    if (auto date = read_pattern_date(trimmed, pattern)) return date;
    if (auto date = read_pattern_date(first_of_month, std::string(pattern) + "-%d")) return date;
  }
  return std::nullopt;
}

void check_expiry(Analysis& a, const vault::TemplateField& field, std::string_view value,
                  chr::system_clock::time_point now) {
  // Blank dates are left to the required-field rule, so an optional date that was never filled in
  // gives no issue.
  if (field.field_type != "date" || is_blank_text(value)) return;
  const std::string words = lower_text(field.key + " " + field.label);
  if (std::none_of(std::begin(kExpiryWords), std::end(kExpiryWords),
                   [&](std::string_view w) { return words.find(w) != words.npos; }))
    return;
  const auto date = read_expiry_date(value);
  // Without a date no days can be counted, so the bad format is itself reported instead of being
  // passed over.
  if (!date) {
    a.add("expiry", "medium", field.key, "到期日期格式无效", "修正日期格式");
    return;
  }
  // Both sides are whole UTC days, so the time of day does not matter: a date equal to today gives
  // 0 and counts as expired only from the next day on.
  const auto today = chr::floor<chr::days>(now);
  const auto days = (chr::sys_days(*date) - today).count();
  // The bounds here and below are inclusive: day 90 is still low, day 30 medium and day 7 high.
  if (days > 90) return;
  const std::string in_days = "将在 " + std::to_string(days) + " 天内到期";
  if (days < 0)
    a.add("expiry", "high", field.key, "资料已经过期", "立即更新或续期");
  else if (days <= 7)
    a.add("expiry", "high", field.key, in_days, "尽快更新或续期");
  else if (days <= 30)
    a.add("expiry", "medium", field.key, in_days, "安排更新或续期");
  else
    a.add("expiry", "low", field.key, in_days, "考虑创建提醒");
}

bool needs_password(const Analysis& a) {
  const Record& r = a.record;
  if (a.base_type == "server" || a.base_type == "website") return true;
  if (a.base_type == "database") {
    const auto db_type = filled(r, {"db_type"});
    // A database needs a password unless its type is given as "sqlite", in any ASCII case. An
    // unfilled type does not exempt it.
    return !(db_type && db_type->size() == 6 && ascii_iequals(*db_type, "sqlite"));
  }
  if (a.base_type == "exchange_account") return has_filled(r, {"account_email"});
  if (a.base_type == "wifi") {
    const auto security = filled(r, {"security_type"});
    // With no security type there is nothing to say the network is protected, so no password is
    // demanded.
    if (!security) return false;
    const std::string open = ascii_lower(trim_white_space(*security));
    return open != "无" && open != "none" && open != "open";
  }
  return a.website_login;
}

// Accepts whatever can stand in for a password: a private key for a server, a connection string
// for a database. Types without a list of their own pass when any password-like field of the
// template is filled.
bool has_password(const Analysis& a) {
  const Record& r = a.record;
  if (a.base_type == "server") return has_filled(r, {"password", "ssh_private_key"});
  if (a.base_type == "wifi") return has_filled(r, {"password"});
  if (a.base_type == "database") return has_filled(r, {"password", "connection_string"});
  if (a.base_type == "exchange_account") return has_filled(r, {"login_password"});
  return std::any_of(a.tmpl.fields.begin(), a.tmpl.fields.end(), [&](const vault::TemplateField& f) {
    return vault::is_password_like_field(f) && !is_blank_text(value_of(r, f.key));
  });
}

// The issue needs a field to point at: first a preferred key that the template has, then its first
// password-like field, else an empty key.
void check_missing_password(Analysis& a) {
  if (!needs_password(a) || has_password(a)) return;
  static constexpr std::string_view kExchangeKeys[] = {"login_password"};
  static constexpr std::string_view kOtherKeys[] = {"password", "login_password", "passphrase"};
  // The cast gives both branches one type, as the two arrays differ in length.
  const std::span<const std::string_view> keys =
      a.base_type == "exchange_account" ? std::span<const std::string_view>(kExchangeKeys) : kOtherKeys;
  const auto& fields = a.tmpl.fields;
  std::string_view key;
  // The order of the keys decides, not that of the fields: a template listing "passphrase" before
  // "password" gets "password".
  for (std::string_view candidate : keys)
    if (std::any_of(fields.begin(), fields.end(), [&](const vault::TemplateField& f) { return f.key == candidate; })) {
      key = candidate;
      break;
    }
  if (key.empty())
    if (auto it = std::find_if(fields.begin(), fields.end(), vault::is_password_like_field); it != fields.end())
      key = it->key;
  if (a.base_type == "server")
    a.add("missing_password", "high", key, "服务器记录缺少密码或私钥", "补充密码、SSH 私钥或删除无效记录");
  else
    a.add("missing_password", "high", key, "登录记录缺少密码", "补充密码或删除无效记录");
}

}  // namespace

bool is_url_field(const vault::TemplateField& field) {
  const std::string key = ascii_lower(trim_white_space(field.key));
  // An account field is ruled out first, even when its type is "url". After that a known URL key
  // counts whatever its type, and the type is consulted only for keys in neither list.
  if (vault::is_username_field(field)) return false;
  if (is_one_of(key, kUrlKeys)) return true;
  if (is_one_of(key, kNotUrlKeys)) return false;
  return ascii_iequals(field.field_type, "url");
}

std::optional<vault::KeyedValue> next_filled_url_field(vault::TemplateFieldCursor& cursor, const Record& record) {
  while (cursor.next < cursor.fields.size()) {
    // The cursor moves on before the field is judged, so the next call resumes after this field
    // whether it was returned or skipped.
    const vault::TemplateField& f = cursor.fields[cursor.next++];
    if (!is_url_field(f)) continue;
    if (const std::string_view value = value_of(record, f.key); !is_blank_text(value))
      return vault::KeyedValue{f.key, std::string(value)};
  }
  return std::nullopt;
}

vault::KeyedValue primary_url_field(std::span<const vault::TemplateField> fields, const Record& record) {
  for (std::string_view key : kPrimaryUrlKeys)
    for (const vault::TemplateField& f : fields)
      if (f.key == key) {
        // The value is returned as stored, not trimmed. When it is blank, the search goes on with
        // the next known key.
        if (const std::string_view value = value_of(record, f.key); !is_blank_text(value))
          return {f.key, std::string(value)};
        break;
      }
  vault::TemplateFieldCursor cursor{fields};
  if (auto filled = next_filled_url_field(cursor, record)) return std::move(*filled);
  // Nothing is filled in, so an existing URL field is named to give the missing_url issue a place
  // to point at.
  for (const vault::TemplateField& f : fields)
    if (is_url_field(f)) return {f.key, ""};
  return {"url", ""};
}

bool template_is_website_login(const Template& tmpl) {
  // "custom_template" turns into "template" here, which is why the full type is compared again
  // below.
  const std::string_view base = base_template_type(tmpl);
  if (base == "website") return true;
  // A template of type "custom_template" itself gets the field test as well as its copies.
  if (base != "custom_template" && base != "custom" && trim_white_space(tmpl.type) != "custom_template") return false;
  const auto& fields = tmpl.fields;
  // All three kinds must be present, and one field cannot serve as both account and URL, since
  // is_url_field refuses username fields.
  return std::any_of(fields.begin(), fields.end(), vault::is_username_field) &&
         std::any_of(fields.begin(), fields.end(), is_url_field) &&
         std::any_of(fields.begin(), fields.end(), vault::is_password_like_field);
}

Result<url::NormalizedUrl> normalize_url_value(std::string_view text) {
  const std::string_view trimmed = trim_white_space(text);
  if (trimmed.empty() || trimmed.find("://") != trimmed.npos) return url::normalize_page_url(trimmed);
  return url::normalize_page_url("https://" + std::string(trimmed));
}

void analyze_record_health(const VaultData& vault, const Record& record, chr::system_clock::time_point now,
                           std::vector<PasswordReuseCandidate>& candidates, std::vector<HealthIssue>& issues) {
  const vault::Category* category = find_by_id(vault.categories, record.category_id);
  const std::string category_name = category ? category->name : std::string(kUnknownCategory);
  const Template* tmpl = vault::find_template(vault.templates, record.template_id);
  // Without a template no field can be interpreted, so this is the record's only issue and it adds
  // no candidates. The issue is built directly because an Analysis needs a template to refer to.
  if (tmpl == nullptr) {
    const std::string_view reason = "记录引用的模板不存在";
    issues.push_back(build_record_issue_from_texts(record, "missing_template", "high", "", category_name,
                                                   std::span(&reason, 1), "修复模板引用后再检查记录"));
    return;
  }
  // The values are matched to the members by position, so this list must follow the order of the
  // struct; the empty text is site_host.
  Analysis a{vault, record, *tmpl, base_template_type(*tmpl), category_name, template_is_website_login(*tmpl),
             primary_url_field(tmpl->fields, record), "", vault::find_username_field(record, tmpl->fields), issues};

  if (category == nullptr) a.add("missing_category", "high", "", "记录引用的类目不存在", "修复类目引用");
  // An empty project id means the record belongs to no project, which is allowed.
  if (!record.project_id.empty() && find_by_id(vault.projects, record.project_id) == nullptr)
    a.add("missing_project", "medium", "", "记录引用的项目不存在", "重新选择项目");
  check_urls(a);
  // Testing for empty is enough: primary_url_field returns either a value that is not blank or an
  // empty one.
  if (a.website_login && a.primary_url.value.empty())
    a.add("missing_url", "medium", a.primary_url.key, "网站登录记录缺少网址", "补充 HTTPS 登录地址");
  if (a.username_field.value.empty() && calls_for_username(a))
    a.add("missing_username", "low", a.username_field.key, "登录记录缺少用户名", "补充用户名或账号");
  check_browser_matching(a);

  const RecordFacts facts = a.facts(now);
  for (const vault::TemplateField& field : tmpl->fields) {
    const std::string_view value = value_of(record, field.key);
    if (field.required && is_blank_text(value))
      a.add("missing_required_field", "medium", field.key, "必填字段“" + field.label + "”为空", "编辑记录并补全必填字段");
    check_expiry(a, field, value, now);
    const vault::SensitiveFieldKind kind = vault::classify_sensitive_field(field);
    // Unlike the required-field test, this skips only a truly empty value; a password made of
    // spaces still goes on to append_password_field_issues.
    if (value.empty()) continue;
    if (kind == vault::SensitiveFieldKind::Password || kind == vault::SensitiveFieldKind::ApiSecret)
      append_password_field_issues(facts, field, value, candidates, issues);
    else if (kind == vault::SensitiveFieldKind::OtherSensitive)
      a.add("ambiguous_sensitive_field", "informational", field.key, "敏感字段没有明确的安全分类",
            "在模板中选择更明确的字段类型");
  }
  // These three look at the record as a whole, and their issues follow those of the single fields.
  check_missing_password(a);
  append_two_factor_issue(facts, issues);
  append_account_exposure_issues(facts, issues);
}

}  // namespace tessaryn::health
