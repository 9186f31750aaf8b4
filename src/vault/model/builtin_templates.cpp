/*
 * Holds the built-in catalogue as constant tables and answers questions from them: building the
 * templates and categories of a new vault, choosing colours and icons, and deciding whether a name
 * points to a secret. The tables are views over static data; the two builders copy them into owned
 * objects through the model's constructors, with ids and times coming from the environment passed
 * in. There are two separate secret tests. Field keys go through a one-pass fragment scan, while
 * names from imports go through a wider set of fragments, whole words and classifier keywords.
 * Nothing here keeps changing state, so the functions can be called in any order.
 */
#include "vault/model/builtin_templates.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>

#include "common/unicode.hpp"
#include "common/utf8.hpp"

namespace tessaryn::vault {
namespace {

// ---- the system templates ----

struct FieldRow {
  std::string_view key;
  std::string_view label;
  std::string_view field_type;
  // The defaults let a plain row stop after its type. A row with options must spell out false or S
  // first, because the members are filled by position.
  bool sensitive = false;
  std::span<const std::string_view> options = {};
};

// A view over one of the field arrays below. These have static storage, so the span stays valid
// for the whole run.
struct TemplateRow {
  std::string_view type;
  std::string_view name;
  std::string_view color;
  std::span<const FieldRow> fields;
};

constexpr bool S = true;  // sensitive

constexpr std::string_view kProtocols[] = {"SSH", "RDP", "FTP", "SFTP", "HTTP", "HTTPS", "其他"};
constexpr std::string_view kDbTypes[] = {"MySQL",  "PostgreSQL", "MongoDB", "Redis",
                                         "SQLite", "SQL Server", "Oracle",  "其他"};
constexpr std::string_view kChains[] = {"ETH", "TRON", "BTC", "SOL", "BSC", "SUI", "DOT", "其他"};
constexpr std::string_view kDocumentTypes[] = {"护照", "身份证", "驾照", "签证", "居留卡", "公司证件", "其他"};
constexpr std::string_view kWifiSecurity[] = {"WPA2", "WPA3", "WEP", "无", "其他"};
constexpr std::string_view kExchanges[] = {"Binance", "OKX", "Bybit", "Coinbase", "Kraken", "Gate", "Bitget", "其他"};

// Row order matters here and in the arrays that follow: system_templates makes the first row the
// required field and uses each index as the sort order. A row put before "title" would take over
// the required mark.
constexpr FieldRow kWebsite[] = {
    {"title", "标题", "text"},
    {"url", "网址", "url"},
    {"username", "用户名", "text"},
    {"password", "密码", "password", S},
    {"otp_note", "二次验证备注", "textarea"},
    {"recovery_codes", "恢复码", "textarea", S},
    {"notes", "备注", "textarea"},
};
constexpr FieldRow kServer[] = {
    {"title", "服务器名称", "text"},
    {"provider", "服务商", "text"},
    {"host", "IP / 域名", "text"},
    {"port", "端口", "number"},
    {"protocol", "协议", "select", false, kProtocols},
    {"username", "用户名", "text"},
    {"password", "密码", "password", S},
    {"ssh_private_key", "SSH 私钥", "textarea", S},
    {"panel_url", "管理后台地址", "url"},
    {"expire_at", "到期时间", "date"},
    {"notes", "备注", "textarea"},
};
// connection_string holds none of the sensitive key fragments and is a plain textarea, so its S
// flag is what marks it as secret.
constexpr FieldRow kDatabase[] = {
    {"title", "数据库名称", "text"},
    {"db_type", "数据库类型", "select", false, kDbTypes},
    {"host", "地址", "text"},
    {"port", "端口", "number"},
    {"database_name", "数据库名", "text"},
    {"username", "用户名", "text"},
    {"password", "密码", "password", S},
    {"connection_string", "连接字符串", "textarea", S},
    {"notes", "备注", "textarea"},
};
// api_key is a "text" field whose key matches no sensitive fragment ("api_secret" is one,
// "api_key" is not). Dropping its S would leave nothing in these tables to mark it as secret.
constexpr FieldRow kApiKey[] = {
    {"title", "名称", "text"},
    {"provider", "服务商", "text"},
    {"api_key", "API Key", "text", S},
    {"api_secret", "API Secret", "password", S},
    {"passphrase", "Passphrase", "password", S},
    {"permissions", "权限说明", "textarea"},
    {"expire_at", "到期时间", "date"},
    {"notes", "备注", "textarea"},
};
constexpr FieldRow kWalletPrivateKey[] = {
    {"title", "钱包名称", "text"},
    {"chain", "链", "select", false, kChains},
    {"address", "地址", "text"},
    {"private_key", "私钥", "textarea", S},
    {"notes", "备注", "textarea"},
};
constexpr FieldRow kMnemonic[] = {
    {"title", "钱包名称", "text"},
    {"chain", "链", "select", false, kChains},
    {"address", "地址", "text"},
    {"mnemonic", "助记词", "textarea", S},
    {"derivation_path", "派生路径", "text"},
    {"passphrase", "钱包 Passphrase", "password", S},
    {"notes", "备注", "textarea"},
};
// content carries no flag of its own, as the user decides for each record: the boolean
// sensitive_content tells whether the masked view hides it.
constexpr FieldRow kFreeText[] = {
    {"title", "标题", "text"},
    {"content", "内容", "textarea"},
    {"sensitive_content", "是否敏感内容", "boolean"},
    {"notes", "备注", "textarea"},
};
constexpr FieldRow kBankCard[] = {
    {"title", "名称", "text"},
    {"bank_name", "银行名称", "text"},
    {"cardholder", "持卡人", "text"},
    {"card_number", "卡号", "text", S},
    {"expiry", "有效期", "text"},
    {"cvv", "CVV", "password", S},
    {"billing_address", "账单地址", "textarea"},
    {"notes", "备注", "textarea"},
};
constexpr FieldRow kDocument[] = {
    {"title", "证件名称", "text"},
    {"document_type", "证件类型", "select", false, kDocumentTypes},
    {"document_number", "证件号码", "text", S},
    {"holder_name", "姓名", "text"},
    {"issue_date", "签发日期", "date"},
    {"expiry_date", "到期日期", "date"},
    {"notes", "备注", "textarea"},
};
constexpr FieldRow kSoftwareLicense[] = {
    {"title", "软件名称", "text"},
    {"vendor", "厂商", "text"},
    {"license_key", "许可证 Key", "textarea", S},
    {"account_email", "账号邮箱", "text"},
    {"purchase_date", "购买日期", "date"},
    {"expire_at", "到期时间", "date"},
    {"notes", "备注", "textarea"},
};
constexpr FieldRow kWifi[] = {
    {"title", "WiFi 名称", "text"},
    {"ssid", "SSID", "text"},
    {"password", "WiFi 密码", "password", S},
    {"security_type", "加密类型", "select", false, kWifiSecurity},
    {"location", "位置", "text"},
    {"notes", "备注", "textarea"},
};
constexpr FieldRow kSshKey[] = {
    {"title", "密钥名称", "text"},
    {"username", "用户名", "text"},
    {"public_key", "公钥", "textarea"},
    {"private_key", "私钥", "textarea", S},
    {"passphrase", "密钥密码", "password", S},
    {"host", "绑定主机", "text"},
    {"notes", "备注", "textarea"},
};
constexpr FieldRow kExchangeAccount[] = {
    {"title", "交易所名称", "text"},
    {"exchange", "交易所", "select", false, kExchanges},
    {"account_email", "账号邮箱", "text"},
    {"login_password", "登录密码", "password", S},
    {"api_key", "API Key", "text", S},
    {"api_secret", "API Secret", "password", S},
    {"passphrase", "API Passphrase", "password", S},
    {"permissions", "API 权限说明", "textarea"},
    {"withdraw_enabled", "是否开启提现权限", "boolean"},
    {"expire_at", "API 到期时间", "date"},
    {"notes", "备注", "textarea"},
};
// Also the type that default_template_type_for_category falls back to, so the name
// "custom_template" has to stay in the catalogue.
constexpr FieldRow kCustomTemplate[] = {
    {"title", "标题", "text"},
    {"content", "内容", "textarea"},
    {"notes", "备注", "textarea"},
};

// Catalogue order; also the colour table of template types.
constexpr TemplateRow kSystemTemplates[] = {
    {"website", "网站登录", "#4F6DF5", kWebsite},
    {"server", "服务器", "#3FA7F5", kServer},
    {"database", "数据库", "#32A6A2", kDatabase},
    {"api_key", "API Key", "#7B61D1", kApiKey},
    {"wallet_private_key", "钱包私钥", "#C98924", kWalletPrivateKey},
    {"mnemonic", "助记词", "#D16A5B", kMnemonic},
    {"free_text", "自由文本 / TXT", "#5D7A8C", kFreeText},
    {"bank_card", "银行卡 / 支付", "#2F9E6F", kBankCard},
    {"document", "证件资料", "#D05A75", kDocument},
    {"software_license", "软件许可证", "#6D70C8", kSoftwareLicense},
    {"wifi", "WiFi 密码", "#258D9E", kWifi},
    {"ssh_key", "SSH Key", "#8359B8", kSshKey},
    {"exchange_account", "交易所账号", "#C46B32", kExchangeAccount},
    {"custom_template", "自定义模板", "#4F6DF5", kCustomTemplate},
};

// ---- categories ----

struct CategoryRow {
  // Ties a category to a template by type text, not by id, since template ids are made anew for
  // each vault. The text must equal a type in kSystemTemplates; no compile-time check ties the two
  // tables.
  std::string_view name;
  std::string_view default_template_type;
};

// Position becomes the sort order, 0 for 网站 up to 8 for 其他.
constexpr CategoryRow kDefaultCategories[] = {
    {"网站", "website"},
    {"服务器", "server"},
    {"数据库", "database"},
    {"钱包", "wallet_private_key"},
    {"交易所", "exchange_account"},
    {"证件", "document"},
    {"公司资料", "custom_template"},
    {"个人资料", "custom_template"},
    {"其他", "free_text"},
};

// Tested in order: the first fragment the name contains decides.
constexpr std::pair<std::string_view, std::string_view> kIconByNameFragment[] = {
    {"网站", "globe"},      {"服务器", "server"}, {"数据库", "database"}, {"钱包", "wallet"},
    {"交易所", "exchange"}, {"证件", "id-card"},  {"公司", "building"},   {"个人", "user"},
};
// This and the icons in the table above reach callers without the check against kIconNames, so
// each of them has to be listed there as well.
constexpr std::string_view kFallbackIcon = "tag";

constexpr std::string_view kIconNames[] = {
    "key",    "tag",     "user",     "wifi",     "globe",    "cloud",    "server",    "wallet",      "folder",
    "shield", "id-card", "database", "exchange", "building", "terminal", "file-text", "credit-card",
};

// Entries must be lower-case, since they are compared with a lowered key, and not empty, since the
// first byte of each feeds the lookup table. The table's 16-bit masks leave room for 16 entries;
// there are 14.
constexpr std::string_view kSensitiveFragments[] = {
    "secret",          "password",      "private_key", "mnemonic", "api_secret", "card_number", "cvv",
    "document_number", "recovery_code", "恢复码",      "助记词",   "私钥",       "密码",        "卡号",
};

using K = SecretKeywordKind;
// Each group has five places, and those not filled here are empty views, which contains_any has to
// skip.
constexpr SecretKeywordGroup kSecretKeywordGroups[] = {
    {{"private_key", "private key", "私钥"}, K::private_key},
    {{"mnemonic", "seed phrase", "助记词"}, K::mnemonic},
    {{"totp", "otp_secret", "验证器密钥", "动态口令密钥"}, K::otp_secret},
    {{"recovery", "backup_code", "恢复码", "备用码"}, K::recovery_code},
    {{"cvv", "cvc", "card_number", "银行卡", "卡号"}, K::payment_card},
    {{"identity", "document_number", "证件号", "身份证"}, K::identity_document},
    {{"api_secret", "client_secret", "auth_secret", "access_token", "secret"}, K::api_secret},
};
constexpr std::string_view kPasswordKeywords[] = {"password", "passphrase", "密码", "口令", "wifi"};

// Matched anywhere in the name, so a short entry covers longer ones: "pass" also finds
// "passphrase", and "otp" finds "totp".
constexpr std::string_view kSecretImportColumnFragments[] = {
    "password", "pass", "totp", "otp", "secret", "private_key", "mnemonic", "cvv", "card_number", "recovery_codes",
};
// What sources name secret fields with beyond the fragments and the classifier's words: taken
// only as whole words ("_", "-" and blanks between them), so "pin" is found in "PIN码" and
// "card_pin" but not in "shipping", and "token" not in "tokenizer".
constexpr std::string_view kSecretImportWholeWords[] = {"pin", "token", "cvc", "security answer"};
// Searched as plain substrings, because Chinese text puts no blanks between words that could serve
// as boundaries.
constexpr std::string_view kSecretImportNameWords[] = {"令牌", "密钥", "安全问题答案"};
constexpr std::string_view kImportFieldPrefix = "import_";

// Bytes of non-ASCII characters fall outside all three ranges and so count as word boundaries.
// That is what lets "pin" match in "pin码". Ranges are used instead of std::isalnum, which depends
// on the locale and must not be given a negative char.
bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// `words` found in the ASCII-lower-cased text as whole words, "_" and "-" read as blanks.
bool holds_whole_word(std::string_view key, std::span<const std::string_view> words) {
  std::string text(key);
  // Needed for the entry of two words: "security_answer" becomes "security answer" and then
  // matches. The text keeps its length, so positions are unaffected.
  std::replace_if(text.begin(), text.end(), [](char c) { return c == '_' || c == '-'; }, ' ');
  for (const std::string_view word : words)
    for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
      // A hit counts when neither neighbour is an ASCII letter or digit; the ends of the text
      // count as boundaries. In "card pin" the hit at 5 follows a blank and ends the text, so it
      // counts. In "shipping" the hit at 4 follows a "p" and is rejected. The search then goes on
      // one byte later, so "spin pin" is still found through its second hit.
      const std::size_t end = at + word.size();
      if ((at == 0 || !is_ascii_alnum(text[at - 1])) && (end == text.size() || !is_ascii_alnum(text[end])))
        return true;
    }
  return false;
}

}  // namespace

