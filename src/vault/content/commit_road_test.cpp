// Every kind of content change takes the one commit road: stamped for sync, the device's sync
// state mirrored, and the on-change backups marked, local and remote alike.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "vault/content/categories.hpp"
#include "vault/content/content_test_support.hpp"
#include "vault/content/notifications.hpp"
#include "vault/content/projects.hpp"
#include "vault/content/reminders.hpp"
#include "vault/content/templates.hpp"

namespace tessaryn::vault {
namespace {

using testing::ContentWorld;

// Filled by the hooks the fixture installs and reset before each kind of change, so the counts
// belong to one commit.
struct CommitProbe {
  int sync_stamps = 0;
  int local_backups = 0;
  std::vector<std::string> mirrored_status;  // the sync status this device's state was given
};

// Prepares a world in which both backup targets react to changes, adds a record with a reminder,
// then replaces the sync and backup hooks with ones that count calls and report success.
class CommitRoadTest : public ::testing::Test {
 protected:
  CommitRoadTest() {
    w.with_session([](VaultSession& s) {
      // Local and remote get the same settings, so one change has to concern both of them.
      for (BackupAutomationTarget* t : {&s.data.backup_settings.local, &s.data.backup_settings.remote}) {
        t->enabled = true;
        t->automatic = true;
        t->trigger = "on_change";
      }
      s.data.server_sync.status = "idle";
    });
    // A record with a reminder, for the reminder kind.
    RecordInput in = w.input("带提醒");
    in.reminder_enabled = true;
    in.reminder = ReminderInput{};
    in.reminder->title = "续费";
    in.reminder->remind_at = "2030-01-01";
    // Added before the hooks below are installed, so this commit does not reach the probe.
    EXPECT_TRUE(add_record(w.state, std::move(in), w.content));
    // The record just added put its reminder at the end of the list; the id is kept for the toggle
    // in the test.
    w.with_session([&](VaultSession& s) { reminder = s.data.reminders.back().id; });

    w.ctx->hooks.sync.record_changes = [this](VaultSession&, const EntityTexts*) -> Status {
      ++probe.sync_stamps;
      return ok();
    };
    w.ctx->hooks.sync.mirror_settings = [this](const VaultData& document) -> Status {
      // Stores the status as it stands at the moment of the call, which is what makes the order of
      // marking and mirroring visible.
      probe.mirrored_status.push_back(document.server_sync.status);
      return ok();
    };
    w.ctx->hooks.backups.create_versioned_backup = [this](const std::string&, const std::string&, std::uint32_t) {
      ++probe.local_backups;
      return ok();
    };
  }

  ContentWorld w;
  std::string reminder;
  CommitProbe probe;
};

TEST_F(CommitRoadTest, EveryKindStampsMirrorsAndMarksTheOnChangeBackups) {
  const StoreContext& ctx = *w.ctx;
  // The commands return different result types; wrapping each in a function that answers bool lets
  // one loop run them all.
  const std::vector<std::pair<const char*, std::function<bool()>>> kinds = {
      {"record", [&] { return static_cast<bool>(add_record(w.state, w.input("新记录"), w.content)); }},
      {"category", [&] { return static_cast<bool>(add_category(w.state, {"新类目", "folder", ""}, ctx)); }},
      {"project", [&] { return static_cast<bool>(add_project(w.state, {"新项目", ""}, ctx)); }},
      {"template",
       [&] {
         TemplateInput t{"新模板", "custom_new", "", {new_template_field("k", "K", "text", false, false, {})}};
         return static_cast<bool>(add_template(w.state, t, ctx));
       }},
      {"reminder", [&] { return static_cast<bool>(toggle_reminder(w.state, reminder, false, ctx)); }},
      {"notification settings",
       [&] {
         NotificationSettings n;
         n.telegram_chat_id = "42";
         return static_cast<bool>(save_notification_settings(w.state, n, ctx));
       }},
  };
  for (const auto& [kind, change] : kinds) {
    SCOPED_TRACE(kind);
    // All kinds share one world, so the probe, the pending flag and the status must be put back
    // each time, or the marks of the previous kind would satisfy the checks.
    probe = {};
    w.with_session([](VaultSession& s) {
      s.data.backup_settings.remote.pending = false;
      s.data.server_sync.status = "idle";
    });
    ASSERT_TRUE(change());
    // Exactly one stamp and one local backup per change: a command that skipped the commit would
    // give 0, one that committed twice 2.
    EXPECT_EQ(probe.sync_stamps, 1);
    EXPECT_EQ(probe.local_backups, 1);
    // The remote target is marked before the device's sync state is mirrored, so both agree.
    EXPECT_EQ(probe.mirrored_status, std::vector<std::string>{"backup_pending"});
    // The local backup shows as a hook call, the remote one as this flag in the working document.
    w.with_session([](VaultSession& s) { EXPECT_TRUE(s.data.backup_settings.remote.pending); });
  }
}

}  // namespace
}  // namespace tessaryn::vault
