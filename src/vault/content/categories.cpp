/*
 * Holds the commands that add, rename, delete and reorder the categories of the unlocked session's
 * document. Each hands a lambda to require_unlocked_vault, which supplies the session; the lambda
 * checks the request, edits s.data in place and ends in commit_vault_change, whose error replaces
 * the answer. Add and rename share the same preparation: a trimmed name, an icon validated against
 * that name, and a template id resolved against the document's templates.
 */
#include "vault/content/categories.hpp"

#include <algorithm>

#include "common/utf8.hpp"
#include "vault/content/ordering.hpp"
#include "vault/model/builtin_templates.hpp"
#include "vault/model/constructors.hpp"
#include "vault/store/commit.hpp"
#include "vault/store/session.hpp"

namespace tessaryn::vault {

std::string resolve_default_template_id(const std::vector<Template>& templates, std::string_view wanted) {
  // Without this check an empty request would match a template whose own id is empty, instead of
  // going to the fallback.
  if (!wanted.empty()) {
    for (const Template& t : templates)
      if (t.id == wanted) return t.id;
  }
  // An unknown id is not an error for the callers; they store this fallback. front() needs a
  // non-empty list, hence the test first.
  return templates.empty() ? std::string() : templates.front().id;
}

Result<Category> add_category(VaultState& state, const CategoryInput& input, const StoreContext& ctx) {
  return require_unlocked_vault(state, [&](VaultSession& s) -> Result<Category> {
    VaultData& doc = s.data;
    const std::string name(trim_white_space(input.name));
    if (name.empty()) return fail(std::string(kCategoryNameEmpty));
    std::string template_id = resolve_default_template_id(doc.templates, input.default_template_id);
    // The trimmed name goes along because an empty icon is filled in from it, as with "公司资料",
    // which yields "building".
    auto icon = validate_category_icon(input.icon, name);
    if (!icon) return fail(icon.error());

    // The sort order is the list's size before the push, not the largest order plus one: orders 0,
    // 5, 9 give the new entry 3.
    Category category = new_category(name, static_cast<std::int32_t>(doc.categories.size()), ctx.model);
    category.icon = std::move(*icon);
    category.default_template_id = std::move(template_id);
    doc.categories.push_back(category);
    if (auto st = commit_vault_change(s, ctx); !st) return fail(st.error());
    return category;
  });
}

Result<Category> rename_category(VaultState& state, const RenameCategoryInput& input, const StoreContext& ctx) {
  return require_unlocked_vault(state, [&](VaultSession& s) -> Result<Category> {
    VaultData& doc = s.data;
    const std::string name(trim_white_space(input.name));
    if (name.empty()) return fail(std::string(kCategoryNameEmpty));
    std::string template_id = resolve_default_template_id(doc.templates, input.default_template_id);
    auto found = std::find_if(doc.categories.begin(), doc.categories.end(),
                              [&](const Category& c) { return c.id == input.id; });
    // The icon is checked after this lookup but before the first write, so a bad icon leaves the
    // found category as it was.
    if (found == doc.categories.end()) return fail(std::string(kCategoryNotFound));
    auto icon = validate_category_icon(input.icon, name);
    if (!icon) return fail(icon.error());

    found->name = name;
    found->icon = std::move(*icon);
    found->default_template_id = std::move(template_id);
    found->updated_at = now_text(ctx.model);
    // Copied before the commit, so the answer holds the values written here and does not depend on
    // the iterator afterwards.
    Category answer = *found;
    if (auto st = commit_vault_change(s, ctx); !st) return fail(st.error());
    return answer;
  });
}

Status delete_category(VaultState& state, std::string_view category_id, const StoreContext& ctx) {
  return require_unlocked_vault(state, [&](VaultSession& s) -> Status {
    VaultData& doc = s.data;
    // The use check runs before the existence check, so an id that content still refers to is
    // reported as in use even if no category has it.
    if (referenced_by_content<&Record::category_id, &VaultDraft::category_id>(doc, category_id))
      return fail(std::string(kCategoryInUse));
    // The erased count doubles as the existence test: zero returns before the commit. The
    // remaining categories keep their sort_order, which leaves a gap.
    const auto removed = std::erase_if(doc.categories, [&](const Category& c) { return c.id == category_id; });
    if (removed == 0) return fail(std::string(kCategoryNotFound));
    return commit_vault_change(s, ctx);
  });
}

Result<std::vector<Category>> reorder_categories(VaultState& state, const std::vector<std::string>& category_ids,
                                                 const StoreContext& ctx) {
  return require_unlocked_vault(state, [&](VaultSession& s) -> Result<std::vector<Category>> {
    VaultData& doc = s.data;
    // A partial list is refused as a whole, so apply_order receives each present id exactly once.
    if (!is_complete_order(doc.categories, category_ids)) return fail(std::string(kCategoryOrderInvalid));
    apply_order(doc.categories, category_ids, ctx.model);
    if (auto st = commit_vault_change(s, ctx); !st) return fail(st.error());
    return doc.categories;
  });
}

}  // namespace tessaryn::vault
