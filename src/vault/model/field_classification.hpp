#pragma once
// What kind of secret a template field holds, which fields name the account, and the hooks that
// keep a record's field metadata and the stored health results in step with changes to its
// secrets and account names. Record commands, browser capture and import call them while they
// hold the unlocked session; nothing here locks, fails or touches the disk.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vault/model/types.hpp"

namespace tessaryn::vault {

using FieldMap = std::unordered_map<std::string, std::string>;

enum class SensitiveFieldKind : std::uint8_t {
  Password,
  ApiSecret,
  OtpSecret,
  RecoveryCode,
  PrivateKey,
  Mnemonic,
  PaymentCard,
  IdentityDocument,
  OtherSensitive,  // no keyword, but the field is marked sensitive
  NotSensitive,
};

SensitiveFieldKind classify_sensitive_field(const TemplateField& field);
// A secret field: any kind but NotSensitive.
inline bool is_secret_field(const TemplateField& field) {
  return classify_sensitive_field(field) != SensitiveFieldKind::NotSensitive;
}
// A field whose value a password rule judges: kind Password or ApiSecret.
inline bool is_password_like_field(const TemplateField& field) {
  const SensitiveFieldKind kind = classify_sensitive_field(field);
  return kind == SensitiveFieldKind::Password || kind == SensitiveFieldKind::ApiSecret;
}

// The record keys that name the account, in the order they are asked.
inline constexpr std::string_view kAccountFieldKeys[] = {"username",      "user_name", "login_name", "login",
                                                         "account_email", "email",     "account"};

// True when the field holds an account name or e-mail address.
bool is_username_field(const TemplateField& field);

// A record field taken by key, both copied as stored (untrimmed).
struct KeyedValue {
  std::string key;
  std::string value;
  bool operator==(const KeyedValue&) const = default;
};
// The record's account field: the well-known account keys first, then the template's username-like fields, then the first
// such field with an empty value, else ("username", "").
KeyedValue find_username_field(const Record& record, std::span<const TemplateField> template_fields);

// The first template of the list with this id, or null.
const Template* find_template(std::span<const Template> templates, std::string_view id);

// Writes metadata (created and changed at `time`, `source`, `imported_at` or empty) for every
// secret field of the record that has a non-empty value; an existing entry is replaced.
void stamp_field_security_metadata(std::span<const Template> templates, Record& record, std::string_view time,
                                   std::string_view source, std::optional<std::string_view> imported_at = {});

// The keys of the stored record's secret fields whose value the incoming map changes, in template
// order; their metadata is brought up to date (an emptied secret loses its entry).
std::vector<std::string> changed_sensitive_field_keys(std::span<const Template> templates, Record& stored,
                                                      const FieldMap& incoming, std::string_view time);

// Drops a changed secret's range-check results and its weak, breached and reused ignore rules.
void forget_field_password_health(PasswordHealthState& health, std::string_view record_id, std::string_view field_key);

// Where next_changed_username_field goes on in a template's fields.
struct TemplateFieldCursor {
  std::span<const TemplateField> fields;
  std::size_t next = 0;
};
// The next username-like field, from the cursor on, whose value the incoming map changes; none at
// the end of the fields.
std::optional<std::string> next_changed_username_field(TemplateFieldCursor& cursor, const Record& stored,
                                                       const FieldMap& incoming);

// False exactly for an account-exposure ignore rule of this record field.
bool keep_unrelated_exposure_ignore_rule(std::string_view record_id, std::string_view field_key,
                                         const HealthIgnoreRule& rule);

// Drops a changed account field's account-check and stealer-log results and its exposure ignore
// rules; the order of what remains is kept.
void forget_account_exposure(PasswordHealthState& health, std::string_view record_id, std::string_view field_key);

}  // namespace tessaryn::vault
