/*
 * Holds the inputs, the error texts and the JSON schemas of the template commands. A caller's JSON
 * is read into an input struct through its Schema, and the command then checks it against the
 * vault's document. The answer is the template as stored, trimmed and normalised, or an error
 * text; delete_template answers with a status alone.
 */
#pragma once
// The template commands. System templates come from the built-in table; a template that a
// record, a recycle-bin record or a draft uses keeps its fields (and type) until nothing uses it.
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "json/schema.hpp"
#include "vault/model/types.hpp"
#include "vault/store/store_context.hpp"
#include "vault/store/vault_state.hpp"

namespace tessaryn::vault {

// These texts are returned as the error itself, and the tests compare them word for word, so a
// change of wording has to be made in both places.
inline constexpr std::string_view kTemplateNameEmpty = "模板名称不能为空";
inline constexpr std::string_view kTemplateNoFields = "模板至少需要一个字段";
inline constexpr std::string_view kTemplateNotFound = "模板不存在";
inline constexpr std::string_view kTemplateFieldsFrozen = "已有记录使用该模板，不能修改字段";
inline constexpr std::string_view kTemplateNotSystem = "只有系统模板可以恢复默认";
inline constexpr std::string_view kSystemTemplateDefaultMissing = "未找到系统模板默认值";
// Returned by a reset only if the fields differ from the built-in ones; a deletion is refused for
// any use.
inline constexpr std::string_view kTemplateResetInUse = "该模板仍被正式记录、回收站或未完成记录使用，不能恢复字段";
inline constexpr std::string_view kTemplateInUse = "该模板仍被正式记录、回收站或未完成记录使用，请先处理相关资料";

// Has no id, because the command creates one. The colour may be empty, which picks a default by
// type.
struct TemplateInput {
  std::string name;
  std::string type;
  std::string color;
  std::vector<TemplateField> fields;
};

// The id selects the template to change. The type sent here is ignored for a system template or
// one in use.
struct TemplateUpdateInput {
  std::string id;
  std::string name;
  std::string type;
  std::string color;
  std::vector<TemplateField> fields;
};

Result<Template> add_template(VaultState& state, const TemplateInput& input, const StoreContext& ctx);
Result<Template> update_template(VaultState& state, const TemplateUpdateInput& input, const StoreContext& ctx);
Result<Template> reset_system_template(VaultState& state, std::string_view template_id, const StoreContext& ctx);
Status delete_template(VaultState& state, std::string_view template_id, const StoreContext& ctx);
Result<Template> copy_template(VaultState& state, std::string_view template_id, const StoreContext& ctx);

}  // namespace tessaryn::vault

namespace tessaryn::json {

// The colour is the one member not marked as required: left out, it keeps the empty string from
// make_default, which the command accepts.
template <>
struct Schema<vault::TemplateInput> {
  using T = vault::TemplateInput;
  static constexpr std::string_view name = "TemplateInput";
  static constexpr auto fields = std::make_tuple(required("name", &T::name), required("type", &T::type),
                                                 field("color", &T::color), required("fields", &T::fields));
  static T make_default() { return T{}; }
};

template <>
struct Schema<vault::TemplateUpdateInput> {
  using T = vault::TemplateUpdateInput;
  static constexpr std::string_view name = "TemplateUpdateInput";
  static constexpr auto fields =
      std::make_tuple(required("id", &T::id), required("name", &T::name), required("type", &T::type),
                      field("color", &T::color), required("fields", &T::fields));
  static T make_default() { return T{}; }
};

}  // namespace tessaryn::json