// Empty words are skipped because find reports an empty string at position 0 of any text; without
// the check, the unused places of a keyword group would make every name a secret.
bool contains_any(std::string_view text, std::span<const std::string_view> words) {
  return std::any_of(words.begin(), words.end(),
                     [&](std::string_view w) { return !w.empty() && text.find(w) != std::string_view::npos; });
}

std::span<const SecretKeywordGroup> secret_keyword_groups() { return kSecretKeywordGroups; }
std::span<const std::string_view> password_keywords() { return kPasswordKeywords; }

// The text must be lowered by the caller, as the comparison is exact. The kind of the matching
// group is not reported, so the order of the groups makes no difference here.
bool holds_secret_keyword(std::string_view lowered) {
  for (const SecretKeywordGroup& group : kSecretKeywordGroups)
    if (contains_any(lowered, group.words)) return true;
  return contains_any(lowered, kPasswordKeywords);
}

bool is_secret_import_name(std::string_view name) {
  // Lowering only ASCII is enough for these three lists, whose other entries are Chinese and have
  // no case.
  const std::string key = ascii_lower(name);
  if (contains_any(key, kSecretImportColumnFragments) || contains_any(key, kSecretImportNameWords) ||
      holds_whole_word(key, kSecretImportWholeWords))
    return true;
  // Builds the "key label" text the classifier's keywords are meant for, with the name in both
  // roles, and lowers it fully. "Recovery" gets this far: it holds no import fragment, but
  // "recovery recovery" holds the keyword "recovery". An empty name leaves a single blank and
  // matches nothing.
  std::string joined;
  joined.reserve(key.size() + 1 + name.size());
  joined.append(key).append(" ").append(name);
  return holds_secret_keyword(lower_text(joined));
}

