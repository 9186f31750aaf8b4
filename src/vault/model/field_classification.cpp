/*
 * Sorts template fields into kinds of secret by the words in their key and label, finds the field
 * that names a record's account, and brings metadata and cached health results up to date when
 * such fields change. Classification reads only the template field, not the record's value, so
 * renaming a key or label can change what counts as secret. The functions that take an incoming
 * map treat the stored record as the old state, so they have to run before the new values are
 * written into it. The field keys they yield are what the two forget functions take, together with
 * the record id.
 */
#include "vault/model/field_classification.hpp"

#include <algorithm>
#include <array>

#include "common/unicode.hpp"
#include "common/utf8.hpp"
#include "vault/model/builtin_templates.hpp"

namespace tessaryn::vault {

namespace {

using Kind = SensitiveFieldKind;

// The classifier's words live beside the store's secret-key test, one copy for every user.
Kind kind_of(SecretKeywordKind kind) {
  using W = SecretKeywordKind;
  switch (kind) {
    case W::private_key: return Kind::PrivateKey;
    case W::mnemonic: return Kind::Mnemonic;
    case W::otp_secret: return Kind::OtpSecret;
    case W::recovery_code: return Kind::RecoveryCode;
    case W::payment_card: return Kind::PaymentCard;
    case W::identity_document: return Kind::IdentityDocument;
    case W::api_secret: return Kind::ApiSecret;
  }
  // A kind that matches no case ends here and so still counts as a secret.
  return Kind::OtherSensitive;
}

constexpr std::string_view kUsernameKeys[] = {"user",     "login",     "email",      "account",      "username",
                                              "login_id", "user_name", "login_name", "account_name", "account_email"};
constexpr std::string_view kUsernameLabelWords[] = {"用户名", "登录名", "账号邮箱", "账户邮箱", "email", "e-mail"};

// A missing key and an empty value both read as empty, so comparing two maps through this function
// sees no change between them. The returned view points into the map and must not outlive the
// entry.
std::string_view value_of(const FieldMap& fields, const std::string& key) {
  auto it = fields.find(key);
  return it == fields.end() ? std::string_view() : std::string_view(it->second);
}

bool is_blank(std::string_view text) { return trim_white_space(text).empty(); }

template <typename T>
void erase_field_entries(std::vector<T>& list, std::string_view record_id, std::string_view field_key) {
  std::erase_if(list, [&](const T& x) { return x.record_id == record_id && x.field_key == field_key; });
}

}  // namespace

SensitiveFieldKind classify_sensitive_field(const TemplateField& field) {
  std::string joined;
  joined.reserve(field.key.size() + 1 + field.label.size());
  // The space keeps a word from being matched across the border: key "pass" with label "word"
  // gives "pass word", not "password".
  joined.append(field.key).append(" ").append(field.label);
  const std::string text = lower_text(joined);
  // Tested in order on "key label" lower-cased; the first group with a hit decides, so the
  // specific kinds win over the generic "secret" and "password".
  for (const SecretKeywordGroup& group : secret_keyword_groups())
    if (contains_any(text, group.words)) return kind_of(group.kind);
  // Reached only when no specific group matched, so a field of type "password" whose key says
  // "private_key" has already been classed as PrivateKey.
  if (field.field_type == "password" || contains_any(text, password_keywords())) return Kind::Password;
  return field.sensitive ? Kind::OtherSensitive : Kind::NotSensitive;
}

bool is_username_field(const TemplateField& field) {
  const std::string key = ascii_lower(trim_white_space(field.key));
  // The whole key must equal a listed name, whereas labels below need only contain a word. This
  // test comes before the type check, so a listed key counts whatever the field's type.
  if (std::find(std::begin(kUsernameKeys), std::end(kUsernameKeys), key) != std::end(kUsernameKeys)) return true;
  if (field.field_type != "url" && field.field_type != "text" && field.field_type != "email") return false;
  return contains_any(lower_text(trim_white_space(field.label)), kUsernameLabelWords);
}

KeyedValue find_username_field(const Record& record, std::span<const TemplateField> template_fields) {
  const bool has_fields = !record.fields.empty();
  if (has_fields)
    for (std::string_view key : kAccountFieldKeys)
      if (auto it = record.fields.find(std::string(key)); it != record.fields.end() && !is_blank(it->second))
        return {it->first, it->second};
  const TemplateField* first = nullptr;
  for (const TemplateField& f : template_fields) {
    if (!is_username_field(f)) continue;
    // Remembered as the fallback in case no username-like field turns out to hold a value.
    if (first == nullptr) first = &f;
    // A record without fields cannot fill any template field, so the first username-like one
    // settles the answer.
    if (!has_fields) break;
    // Blanks are trimmed only for this test; the value handed back keeps them.
    if (const std::string_view value = value_of(record.fields, f.key); !is_blank(value))
      return {f.key, std::string(value)};
  }
  if (first != nullptr) return {first->key, ""};
  return {"username", ""};
}

// The pointer refers into the caller's list, so it is valid only while that list is neither
// resized nor destroyed.
const Template* find_template(std::span<const Template> templates, std::string_view id) {
  for (const Template& t : templates)
    if (t.id == id) return &t;
  return nullptr;
}

void stamp_field_security_metadata(std::span<const Template> templates, Record& record, std::string_view time,
                                   std::string_view source, std::optional<std::string_view> imported_at) {
  const Template* t = find_template(templates, record.template_id);
  if (t == nullptr || t->fields.empty() || record.fields.empty()) return;
  for (const TemplateField& f : t->fields) {
    // Only a truly empty value is skipped. A value made of blanks is stamped, although
    // find_username_field would treat it as unfilled.
    if (!is_secret_field(f) || value_of(record.fields, f.key).empty()) continue;
    record.field_security_metadata.insert_or_assign(
        f.key, FieldSecurityMetadata{std::string(time), std::string(time),
                                            std::string(imported_at.value_or("")), std::string(source)});
  }
}

std::vector<std::string> changed_sensitive_field_keys(std::span<const Template> templates, Record& stored,
                                                      const FieldMap& incoming, std::string_view time) {
  std::vector<std::string> keys;
  const Template* t = find_template(templates, stored.template_id);
  if (t == nullptr) return keys;
  for (const TemplateField& f : t->fields) {
    if (!is_secret_field(f)) continue;
    // A secret absent from the incoming map reads as empty. With "x" stored and no incoming entry,
    // the key is reported and its metadata erased below.
    const std::string_view value = value_of(incoming, f.key);
    if (value_of(stored.fields, f.key) == value) continue;
    keys.push_back(f.key);
    if (value.empty()) {
      stored.field_security_metadata.erase(f.key);
      continue;
    }
    // Creates a blank entry for a secret that had none, which the empty checks below then fill. An
    // existing entry keeps its creation time and source, and only the update time moves.
    FieldSecurityMetadata& m = stored.field_security_metadata[f.key];
    if (m.created_at.empty()) m.created_at = time;
    m.secret_updated_at = time;
    if (m.source.empty()) m.source = "manual";
  }
  return keys;
}

void forget_field_password_health(PasswordHealthState& health, std::string_view record_id, std::string_view field_key) {
  erase_field_entries(health.breach_results, record_id, field_key);
  // Rules of other types on the same field stay; the account-exposure ones are left to
  // forget_account_exposure.
  std::erase_if(health.ignored_issues, [&](const HealthIgnoreRule& r) {
    return r.record_id == record_id && r.field_key == field_key &&
           (r.issue_type == "weak_password" || r.issue_type == "breached_password" ||
            r.issue_type == "reused_password");
  });
}

std::optional<std::string> next_changed_username_field(TemplateFieldCursor& cursor, const Record& stored,
                                                       const FieldMap& incoming) {
  while (cursor.next < cursor.fields.size()) {
    // The cursor moves on before the field is tested, so a field that is returned is not visited
    // again by the next call.
    const TemplateField& f = cursor.fields[cursor.next++];
    if (is_username_field(f) && value_of(stored.fields, f.key) != value_of(incoming, f.key)) return f.key;
  }
  return std::nullopt;
}

bool keep_unrelated_exposure_ignore_rule(std::string_view record_id, std::string_view field_key,
                                         const HealthIgnoreRule& rule) {
  static constexpr std::string_view kExposureTypes[] = {"account_in_breach", "stealer_log_domain_match",
                                                        "account_in_password_breach", "account_and_domain_correlated"};
  const bool exposure = std::find(std::begin(kExposureTypes), std::end(kExposureTypes), rule.issue_type) !=
                        std::end(kExposureTypes);
  // Record, field and type must all match for a rule to be dropped; one difference is enough to
  // keep it.
  return !(rule.record_id == record_id && rule.field_key == field_key && exposure);
}

void forget_account_exposure(PasswordHealthState& health, std::string_view record_id, std::string_view field_key) {
  erase_field_entries(health.account_breach_results, record_id, field_key);
  erase_field_entries(health.stealer_log_results, record_id, field_key);
  // The predicate says what to keep, while erase_if wants what to remove, hence the negation.
  std::erase_if(health.ignored_issues, [&](const HealthIgnoreRule& r) {
    return !keep_unrelated_exposure_ignore_rule(record_id, field_key, r);
  });
}

}  // namespace tessaryn::vault
