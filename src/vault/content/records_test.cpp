/*
 * Checks the record and recycle bin commands end to end against a ContentWorld, which supplies a
 * vault state, a controllable clock and access to the stored document. Tests send a command, parse
 * its masked answer and then read the document itself, because the two differ wherever a secret is
 * involved. Refusal tables compare the whole document before and after, so a partial change would
 * show. Health results and odd states that the commands do not produce themselves are planted
 * directly through with_session.
 */
#include "vault/content/records.hpp"

#include <gtest/gtest.h>

#include "vault/content/content_test_support.hpp"
#include "vault/content/reveal.hpp"
#include "vault/content/view.hpp"

namespace tessaryn::vault {
namespace {

using testing::ContentWorld;
using testing::Fields;
using testing::parse;

// Prefix of a presence entry: kMarker + "pin" is the key that says pin holds a value. Kept as a
// std::string so that it can be joined with +.
const std::string kMarker(kSecretPresenceMarker);

// The cases start from an input that would be accepted and spoil parts of it. Rows that spoil two
// parts at once pin the order of the checks: a blank title with an unknown category must report
// the title, and an unknown project with an unknown template must report the project.
TEST(AddRecord, RefusalsInOrderChangeNothing) {
  ContentWorld w;
  const VaultData before = w.doc();
  const struct {
    const char* what;
    std::function<void(RecordInput&)> edit;
    const char* error;
  } cases[] = {
      {"blank title before ids", [](RecordInput& in) { in.title = "  \t"; in.category_id = "x"; }, "标题不能为空"},
      {"unknown category", [](RecordInput& in) { in.category_id = "x"; }, "类目不存在"},
      {"project before template", [](RecordInput& in) { in.project_id = "x"; in.template_id = "x"; }, "项目不存在"},
      {"unknown template", [](RecordInput& in) { in.template_id = "x"; }, "模板不存在"},
      {"required field of spaces", [](RecordInput& in) { in.fields = {{"host", "  "}}; }, "主机不能为空"},
      {"required field missing", [](RecordInput& in) { in.fields.clear(); }, "主机不能为空"},
  };
  for (const auto& c : cases) {
    // A fresh input for each case, since the previous one was edited and moved away.
    RecordInput in = w.input("标题");
    c.edit(in);
    auto answer = add_record(w.state, std::move(in), w.content);
    ASSERT_FALSE(answer) << c.what;
    EXPECT_EQ(answer.error(), c.error) << c.what;
  }
  // Compared once after the loop, so a leftover from whichever case caused it would fail here.
  EXPECT_EQ(w.doc(), before);
  // The input is valid this time, so the lock alone causes the refusal.
  w.lock_interface();
  EXPECT_EQ(add_record(w.state, w.input("t"), w.content).error(), "应用界面已锁定");
}

// Follows one record through the masked answer, the document and the written vault, then varies
// its reminder settings.
TEST(AddRecord, StoresSecretsAnswersMaskedAndCommits) {
  ContentWorld w;
  // The title's surrounding spaces must be trimmed, and pin is a secret of the default template,
  // which makes it the value to watch in the answer and in the document.
  RecordInput in = w.input("  站点  ", {{"host", "h"}, {"pin", "1234"}, {"login_password", "pw"}});
  in.reminder_enabled = true;
  in.reminder = ReminderInput{};
  in.reminder->remind_at = "2025-02-01T00:00:00Z";
  // Passing `in` as an lvalue copies it, so add_record's moves and wipe leave it intact for the
  // calls further down.
  const Record answer = parse<Record>(add_record(w.state, in, w.content));
  EXPECT_EQ(answer.title, "站点");
  EXPECT_EQ(answer.fields.at("pin"), "");
  EXPECT_EQ(answer.fields.at(kMarker + "pin"), "1");
  EXPECT_EQ(answer.id.size(), 36u);

  // The answer showed pin as blank; the document must still hold "1234", with metadata stamped for
  // it.
  const Record stored = w.stored_record(answer.id);
  EXPECT_EQ(stored.fields.at("pin"), "1234");
  EXPECT_EQ(stored.field_security_metadata.at("pin").source, "manual");
  ASSERT_EQ(stored.reminder_ids.size(), 1u);
  // The link runs from the record to the reminder: the id listed on the record must be that of the
  // reminder just appended.
  EXPECT_EQ(w.doc().reminders.back().id, stored.reminder_ids[0]);
  EXPECT_EQ(w.stored().records.back().fields.at("pin"), "1234");  // written to the file

  // The reminder settings alone make no reminder.
  in.reminder_enabled = false;
  EXPECT_TRUE(w.stored_record(parse<Record>(add_record(w.state, in, w.content)).id).reminder_ids.empty());
  in.reminder_enabled = true;
  // A blank time counts as no time, so the enabled flag alone makes no reminder either.
  in.reminder->remind_at = " ";
  EXPECT_TRUE(w.stored_record(parse<Record>(add_record(w.state, in, w.content)).id).reminder_ids.empty());
  // A required panel_url may stay empty.
  EXPECT_TRUE(add_record(w.state, w.input("p", {{"host", "h"}, {"panel_url", ""}}), w.content));
}

// Makes the sync hook fail during the commit. Its error must reach the caller unchanged, and the
// record appended before the commit must still be the last one in memory.
TEST(AddRecord, FailedCommitKeepsTheChangeInTheDocument) {
  ContentWorld w;
  w.ctx->hooks.sync.record_changes = [](VaultSession&, const EntityTexts*) -> Status { return fail("sync_schema_read_only"); };
  EXPECT_EQ(add_record(w.state, w.input("t"), w.content).error(), "sync_schema_read_only");
  EXPECT_EQ(w.doc().records.back().title, "t");
}

// Counterpart of the add_record table, with the reference checks in the other order: when template
// and project are both unknown, an update reports the template.
TEST(UpdateRecord, RefusalTable) {
  ContentWorld w;
  const std::string id = w.add("t", {{"host", "h"}, {"pin", "1234"}});
  // Read through get_record_for_edit, which returns real secret values and no markers. A masked
  // answer used as the base would be refused as masked in rows meant to test something else.
  const Record base = parse<Record>(get_record_for_edit(w.state, id));
  const struct {
    const char* what;
    std::function<void(Record&)> edit;
    const char* error;
  } cases[] = {
      {"blank title, unknown id", [](Record& r) { r.title = " "; r.id = "x"; }, "标题不能为空"},
      {"unknown category", [](Record& r) { r.category_id = "x"; }, "类目不存在"},
      {"template before project", [](Record& r) { r.template_id = "x"; r.project_id = "x"; }, "模板不存在"},
      {"unknown project", [](Record& r) { r.project_id = "x"; }, "项目不存在"},
      {"unknown id", [](Record& r) { r.id = "x"; }, "记录不存在"},
      // A masked copy sent back would erase the pin it shows blank.
      {"masked copy", [&](Record& r) { r.fields = {{"host", "h"}, {"pin", ""}, {kMarker + "pin", "1"}}; },
       "record_fields_masked"},
      {"marker alone", [&](Record& r) { r.fields[kMarker + "pin"] = "1"; }, "record_fields_masked"},
  };
  // Taken after the record was added, so the comparison at the end covers the refused updates
  // alone.
  const VaultData before = w.doc();
  for (const auto& c : cases) {
    Record r = base;
    c.edit(r);
    auto answer = update_record(w.state, r, w.content);
    ASSERT_FALSE(answer) << c.what;
    EXPECT_EQ(answer.error(), c.error) << c.what;
  }
  EXPECT_EQ(w.doc(), before);
}

// Shows that an update replaces the field map as a whole instead of merging it, and that secret
// metadata and ignored health rules follow the fields that changed.
TEST(UpdateRecord, ReplacesFieldsAndKeepsSecretMetadataCurrent) {
  ContentWorld w;
  const std::string id = w.add("t", {{"host", "h"}, {"pin", "1234"}, {"login_password", "pw"}, {"note", "n"}});
  // Of these three rules the first must go because the pin changes, and the second because
  // username goes from absent to "bob". The third stays: it is an account rule on pin, and a
  // changed secret drops password rules only.
  w.with_session([&](VaultSession& s) {
    s.data.password_health.ignored_issues.push_back({id, "pin", "weak_password"});
    s.data.password_health.ignored_issues.push_back({id, "username", "account_in_breach"});
    s.data.password_health.ignored_issues.push_back({id, "pin", "account_in_breach"});
  });
  const Record before = w.stored_record(id);
  // Without this step the old and new timestamps would be equal, and the check that
  // secret_updated_at moved could not pass.
  w.clock.advance(std::chrono::hours(1));

  Record edit = parse<Record>(get_record_for_edit(w.state, id));
  edit.title = " new ";
  edit.fields = {{"host", "h"}, {"pin", "5678"}, {"username", "bob"}};  // login_password emptied, note dropped
  // Sent to prove that the caller cannot set it; the stored count must remain 0.
  edit.view_count = 99;
  const Record answer = parse<Record>(update_record(w.state, edit, w.content));
  EXPECT_EQ(answer.fields.at(kMarker + "pin"), "1");

  const Record after = w.stored_record(id);
  EXPECT_EQ(after.title, "new");
  EXPECT_EQ(after.fields, (Fields{{"host", "h"}, {"pin", "5678"}, {"username", "bob"}}));
  EXPECT_EQ(after.view_count, 0u);
  // The pin existed before and only its value changed, so its entry keeps the creation time and
  // gets a new update time.
  EXPECT_EQ(after.field_security_metadata.at("pin").created_at, before.field_security_metadata.at("pin").created_at);
  EXPECT_NE(after.field_security_metadata.at("pin").secret_updated_at,
            before.field_security_metadata.at("pin").secret_updated_at);
  // A secret missing from the new map loses its metadata entry too.
  EXPECT_EQ(after.field_security_metadata.count("login_password"), 0u);
  const auto& ignored = w.doc().password_health.ignored_issues;
  ASSERT_EQ(ignored.size(), 1u);  // only the rule unrelated to the changed fields stays
  EXPECT_EQ(ignored[0].field_key, "pin");
  EXPECT_EQ(ignored[0].issue_type, "account_in_breach");
}

// Drives one record through a series of updates, checking after them which metadata and health
// results survive. The steps build on each other, so their order and the clock advances between
// them matter.
TEST(UpdateRecord, HealthHooksFollowEverySecretAndAccountChange) {
  ContentWorld w;
  std::string login_template;
  w.with_session([&](VaultSession& s) {
    // A custom template with an account field, a password, a secret and a plain note. The field
    // api_secret is declared as "text" but is expected to get metadata below, so being treated as
    // a secret does not depend on the type "password".
    Template t = new_template("登录", "custom_login", false,
                              {new_template_field("email", "邮箱", "text", false, false, {}),
                               new_template_field("password", "密码", "password", false, false, {}),
                               new_template_field("api_secret", "API Secret", "text", false, false, {}),
                               new_template_field("note", "备注", "text", false, false, {})},
                              w.ctx->model);
    // The id is read before the template is moved into the document.
    login_template = t.id;
    s.data.templates.push_back(std::move(t));
  });
  RecordInput in = w.input("邮箱", {{"email", "a@x.io"}, {"password", ""}, {"api_secret", "k1"}});
  in.template_id = login_template;
  const std::string id = parse<Record>(add_record(w.state, in, w.content)).id;
  // Sends a complete new field map, so a key left out is removed from the record. A failed ASSERT
  // here leaves only the lambda, not the whole test.
  const auto update = [&](Fields fields) {
    Record edit = parse<Record>(get_record_for_edit(w.state, id));
    edit.fields = std::move(fields);
    ASSERT_TRUE(update_record(w.state, edit, w.content));
  };
  // Reads the stored record anew on each call, so it reflects the latest update.
  const auto metadata = [&] { return w.stored_record(id).field_security_metadata; };
  // The clock's starting time, then one and two hours later, matching the two advances below.
  const std::string t0 = "2025-01-01T09:30:00Z", t1 = "2025-01-01T10:30:00Z", t2 = "2025-01-01T11:30:00Z";
  EXPECT_EQ(metadata().count("password"), 0u);  // empty at first: not stamped
  // The first two values are created_at and secret_updated_at; both are t0 because the secret came
  // with the new record.
  EXPECT_EQ(metadata().at("api_secret"), (FieldSecurityMetadata{t0, t0, "", "manual"}));

  w.clock.advance(std::chrono::hours(1));
  // The password goes from empty to "p1", which counts as its creation, so both of its times are
  // t1 and not t0.
  update({{"email", "a@x.io"}, {"password", "p1"}, {"api_secret", "k1"}});
  EXPECT_EQ(metadata().at("password"), (FieldSecurityMetadata{t1, t1, "", "manual"}));

  // A changed password drops its range result and its weak, breached and reused rules only.
  const auto rule = [&](std::string record, std::string key, std::string type) {
    return HealthIgnoreRule{std::move(record), std::move(key), std::move(type)};
  };
  const auto range = [&](std::string record, std::string key) {
    BreachCheckCache c;
    c.record_id = std::move(record);
    c.field_key = std::move(key);
    return c;
  };
  w.with_session([&](VaultSession& s) {
    // One result for the changed field, one for another field of the same record and one for the
    // same key in another record. Only the first may go, so record id and key must both match.
    s.data.password_health.breach_results = {range(id, "password"), range(id, "api_secret"), range("other", "password")};
    s.data.password_health.ignored_issues = {rule(id, "password", "weak_password"), rule(id, "password", "stale_password"),
                                             rule(id, "password", "breached_password"),
                                             rule(id, "password", "ambiguous_sensitive_field"),
                                             rule(id, "password", "reused_password"), rule(id, "api_secret", "weak_password")};
  });
  w.clock.advance(std::chrono::hours(1));
  update({{"email", "a@x.io"}, {"password", "p2"}, {"api_secret", "k1"}});
  // The secret's second value moves secret_updated_at to t2.
  EXPECT_EQ(metadata().at("password"), (FieldSecurityMetadata{t1, t2, "", "manual"}));  // created_at kept
  PasswordHealthState health = w.doc().password_health;
  // These are vector comparisons, so the surviving entries must also keep their order.
  EXPECT_EQ(health.breach_results, (std::vector<BreachCheckCache>{range(id, "api_secret"), range("other", "password")}));
  EXPECT_EQ(health.ignored_issues,
            (std::vector<HealthIgnoreRule>{rule(id, "password", "stale_password"),
                                           rule(id, "password", "ambiguous_sensitive_field"),
                                           rule(id, "api_secret", "weak_password")}));

  // A changed e-mail drops that field's account and stealer-log results and exposure rules.
  const auto account = [&](std::string record, std::string key) {
    AccountBreachCheckCache c;
    c.record_id = std::move(record);
    c.field_key = std::move(key);
    return c;
  };
  const auto stealer = [&](std::string record, std::string key) {
    StealerLogResult r;
    r.record_id = std::move(record);
    r.field_key = std::move(key);
    return r;
  };
  w.with_session([&](VaultSession& s) {
    auto& h = s.data.password_health;
    // The same pattern for accounts: a matching entry, another key and another record. The
    // matching stealer result is placed second here, so removal cannot depend on position.
    h.account_breach_results = {account(id, "email"), account(id, "login"), account("other", "email")};
    h.stealer_log_results = {stealer("other", "email"), stealer(id, "email")};
    // Four of the five rules on this record's email concern exposure and must go. The
    // weak_password rule on the same field stays, and so does the other record's exposure rule.
    h.ignored_issues = {rule(id, "email", "account_in_breach"), rule(id, "email", "stealer_log_domain_match"),
                        rule(id, "email", "weak_password"), rule(id, "email", "account_in_password_breach"),
                        rule(id, "email", "account_and_domain_correlated"), rule("other", "email", "account_in_breach")};
  });
  // Taken after the planting above, to show below that a changed e-mail leaves the password range
  // results untouched.
  const PasswordHealthState before = w.doc().password_health;
  update({{"email", "b@x.io"}, {"password", "p2"}, {"api_secret", "k1"}});
  health = w.doc().password_health;
  EXPECT_EQ(health.account_breach_results,
            (std::vector<AccountBreachCheckCache>{account(id, "login"), account("other", "email")}));
  EXPECT_EQ(health.stealer_log_results, (std::vector<StealerLogResult>{stealer("other", "email")}));
  EXPECT_EQ(health.ignored_issues, (std::vector<HealthIgnoreRule>{rule(id, "email", "weak_password"),
                                                                  rule("other", "email", "account_in_breach")}));
  EXPECT_EQ(health.breach_results, before.breach_results);
  EXPECT_EQ(metadata().at("password"), (FieldSecurityMetadata{t1, t2, "", "manual"}));

  // Emptied: the entry goes, and the key still counts as changed (its range result goes too).
  w.with_session([&](VaultSession& s) { s.data.password_health.breach_results = {range(id, "password")}; });
  // The password key is left out of the map entirely, which must count as a change from "p2" to
  // empty.
  update({{"email", "b@x.io"}, {"api_secret", "k1"}});
  EXPECT_EQ(metadata().count("password"), 0u);
  EXPECT_TRUE(w.doc().password_health.breach_results.empty());
}

// Takes one reminder through an edit, a dangling id and finally switching reminders off.
TEST(UpdateRecord, Reminders) {
  ContentWorld w;
  RecordInput in = w.input("t");
  in.reminder_enabled = true;
  in.reminder = ReminderInput{};
  in.reminder->remind_at = "2025-02-01T00:00:00Z";
  const std::string id = parse<Record>(add_record(w.state, in, w.content)).id;
  Record edit = parse<Record>(get_record_for_edit(w.state, id));

  // The default settings carry no title, so the update has to build "t 提醒" from the record's
  // title.
  edit.reminder = ReminderInput{};
  edit.reminder->remind_at = "2025-03-01T00:00:00Z";
  ASSERT_TRUE(update_record(w.state, edit, w.content));
  // Still one reminder: the existing one was edited in place and no second one was added.
  ASSERT_EQ(w.doc().reminders.size(), 1u);
  EXPECT_EQ(w.doc().reminders[0].remind_at, "2025-03-01T00:00:00Z");
  EXPECT_EQ(w.doc().reminders[0].title, "t 提醒");

  // The first listed reminder is gone: nothing changes and none is made.
  w.with_session([](VaultSession& s) { s.data.reminders.clear(); });
  ASSERT_TRUE(update_record(w.state, edit, w.content));
  EXPECT_TRUE(w.doc().reminders.empty());

  // Switching off must clear the listed id even though no reminder with that id exists any more.
  edit.reminder_enabled = false;
  ASSERT_TRUE(update_record(w.state, edit, w.content));
  EXPECT_TRUE(w.stored_record(id).reminder_ids.empty());
}

// Follows one record into the bin, back out, into the bin again and finally to permanent deletion.
// Later steps rely on the state that earlier ones leave behind.
TEST(RecycleBin, DeleteRestoreAndPurgeFlow) {
  ContentWorld w;
  RecordInput in = w.input("t", {{"host", "h"}, {"pin", "1"}});
  in.reminder_enabled = true;
  in.reminder = ReminderInput{};
  in.reminder->remind_at = "2025-02-01T00:00:00Z";
  const std::string id = parse<Record>(add_record(w.state, in, w.content)).id;
  // Added after the first record, so the order is t, other. After delete and restore it must be
  // other, t, which shows that a restore appends.
  const std::string other = w.add("other");
  const Record original = w.stored_record(id);

  ASSERT_TRUE(delete_record(w.state, id, w.content));
  // A copy of the document, which is why it is fetched again after the restore.
  VaultData doc = w.doc();
  ASSERT_EQ(doc.recycle_bin.size(), 1u);
  EXPECT_EQ(doc.recycle_bin[0].id, id);
  // Equality covers the secret values and reminder ids, so the record must enter the bin complete
  // and unmasked.
  EXPECT_EQ(doc.recycle_bin[0].record, original);
  EXPECT_EQ(doc.recycle_bin[0].reminders.size(), 1u);
  EXPECT_TRUE(doc.reminders.empty());
  EXPECT_EQ(doc.recycle_bin[0].deleted_at, "2025-01-01T09:30:00Z");
  // The clock has not moved since the deletion, so purge_at is exactly the retention period, here
  // 30 days, after deleted_at.
  EXPECT_EQ(doc.recycle_bin[0].purge_at, "2025-01-31T09:30:00Z");

  // The commands return different result types, so map drops the value and leaves a Status the
  // table can hold. The first three rows show that a record in the bin is unknown to the delete,
  // update and copy commands.
  const struct {
    std::function<Status()> command;
    const char* error;
  } refusals[] = {
      {[&] { return delete_record(w.state, id, w.content); }, "记录不存在"},
      {[&] { return update_record(w.state, original, w.content).map([](auto&&) {}); }, "记录不存在"},
      {[&] { return copy_sensitive_field(w.state, id, "pin").map([](auto&&) {}); }, "记录不存在"},
      {[&] { return restore_recycle_bin_record(w.state, "x", w.content).map([](auto&&) {}); }, "回收站记录不存在或已过期"},
      {[&] { return permanently_delete_recycle_bin_record(w.state, "x", w.content); }, "回收站记录不存在"},
  };
  for (const auto& r : refusals) EXPECT_EQ(r.command().error(), r.error);

  // The answer is masked again, while the document check below compares against the full original.
  const Record restored = parse<Record>(restore_recycle_bin_record(w.state, id, w.content));
  EXPECT_EQ(restored.fields.at("pin"), "");
  doc = w.doc();
  EXPECT_EQ(doc.records.back(), original);  // at the end, same id and reminder ids
  EXPECT_EQ(doc.records.front().id, other);
  EXPECT_EQ(doc.reminders.size(), 1u);
  EXPECT_TRUE(doc.recycle_bin.empty());

  // An entry whose record is live again stays in the bin.
  ASSERT_TRUE(delete_record(w.state, id, w.content));
  // Puts a live copy next to the bin entry with the same id, a state that delete_record alone does
  // not leave.
  w.with_session([&](VaultSession& s) { s.data.records.push_back(original); });
  EXPECT_EQ(restore_recycle_bin_record(w.state, id, w.content).error(), "原记录已经存在，无法重复恢复");
  EXPECT_EQ(w.doc().recycle_bin.size(), 1u);

  // Two entries sharing an id go together; the document's reminders stay.
  w.with_session([&](VaultSession& s) { s.data.recycle_bin.push_back(s.data.recycle_bin[0]); });
  const auto reminders = w.doc().reminders;
  ASSERT_TRUE(permanently_delete_recycle_bin_record(w.state, id, w.content));
  EXPECT_TRUE(w.doc().recycle_bin.empty());
  EXPECT_EQ(w.doc().reminders, reminders);
}

// The envelope's generation rises by one per commit here, which makes it a way to see that a
// commit took place although no entry was removed.
TEST(RecycleBin, EmptyingAnEmptyBinStillCommits) {
  ContentWorld w;
  const auto generation = w.envelope().generation;
  ASSERT_TRUE(empty_recycle_bin(w.state, w.content));
  EXPECT_EQ(w.envelope().generation, generation + 1);
}

// Uses empty_recycle_bin as the simplest command that commits. With the on_change trigger a commit
// marks the backup pending, but the sync status turns into backup_pending only from "synced"; the
// other two statuses tested are kept. With the interval trigger neither value changes.
TEST(PersistRecordChange, MarksTheRemoteBackupPending) {
  const struct {
    std::string trigger, status, expected;
    bool pending;
  } cases[] = {
      {"on_change", "synced", "backup_pending", true},
      {"on_change", "sync_schema_read_only", "sync_schema_read_only", true},
      {"on_change", "rekey_pending", "rekey_pending", true},
      {"interval", "synced", "synced", false},
  };
  for (const auto& c : cases) {
    // A new world per case, so a pending flag set by one case cannot reach the next.
    ContentWorld w;
    // The settings are written directly into the session and must be there before the command
    // runs, because it is that command's commit that reads them.
    w.with_session([&](VaultSession& s) {
      s.data.backup_settings.remote.enabled = true;
      s.data.backup_settings.remote.automatic = true;
      s.data.backup_settings.remote.trigger = c.trigger;
      s.data.server_sync.status = c.status;
    });
    ASSERT_TRUE(empty_recycle_bin(w.state, w.content));
    EXPECT_EQ(w.doc().server_sync.status, c.expected) << c.trigger << " " << c.status;
    EXPECT_EQ(w.doc().backup_settings.remote.pending, c.pending) << c.trigger << " " << c.status;
  }
}

}  // namespace
}  // namespace tessaryn::vault