// Both parts are required, and the prefix is matched with its exact case: "import_pin" is secret,
// "pin" alone is not, and neither is "import_" with nothing after it.
bool is_secret_import_key(std::string_view key) {
  return key.starts_with(kImportFieldPrefix) && is_secret_import_name(key.substr(kImportFieldPrefix.size()));
}

// Turns each table row into a template that owns its strings. Ids differ from call to call, so a
// built-in template is recognised later by its type.
std::vector<Template> system_templates(const ModelEnv& env) {
  std::vector<Template> out;
  out.reserve(std::size(kSystemTemplates));
  for (const TemplateRow& row : kSystemTemplates) {
    std::vector<TemplateField> fields;
    fields.reserve(row.fields.size());
    for (std::size_t i = 0; i < row.fields.size(); ++i) {
      const FieldRow& f = row.fields[i];
      TemplateField field =
          new_template_field(std::string(f.key), std::string(f.label), std::string(f.field_type), f.sensitive,
                             /*required=*/i == 0, std::vector<std::string>(f.options.begin(), f.options.end()));
      // Set afterwards because new_template_field takes no position; the index keeps the fields in
      // table order.
      field.sort_order = static_cast<std::int32_t>(i);
      fields.push_back(std::move(field));
    }
    out.push_back(
        new_template(std::string(row.name), std::string(row.type), /*is_system=*/true, std::move(fields), env));
  }
  return out;
}

