/*
 * Reads and edits the reminders and the login history of the unlocked document. Each command runs
 * its body through require_unlocked_vault, so the guard answers first and the lambda works on the
 * live session data. The commands that change something end with commit_vault_change, and an
 * unknown reminder id returns before anything is changed or committed.
 */
#include "vault/content/reminders.hpp"

#include <algorithm>

#include "vault/model/constructors.hpp"
#include "vault/store/commit.hpp"
#include "vault/store/session.hpp"

namespace tessaryn::vault {

Result<std::vector<Reminder>> list_reminders(VaultState& state) {
  return require_unlocked_vault(state, [](VaultSession& s) -> Result<std::vector<Reminder>> { return s.data.reminders; });
}

Result<Reminder> toggle_reminder(VaultState& state, std::string_view reminder_id, bool enabled,
                                 const StoreContext& ctx) {
  return require_unlocked_vault(state, [&](VaultSession& s) -> Result<Reminder> {
    auto& reminders = s.data.reminders;
    auto found = std::find_if(reminders.begin(), reminders.end(), [&](const Reminder& r) { return r.id == reminder_id; });
    if (found == reminders.end()) return fail(std::string(kReminderNotFound));
    found->enabled = enabled;
    found->updated_at = now_text(ctx.model);
    // Copied before the commit, so the answer does not rely on the iterator staying valid while
    // the session is being committed.
    Reminder answer = *found;
    if (auto st = commit_vault_change(s, ctx); !st) return fail(st.error());
    return answer;
  });
}

Status delete_reminder(VaultState& state, std::string_view reminder_id, const StoreContext& ctx) {
  return require_unlocked_vault(state, [&](VaultSession& s) -> Status {
    VaultData& doc = s.data;
    const auto removed = std::erase_if(doc.reminders, [&](const Reminder& r) { return r.id == reminder_id; });
    if (removed == 0) return fail(std::string(kReminderNotFound));
    for (Record& record : doc.records) {
      // Drops repeated ids too: a list of r1, r1 becomes empty and the flag below turns false.
      std::erase(record.reminder_ids, reminder_id);
      record.reminder_enabled = !record.reminder_ids.empty();
    }
    return commit_vault_change(s, ctx);
  });
}

Status clear_login_history(VaultState& state, const StoreContext& ctx) {
  return require_unlocked_vault(state, [&](VaultSession& s) -> Status {
    s.data.login_history.clear();
    return commit_vault_change(s, ctx);
  });
}

}  // namespace tessaryn::vault
