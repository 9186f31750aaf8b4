#pragma once
// The category commands over the unlocked vault's category list. Each takes the session lock,
// runs the guard, checks its rules before changing anything and commits before it answers.
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "json/schema.hpp"
#include "vault/model/types.hpp"
#include "vault/store/store_context.hpp"
#include "vault/store/vault_state.hpp"

namespace tessaryn::vault {

inline constexpr std::string_view kCategoryNameEmpty = "类目名称不能为空";
inline constexpr std::string_view kCategoryNotFound = "类目不存在";
inline constexpr std::string_view kCategoryInUse = "该类目仍被正式记录、回收站或未完成记录使用，请先处理相关资料";
inline constexpr std::string_view kCategoryOrderInvalid = "类目排序数据无效";

struct CategoryInput {
  std::string name;
  std::string icon;
  std::string default_template_id;
};

struct RenameCategoryInput {
  std::string id;
  std::string name;
  std::string icon;
  std::string default_template_id;
};

// The wanted id when a template has exactly that (non-empty) id, else the first template's id,
// else empty.
std::string resolve_default_template_id(const std::vector<Template>& templates, std::string_view wanted);

Result<Category> add_category(VaultState& state, const CategoryInput& input, const StoreContext& ctx);
Result<Category> rename_category(VaultState& state, const RenameCategoryInput& input, const StoreContext& ctx);
Status delete_category(VaultState& state, std::string_view category_id, const StoreContext& ctx);
Result<std::vector<Category>> reorder_categories(VaultState& state, const std::vector<std::string>& category_ids,
                                                 const StoreContext& ctx);

}  // namespace tessaryn::vault

namespace tessaryn::json {

template <>
struct Schema<vault::CategoryInput> {
  using T = vault::CategoryInput;
  static constexpr std::string_view name = "CategoryInput";
  static constexpr auto fields = std::make_tuple(required("name", &T::name), field("icon", &T::icon),
                                                 field("default_template_id", &T::default_template_id));
  static T make_default() { return T{}; }
};

template <>
struct Schema<vault::RenameCategoryInput> {
  using T = vault::RenameCategoryInput;
  static constexpr std::string_view name = "RenameCategoryInput";
  static constexpr auto fields =
      std::make_tuple(required("id", &T::id), required("name", &T::name), field("icon", &T::icon),
                      field("default_template_id", &T::default_template_id));
  static T make_default() { return T{}; }
};

}  // namespace tessaryn::json
