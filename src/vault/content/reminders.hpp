#pragma once
// The commands over the stand-alone reminders of the live records and over the login history.
// Nothing here sends a reminder: the front end works out what is due.
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "vault/model/types.hpp"
#include "vault/store/store_context.hpp"
#include "vault/store/vault_state.hpp"

namespace tessaryn::vault {

inline constexpr std::string_view kReminderNotFound = "提醒不存在";

// A copy of the document's reminders as stored; the lock is held only while copying.
Result<std::vector<Reminder>> list_reminders(VaultState& state);
Result<Reminder> toggle_reminder(VaultState& state, std::string_view reminder_id, bool enabled,
                                 const StoreContext& ctx);
// Also drops the id from every record's reminder_ids and recomputes every record's
// reminder_enabled from its list. Recycle-bin reminders are not looked at.
Status delete_reminder(VaultState& state, std::string_view reminder_id, const StoreContext& ctx);
Status clear_login_history(VaultState& state, const StoreContext& ctx);

}  // namespace tessaryn::vault
