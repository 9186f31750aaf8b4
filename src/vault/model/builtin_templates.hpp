#pragma once
// The built-in catalogue every new vault starts with (fourteen system templates, nine
// categories) and the small rules around it: template colours, category icons, the secret-key
// test and template-field equality. The data itself lives in tables in builtin_templates.cpp.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "vault/model/constructors.hpp"
#include "vault/model/types.hpp"

namespace tessaryn::vault {

inline constexpr std::string_view kFallbackTemplateColor = "#4F6DF5";
inline constexpr std::string_view kInvalidCategoryIcon = "类目图标无效";

// The fourteen built-in templates, in catalogue order, each with a fresh id and the current time.
std::vector<Template> system_templates(const ModelEnv& env = system_env());
// The nine default categories with sort orders 0 to 8 and no default template yet.
std::vector<Category> default_categories(const ModelEnv& env = system_env());

// The colour of a template type (trimmed, matched exactly), "#4F6DF5" for any other type.
std::string_view template_color_for_type(std::string_view type);
// The icon a category name suggests: the first name fragment it contains, else "tag".
std::string_view category_icon_for_name(std::string_view name);
// The 17 icon names a category may carry.
std::span<const std::string_view> category_icon_names();
// The trimmed icon when it is one of the icon names, the name's icon when it is blank, otherwise
// the error "类目图标无效".
Result<std::string> validate_category_icon(std::string_view icon, std::string_view category_name);

// The fragments that mark a field key as secret, in the order they are tested.
std::span<const std::string_view> sensitive_key_fragments();
// True when the lower-cased key contains one of the fragments.
bool is_sensitive_field_key(std::string_view key);

// The words by which the field classifier knows a secret in a field's "key label" text, lower-cased,
// one group per kind of secret in the order they are tested (the specific kinds before the
// generic "secret"), then the words of a password.
enum class SecretKeywordKind : std::uint8_t {
  private_key, mnemonic, otp_secret, recovery_code, payment_card, identity_document, api_secret };
struct SecretKeywordGroup {
  std::array<std::string_view, 5> words;  // unused places stay empty
  SecretKeywordKind kind;
};
std::span<const SecretKeywordGroup> secret_keyword_groups();
std::span<const std::string_view> password_keywords();
// Whether the lower-cased text holds a word of a group or a password word.
bool holds_secret_keyword(std::string_view lowered);
// Whether the text holds any of the (non-empty) words.
bool contains_any(std::string_view text, std::span<const std::string_view> words);

// Whether the name of an import file's column or custom field holds secrets: its ASCII-lower-cased
// form holds a fragment of the import's secret-column list ("pass", "otp", "totp", …), one of the
// secret names sources use ("PIN", "token", "security answer" as whole words; "令牌", "密钥",
// "安全问题答案"), or the classifier's keywords find a secret in the name taken as a field's key
// and label.
bool is_secret_import_name(std::string_view name);
// A record field an import made from such a column: "import_" and a secret name.
bool is_secret_import_key(std::string_view key);

// The template type a category with exactly this name takes its default template from.
std::string_view default_template_type_for_category(std::string_view category_name);

// Records, recycle-bin records and drafts whose template_id is this id.
std::size_t count_template_usage(const VaultData& doc, std::string_view template_id);

// Same length and, position by position, equal in all eight members.
bool template_fields_equal(const std::vector<TemplateField>& a, const std::vector<TemplateField>& b);

}  // namespace tessaryn::vault