std::vector<Category> default_categories(const ModelEnv& env) {
  std::vector<Category> out;
  out.reserve(std::size(kDefaultCategories));
  std::int32_t order = 0;
  // order++ hands out 0 to 8 in table order. The row's template type is not used here; it is
  // looked up by name through default_template_type_for_category.
  for (const CategoryRow& row : kDefaultCategories) out.push_back(new_category(std::string(row.name), order++, env));
  return out;
}

std::string_view template_color_for_type(std::string_view type) {
  // Trimming comes first, so " server " gives "#3FA7F5"; "Server" matches no row and gets the
  // fallback. The website and custom_template rows have the fallback's colour too, so the result
  // does not tell whether a type is known.
  type = trim_white_space(type);
  for (const TemplateRow& row : kSystemTemplates)
    if (row.type == type) return row.color;
  return kFallbackTemplateColor;
}

std::string_view category_icon_for_name(std::string_view name) {
  // Table order decides when a name holds several fragments: "公司网站" gives "globe", because 网站 is
  // tested before 公司. The view returned points into the table, not into the name.
  for (const auto& [fragment, icon] : kIconByNameFragment)
    if (name.find(fragment) != std::string_view::npos) return icon;
  return kFallbackIcon;
}

std::span<const std::string_view> category_icon_names() { return kIconNames; }

