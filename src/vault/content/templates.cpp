/*
 * Adds, edits, resets, deletes and copies the templates of an unlocked vault. Each command runs
 * inside require_unlocked_vault, makes its checks before it touches the session's document, then
 * changes the list and commits. A command refused by one of those checks therefore leaves the
 * document as it was. The caller gets the changed template back only when the commit succeeds.
 */
#include "vault/content/templates.hpp"

#include <algorithm>

#include "common/utf8.hpp"
#include "vault/model/builtin_templates.hpp"
#include "vault/model/constructors.hpp"
#include "vault/model/normalize.hpp"
#include "vault/store/commit.hpp"
#include "vault/store/session.hpp"

namespace tessaryn::vault {

namespace {

// The name must hold more than white space, and the fields as sent (before any are dropped)
// must not be empty.
Status require_template_name(std::string_view name, const std::vector<TemplateField>& fields) {
  if (trim_white_space(name).empty()) return fail(std::string(kTemplateNameEmpty));
  if (fields.empty()) return fail(std::string(kTemplateNoFields));
  return ok();
}

// Gives end() for an unknown id. The iterator points into doc.templates, so adding or erasing a
// template invalidates it.
std::vector<Template>::iterator find_template(VaultData& doc, std::string_view id) {
  return std::find_if(doc.templates.begin(), doc.templates.end(), [&](const Template& t) { return t.id == id; });
}

}  // namespace

Result<Template> add_template(VaultState& state, const TemplateInput& input, const StoreContext& ctx) {
  return require_unlocked_vault(state, [&](VaultSession& s) -> Result<Template> {
    if (auto st = require_template_name(input.name, input.fields); !st) return fail(st.error());
    // The type goes along because an empty colour takes a default that depends on it: "wifi" gives
    // #258D9E, "t" gives #4F6DF5.
    auto color = normalize_template_color(input.color, input.type);
    if (!color) return fail(color.error());
    Template t = new_template(std::string(trim_white_space(input.name)), std::string(trim_white_space(input.type)),
                              false, normalize_template_fields(input.fields), ctx.model);
    t.color = std::move(*color);
    // Copied, not moved, since `t` is also the answer.
    s.data.templates.push_back(t);
    if (auto st = commit_vault_change(s, ctx); !st) return fail(st.error());
    return t;
  });
}

Result<Template> update_template(VaultState& state, const TemplateUpdateInput& input, const StoreContext& ctx) {
  return require_unlocked_vault(state, [&](VaultSession& s) -> Result<Template> {
    VaultData& doc = s.data;
    if (auto st = require_template_name(input.name, input.fields); !st) return fail(st.error());
    const bool in_use = count_template_usage(doc, input.id) > 0;
    auto found = find_template(doc, input.id);
    if (found == doc.templates.end()) return fail(std::string(kTemplateNotFound));
    std::vector<TemplateField> fields = normalize_template_fields(input.fields);
    // Compared after normalising, so that a caller may send other sort orders as long as the
    // sequence stays the same: 10 and 20 match the stored fields of a two-field template.
    if (in_use && !template_fields_equal(fields, found->fields)) return fail(std::string(kTemplateFieldsFrozen));
    // A type that may not change is kept without an error, whatever the caller sent. For system
    // templates this matters to reset_system_template, which finds the built-in values by type.
    // The colour is then normalised for the type that is kept.
    std::string type = in_use || found->is_system ? found->type : std::string(trim_white_space(input.type));
    auto color = normalize_template_color(input.color, type);
    if (!color) return fail(color.error());

    // The checks end here: from the first write on, only the commit can still fail.
    found->name = std::string(trim_white_space(input.name));
    found->type = std::move(type);
    found->color = std::move(*color);
    found->fields = std::move(fields);
    found->updated_at = now_text(ctx.model);
    // Taken before the commit, so the answer does not rely on `found` afterwards.
    Template answer = *found;
    if (auto st = commit_vault_change(s, ctx); !st) return fail(st.error());
    return answer;
  });
}

Result<Template> reset_system_template(VaultState& state, std::string_view template_id, const StoreContext& ctx) {
  return require_unlocked_vault(state, [&](VaultSession& s) -> Result<Template> {
    VaultData& doc = s.data;
    const bool in_use = count_template_usage(doc, template_id) > 0;
    auto found = find_template(doc, template_id);
    if (found == doc.templates.end()) return fail(std::string(kTemplateNotFound));
    if (!found->is_system) return fail(std::string(kTemplateNotSystem));
    const std::vector<Template> built_in = system_templates(ctx.model);
    // Matched by type; the id plays no part.
    auto original = std::find_if(built_in.begin(), built_in.end(), [&](const Template& t) { return t.type == found->type; });
    if (original == built_in.end()) return fail(std::string(kSystemTemplateDefaultMissing));
    // Being in use is no obstacle when the fields already equal the built-in ones: the name and
    // colour can still be restored.
    if (in_use && !template_fields_equal(original->fields, found->fields)) return fail(std::string(kTemplateResetInUse));

    // The id and the creation time are left alone, so records that refer to the template still
    // find it.
    found->name = original->name;
    found->type = original->type;
    found->color = original->color;
    found->fields = original->fields;
    found->updated_at = now_text(ctx.model);
    Template answer = *found;
    if (auto st = commit_vault_change(s, ctx); !st) return fail(st.error());
    return answer;
  });
}

Status delete_template(VaultState& state, std::string_view template_id, const StoreContext& ctx) {
  return require_unlocked_vault(state, [&](VaultSession& s) -> Status {
    VaultData& doc = s.data;
    auto found = find_template(doc, template_id);
    if (found == doc.templates.end()) return fail(std::string(kTemplateNotFound));
    if (count_template_usage(doc, template_id) > 0) return fail(std::string(kTemplateInUse));
    // A deleted system template is remembered, so the next load does not bring it back.
    if (found->is_system) {
      auto& deleted = doc.deleted_system_template_types;
      if (std::find(deleted.begin(), deleted.end(), found->type) == deleted.end()) deleted.push_back(found->type);
    }
    // Invalidates `found`, so its type had to be read before this.
    std::erase_if(doc.templates, [&](const Template& t) { return t.id == template_id; });
    // A category may still name the erased template as its default. This runs after the erase,
    // when the list holds just the templates that remain to choose from.
    assign_default_templates(doc);
    return commit_vault_change(s, ctx);
  });
}

Result<Template> copy_template(VaultState& state, std::string_view template_id, const StoreContext& ctx) {
  return require_unlocked_vault(state, [&](VaultSession& s) -> Result<Template> {
    VaultData& doc = s.data;
    auto found = find_template(doc, template_id);
    if (found == doc.templates.end()) return fail(std::string(kTemplateNotFound));
    const std::string now = now_text(ctx.model);
    // Filled member by member, because the id, the times and the system flag must not come from
    // the source. There is no usage check, as the source stays unchanged.
    Template copy;
    copy.id = new_id(ctx.model);
    copy.name = found->name + " 副本";
    // The prefix is added on each copy, so a copy of "custom_website" becomes
    // "custom_custom_website".
    copy.type = "custom_" + found->type;
    copy.color = found->color;
    copy.is_system = false;
    copy.fields = found->fields;
    copy.created_at = now;
    copy.updated_at = now;
    // May move the list in memory; `found` is not used after this.
    doc.templates.push_back(copy);
    if (auto st = commit_vault_change(s, ctx); !st) return fail(st.error());
    return copy;
  });
}

}  // namespace tessaryn::vault
