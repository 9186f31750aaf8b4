/*
 * Adds, changes, deletes and reorders the projects of the unlocked vault. Each command checks its
 * input under the session lock, changes the document and then commits it. A failed commit answers
 * its error, but the change stays in the open document.
 */
#include "vault/content/projects.hpp"

#include <algorithm>

#include "common/utf8.hpp"
#include "vault/content/ordering.hpp"
#include "vault/model/constructors.hpp"
#include "vault/store/commit.hpp"
#include "vault/store/session.hpp"

namespace tessaryn::vault {

Result<Project> add_project(VaultState& state, const ProjectInput& input, const StoreContext& ctx) {
  return require_unlocked_vault(state, [&](VaultSession& s) -> Result<Project> {
    VaultData& doc = s.data;
    const std::string name(trim_white_space(input.name));
    if (name.empty()) return fail(std::string(kProjectNameEmpty));
    // The list's size before the append becomes the sort order, so the first project gets 0 and
    // the second 1.
    Project project = new_project(name, std::string(trim_white_space(input.description)),
                                  static_cast<std::int32_t>(doc.projects.size()), ctx.model);
    doc.projects.push_back(project);
    if (auto st = commit_vault_change(s, ctx); !st) return fail(st.error());
    return project;
  });
}

Result<Project> update_project(VaultState& state, const ProjectUpdateInput& input, const StoreContext& ctx) {
  return require_unlocked_vault(state, [&](VaultSession& s) -> Result<Project> {
    VaultData& doc = s.data;
    const std::string name(trim_white_space(input.name));
    // Checked before the lookup, so a blank name with an unknown id answers the name error.
    if (name.empty()) return fail(std::string(kProjectNameEmpty));
    auto found = std::find_if(doc.projects.begin(), doc.projects.end(),
                              [&](const Project& p) { return p.id == input.id; });
    if (found == doc.projects.end()) return fail(std::string(kProjectNotFound));
    found->name = name;
    // Overwritten on every update: an empty description clears the stored one.
    found->description = std::string(trim_white_space(input.description));
    found->updated_at = now_text(ctx.model);
    Project answer = *found;
    if (auto st = commit_vault_change(s, ctx); !st) return fail(st.error());
    return answer;
  });
}

Status delete_project(VaultState& state, std::string_view project_id, const StoreContext& ctx) {
  return require_unlocked_vault(state, [&](VaultSession& s) -> Status {
    VaultData& doc = s.data;
    // Deleting a project still in use would leave records, recycle-bin records or drafts with an
    // id that names no project.
    if (referenced_by_content<&Record::project_id, &VaultDraft::project_id>(doc, project_id))
      return fail(std::string(kProjectInUse));
    // The other projects keep their sort_order: deleting the first of 0, 1, 2 leaves 1, 2.
    const auto removed = std::erase_if(doc.projects, [&](const Project& p) { return p.id == project_id; });
    if (removed == 0) return fail(std::string(kProjectNotFound));
    return commit_vault_change(s, ctx);
  });
}

Result<std::vector<Project>> reorder_projects(VaultState& state, const std::vector<std::string>& project_ids,
                                              const StoreContext& ctx) {
  return require_unlocked_vault(state, [&](VaultSession& s) -> Result<std::vector<Project>> {
    VaultData& doc = s.data;
    // apply_order relies on this check, as it looks up every project's place in the given ids. For
    // projects a, b, c the ids {c, a, b} give c 0, a 1 and b 2.
    if (!is_complete_order(doc.projects, project_ids)) return fail(std::string(kProjectOrderInvalid));
    apply_order(doc.projects, project_ids, ctx.model);
    if (auto st = commit_vault_change(s, ctx); !st) return fail(st.error());
    return doc.projects;
  });
}

}  // namespace tessaryn::vault