// A blank icon is a request for the default and cannot fail. Any other text must equal a listed
// name exactly after trimming, so " tag " passes as "tag" while "Tag" is an error.
Result<std::string> validate_category_icon(std::string_view icon, std::string_view category_name) {
  icon = trim_white_space(icon);
  if (icon.empty()) return std::string(category_icon_for_name(category_name));
  if (std::find(std::begin(kIconNames), std::end(kIconNames), icon) != std::end(kIconNames)) return std::string(icon);
  return fail(std::string(kInvalidCategoryIcon));
}

std::span<const std::string_view> sensitive_key_fragments() { return kSensitiveFragments; }

namespace {

// For each byte, the fragments that start with it (bit i: kSensitiveFragments[i]), so a key is
// scanned once instead of once per fragment.
constexpr auto kFragmentsByFirstByte = [] {
  // One bit per fragment in a 16-bit mask: a seventeenth entry would have no bit, so the build
  // stops here. Widening the list means widening the table's element type as well.
  static_assert(std::size(kSensitiveFragments) <= 16);
  std::array<std::uint16_t, 256> table{};
  // Fragments with the same first byte share a mask: "password" (1) and "private_key" (2) give "p"
  // the value 2 + 4 = 6. The cast to unsigned char keeps the lead bytes of the Chinese entries
  // from becoming negative indexes where char is signed.
  for (std::size_t i = 0; i < std::size(kSensitiveFragments); ++i)
    table[static_cast<unsigned char>(kSensitiveFragments[i][0])] |= static_cast<std::uint16_t>(1u << i);
  return table;
}();

bool holds_fragment(std::string_view lowered) {
  for (std::size_t i = 0; i < lowered.size(); ++i) {
    // For most positions the mask is 0 and the scan moves on without comparing any text.
    std::uint16_t candidates = kFragmentsByFirstByte[static_cast<unsigned char>(lowered[i])];
    while (candidates != 0) {
      const int f = std::countr_zero(candidates);
      // Clears the lowest set bit, the one just read. For "p" the mask goes from 6 to 4 to 0,
      // trying fragment 1 and then fragment 2, so the loop ends after one round per candidate.
      candidates &= static_cast<std::uint16_t>(candidates - 1);
      // starts_with is false when fewer bytes are left than the fragment has, so a key that ends
      // in the middle of a fragment is not read past its end.
      if (lowered.substr(i).starts_with(kSensitiveFragments[f])) return true;
    }
  }
  return false;
}

}  // namespace

