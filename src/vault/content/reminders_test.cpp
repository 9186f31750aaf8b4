/*
 * Runs the reminder and login-history commands against an unlocked test world and checks both
 * their answers and what ends up stored. The tests put records, reminders and recycle-bin entries
 * straight into the live document, call a command, and compare the stored document afterwards. The
 * last test covers a wider set of content commands and checks just one thing: which text comes
 * back while the interface is locked and after the session has ended.
 */
#include "vault/content/reminders.hpp"

#include <gtest/gtest.h>

#include "vault/content/catalogue_test_support.hpp"
#include "vault/content/categories.hpp"
#include "vault/content/notifications.hpp"
#include "vault/content/projects.hpp"
#include "vault/content/templates.hpp"

namespace tessaryn::vault {
namespace {

using testing::UnlockedWorld;

// Gives each reminder a fixed 2020 updated_at, so a later time in a result can only come from the
// command under test.
Reminder reminder(std::string id, std::string record_id, bool enabled) {
  Reminder r;
  r.id = std::move(id);
  r.record_id = std::move(record_id);
  r.enabled = enabled;
  r.updated_at = "2020-01-01T00:00:00Z";
  return r;
}

TEST(ToggleReminder, SetsTheFlagAndMovesUpdatedAtOnly) {
  UnlockedWorld w;
  Record rec = testing::record_using("c", "", "t");
  rec.reminder_enabled = true;
  rec.reminder_ids = {"r1"};
  w.doc().records.push_back(rec);
  w.doc().reminders.push_back(reminder("r1", rec.id, false));
  // This reminder exists only inside the recycle bin. The loop at the end expects both commands to
  // answer not found for it, the same as for an id that exists nowhere.
  RecycleBinEntry binned;
  binned.reminders.push_back(reminder("binned", "gone", true));
  w.doc().recycle_bin.push_back(binned);

  auto same = toggle_reminder(w.state, "r1", false, *w.ctx);  // the value it already has
  ASSERT_TRUE(same) << same.error();
  EXPECT_FALSE(same->enabled);
  // The time moves even though the flag was already false: toggling to the same value still stamps
  // the reminder and commits.
  EXPECT_EQ(same->updated_at, "2025-01-01T09:30:00Z");
  auto on = toggle_reminder(w.state, "r1", true, *w.ctx);
  ASSERT_TRUE(on);
  // Compares the whole list with the returned copy, so the answer must match what was stored in
  // every compared field, not just in the flag.
  EXPECT_EQ(w.stored().reminders, std::vector<Reminder>{*on});
  EXPECT_TRUE(w.stored().records.at(0).reminder_enabled);

  for (const char* id : {"nope", "binned"}) {
    EXPECT_EQ(toggle_reminder(w.state, id, true, *w.ctx).error(), "提醒不存在") << id;
    EXPECT_EQ(delete_reminder(w.state, id, *w.ctx).error(), "提醒不存在") << id;
  }
}

TEST(DeleteReminder, UnlinksAndRecomputesEveryRecordsFlag) {
  UnlockedWorld w;
  Record holder = testing::record_using("a", "", "t");
  holder.reminder_enabled = true;
  // The same id twice: removing only the first match would leave one behind and keep the flag on.
  holder.reminder_ids = {"r1", "r1"};
  Record stale = testing::record_using("b", "", "t");  // flag on without any reminder
  stale.reminder_enabled = true;
  // Holds a different reminder, so its flag has to come out of the recomputation still true.
  Record other = testing::record_using("c", "", "t");
  other.reminder_enabled = true;
  other.reminder_ids = {"r2"};
  w.doc().records = {holder, stale, other};
  w.doc().reminders = {reminder("r1", holder.id, true), reminder("r2", other.id, true)};

  ASSERT_TRUE(delete_reminder(w.state, "r1", *w.ctx));
  // Taken once, so all the checks below look at the same copy.
  const VaultData stored = w.stored();
  ASSERT_EQ(stored.reminders.size(), 1u);
  EXPECT_EQ(stored.reminders[0].id, "r2");
  EXPECT_TRUE(stored.records[0].reminder_ids.empty());
  EXPECT_FALSE(stored.records[0].reminder_enabled);
  EXPECT_FALSE(stored.records[1].reminder_enabled);
  EXPECT_TRUE(stored.records[2].reminder_enabled);
  // Losing a reminder link does not count as an edit of the record, so its own time stays as it
  // was.
  EXPECT_EQ(stored.records[0].updated_at, holder.updated_at);
}

TEST(ListReminders, AnswersTheStoredList) {
  UnlockedWorld w;
  auto empty = list_reminders(w.state);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // The ids are out of alphabetical order, so a sorted answer would fail. They are placed in the
  // live document without a commit, and the command is still expected to see them.
  w.doc().reminders = {reminder("b", "x", true), reminder("a", "y", false)};
  EXPECT_EQ(*list_reminders(w.state), w.doc().reminders);
}

TEST(ClearLoginHistory, CommitsAndTheNextUnlockAddsOneEntry) {
  UnlockedWorld w;
  // Guards the test itself: the world must start with at least one entry, or clearing would prove
  // nothing.
  ASSERT_FALSE(w.stored().login_history.empty());
  ASSERT_TRUE(clear_login_history(w.state, *w.ctx));
  EXPECT_TRUE(w.stored().login_history.empty());
  ASSERT_TRUE(clear_login_history(w.state, *w.ctx));  // an empty history is no error
  w.end_session();
  // Unlocking records a login. Exactly one entry shows that the cleared list was what got loaded
  // again and that the old entries did not come back.
  ASSERT_TRUE(w.unlock());
  EXPECT_EQ(w.doc().login_history.size(), 1u);
}

// Every command of this library answers the guard's texts before it looks at its arguments.
TEST(ContentCommands, GuardComesFirst) {
  using Run = std::function<std::string(VaultState&, const StoreContext&)>;
  // Turns a Status or a Result of whatever value type into one string, so commands with different
  // return types fit one table. A command that got past the guard and succeeded would give ok,
  // which matches neither expected text.
  auto error_of = [](const auto& result) { return result ? std::string("ok") : result.error(); };
  // The arguments are placeholders such as empty inputs and the id x. Their outcome does not
  // matter, because the guard's text must come back before they are considered. A new content
  // command needs a row here to be covered.
  const std::vector<std::pair<std::string, Run>> commands = {
      {"add_category", [&](VaultState& s, const StoreContext& c) { return error_of(add_category(s, {"", "", ""}, c)); }},
      {"rename_category", [&](VaultState& s, const StoreContext& c) { return error_of(rename_category(s, {}, c)); }},
      {"delete_category", [&](VaultState& s, const StoreContext& c) { return error_of(delete_category(s, "x", c)); }},
      {"reorder_categories", [&](VaultState& s, const StoreContext& c) { return error_of(reorder_categories(s, {"x"}, c)); }},
      {"add_project", [&](VaultState& s, const StoreContext& c) { return error_of(add_project(s, {}, c)); }},
      {"update_project", [&](VaultState& s, const StoreContext& c) { return error_of(update_project(s, {}, c)); }},
      {"delete_project", [&](VaultState& s, const StoreContext& c) { return error_of(delete_project(s, "x", c)); }},
      {"reorder_projects", [&](VaultState& s, const StoreContext& c) { return error_of(reorder_projects(s, {"x"}, c)); }},
      {"add_template", [&](VaultState& s, const StoreContext& c) { return error_of(add_template(s, {}, c)); }},
      {"update_template", [&](VaultState& s, const StoreContext& c) { return error_of(update_template(s, {}, c)); }},
      {"reset_system_template", [&](VaultState& s, const StoreContext& c) { return error_of(reset_system_template(s, "x", c)); }},
      {"delete_template", [&](VaultState& s, const StoreContext& c) { return error_of(delete_template(s, "x", c)); }},
      {"copy_template", [&](VaultState& s, const StoreContext& c) { return error_of(copy_template(s, "x", c)); }},
      {"list_reminders", [&](VaultState& s, const StoreContext&) { return error_of(list_reminders(s)); }},
      {"toggle_reminder", [&](VaultState& s, const StoreContext& c) { return error_of(toggle_reminder(s, "x", true, c)); }},
      {"delete_reminder", [&](VaultState& s, const StoreContext& c) { return error_of(delete_reminder(s, "x", c)); }},
      {"clear_login_history", [&](VaultState& s, const StoreContext& c) { return error_of(clear_login_history(s, c)); }},
      {"save_notification_settings",
       [&](VaultState& s, const StoreContext& c) { return error_of(save_notification_settings(s, {}, c)); }},
      {"test_telegram_safe_message",
       [&](VaultState& s, const StoreContext&) {
         // This network has empty base addresses and no CA file; the guard has to answer before
         // either could be used.
         return error_of(test_telegram_safe_message(s, {}, "password", NotificationNetwork{}));
       }},
      {"send_login_telegram_notification",
       [&](VaultState& s, const StoreContext&) { return error_of(send_login_telegram_notification(s, LoginNoticeEnv{})); }},
  };
  // One world passes through both states in turn. The interface is locked first, while the session
  // still exists, and the session is ended afterwards, so the second loop shows that a missing
  // session has its own text. The command name is attached to each check to identify the failing
  // row.
  UnlockedWorld w;
  w.lock_interface();
  for (const auto& [name, run] : commands) EXPECT_EQ(run(w.state, *w.ctx), "应用界面已锁定") << name;
  w.end_session();
  for (const auto& [name, run] : commands) EXPECT_EQ(run(w.state, *w.ctx), "保险库未解锁") << name;
}

}  // namespace
}  // namespace tessaryn::vault