bool is_sensitive_field_key(std::string_view key) {
  // The CJK fragments have no case, so lowering the ASCII reach of the key decides as the full
  // Unicode lower-casing would. The lowered key is never longer than the key; short keys (nearly
  // all) stay on the stack.
  char small[64];
  // Declared outside the branch because lowered may point into it until the scan is done.
  std::string large;
  char* lowered = small;
  // A key of exactly 64 bytes still fits on the stack; from 65 on the string supplies the room.
  // Either way the buffer is as long as the key, which is the most that lowering can write.
  if (key.size() > sizeof small) {
    large.resize(key.size());
    lowered = large.data();
  }
  // The call fills the buffer and its result is the length of the view, so only bytes just written
  // are scanned and the rest of the array, never initialised, stays unread.
  return holds_fragment(std::string_view(lowered, lower_for_ascii_fragments(key, lowered)));
}

// The name is neither trimmed nor lowered, so a renamed category gets "custom_template", the same
// answer as 公司资料 and 个人资料 have in the table.
std::string_view default_template_type_for_category(std::string_view category_name) {
  for (const CategoryRow& row : kDefaultCategories)
    if (row.name == category_name) return row.default_template_type;
  return "custom_template";
}

// Deleted records and drafts count because they still refer to the template by id. Each comparison
// adds 0 or 1: two live records, one in the bin and one draft give 4.
std::size_t count_template_usage(const VaultData& doc, std::string_view template_id) {
  std::size_t n = 0;
  for (const Record& r : doc.records) n += r.template_id == template_id;
  for (const RecycleBinEntry& e : doc.recycle_bin) n += e.record.template_id == template_id;
  for (const VaultDraft& d : doc.drafts) n += d.template_id == template_id;
  return n;
}

// The order of the fields is part of the comparison: the same fields in another order are not
// equal. Two empty lists are.
bool template_fields_equal(const std::vector<TemplateField>& a, const std::vector<TemplateField>& b) {
  // TemplateField's equality compares exactly its eight members.
  return a == b;
}

}  // namespace tessaryn::vault
