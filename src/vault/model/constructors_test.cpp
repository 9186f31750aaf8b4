/*
 * Checks the constructors against a TestEnv whose clock, random source, variables and host name
 * are under the test's control. Most expected times equal kNow, the clock's start, and tests move
 * the clock by fractions to show truncation or by whole seconds to tell two readings apart. The
 * document tests fix the starting values and what a scan copy leaves out. The remaining tests
 * follow login history, reminders and the rule for secret fields, the latter on a shared fixture
 * with two records.
 */
#include "vault/model/constructors.hpp"

#include <gtest/gtest.h>

#include <set>

#include "common/uuid.hpp"
#include "vault/model/builtin_templates.hpp"
#include "vault/model/model_test_support.hpp"

namespace tessaryn::vault {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::TestEnv;
using testing::kNow;
using testing::utc;

TEST(NewVaultData, HoldsTheNewDocumentValues) {
  TestEnv t;
  t.clock.advance(milliseconds(999));  // the fraction is cut off, never rounded up
  const VaultData doc = new_vault_data(t);

  EXPECT_EQ(doc.vault_data_version, 3u);
  EXPECT_EQ(doc.vault_version, 0u);
  EXPECT_TRUE(is_uuid_text(doc.vault_id));
  // In the 8-4-4-4-12 layout, position 14 opens the third group and holds the UUID version.
  EXPECT_EQ(doc.vault_id[14], '4');
  EXPECT_EQ(doc.created_at, kNow);
  EXPECT_EQ(doc.updated_at, kNow);
  EXPECT_EQ(doc.categories.size(), 9u);
  EXPECT_EQ(doc.templates.size(), 14u);
  EXPECT_TRUE(doc.projects.empty() && doc.records.empty() && doc.recycle_bin.empty() && doc.drafts.empty() &&
              doc.login_history.empty() && doc.reminders.empty() && doc.deleted_system_template_types.empty());

  // The local and remote targets must start out alike, so one loop checks both through pointers
  // into the document.
  for (const BackupAutomationTarget* target : {&doc.backup_settings.local, &doc.backup_settings.remote}) {
    EXPECT_EQ(target->trigger, "on_change");
    EXPECT_EQ(target->interval_minutes, 60u);
    EXPECT_EQ(target->keep_latest, 30u);
    EXPECT_FALSE(target->enabled || target->automatic || target->pending);
  }
  EXPECT_TRUE(doc.notification_settings.telegram_message_safe_mode);
  EXPECT_FALSE(doc.notification_settings.telegram_enabled);
  EXPECT_EQ(doc.app_lock, AppLockSettings{});
  EXPECT_EQ(doc.server_sync.status, "not_configured");
  EXPECT_EQ(doc.remote_unlock.status, "not_configured");
  EXPECT_EQ(doc.password_health.stale_password_days, 365u);
  EXPECT_EQ(doc.password_health.scoring_version, "tessaryn-health-v1");
  EXPECT_EQ(doc.password_health.account_breach.provider, "tessaryn_proxy");
  EXPECT_EQ(doc.sync_metadata.schema_version, 1u);
  EXPECT_EQ(doc.sync_metadata.security_epoch, 1u);

  // The set drops duplicates, so a total of 24 proves that the document, its categories and its
  // templates share no id.
  std::set<std::string> ids = {doc.vault_id};
  for (const auto& c : doc.categories) ids.insert(c.id);
  for (const auto& tpl : doc.templates) ids.insert(tpl.id);
  EXPECT_EQ(ids.size(), 1 + 9 + 14u);
}

// Both envs start with the same time and seed, so the ids and timestamps must agree too. A
// constructor that bypassed its env for the system clock or random source would make the documents
// differ.
TEST(NewVaultData, SeededSourcesGiveTheSameDocument) {
  TestEnv a, b;
  EXPECT_EQ(new_vault_data(a), new_vault_data(b));
}

TEST(VaultFromExisting, CopiesWhatTheScansReadAndNothingElse) {
  TestEnv t;
  VaultData live = new_vault_data(t);
  // Both times are set away from the env's clock, so the checks below can tell a copied time from
  // a new one.
  live.updated_at = "2024-04-30T00:00:00Z";
  live.created_at = "2020-01-01T00:00:00Z";
  live.records.push_back(default_record(t));
  live.projects.push_back(new_project("p", "d", 0, t));
  // The draft, the password hash and the login entry are there to be left behind; the checks at
  // the end expect them to be missing from the copy.
  live.drafts.push_back(default_vault_draft(t));
  live.password_health.stale_password_days = 90;
  live.app_lock.password_hash = "hash";
  new_login_history_entry(live, "master", true, "", t);

  // Moving the clock separates the copy's own created_at from the start time used for the live
  // document.
  t.clock.advance(seconds(60));
  const VaultData copy = vault_from_existing(live, t);
  EXPECT_EQ(copy.vault_id, live.vault_id);
  EXPECT_EQ(copy.updated_at, live.updated_at);
  EXPECT_EQ(copy.created_at, "2024-05-01T08:01:00Z");  // the time of the copy
  EXPECT_EQ(copy.records, live.records);
  EXPECT_EQ(copy.projects, live.projects);
  EXPECT_EQ(copy.categories, live.categories);
  EXPECT_EQ(copy.templates, live.templates);
  EXPECT_EQ(copy.password_health, live.password_health);
  EXPECT_TRUE(copy.drafts.empty());
  EXPECT_TRUE(copy.login_history.empty());
  EXPECT_TRUE(copy.app_lock.password_hash.empty());
}

TEST(Defaults, EntityDefaults) {
  TestEnv t;
  // With 700 ms on the clock, rounding to the nearest second would give 08:00:01, so each check
  // against kNow also proves truncation.
  t.clock.advance(milliseconds(700));
  const Category c = default_category(t);
  EXPECT_EQ(c.icon, "tag");
  EXPECT_TRUE(is_uuid_text(c.id));
  EXPECT_EQ(c.created_at, kNow);

  const Template tpl = default_template(t);
  EXPECT_EQ(tpl.type, "custom");
  EXPECT_EQ(tpl.color, "#4F6DF5");
  EXPECT_FALSE(tpl.is_system);

  const Record r = default_record(t);
  // Records, reminders and drafts start without an id, whereas categories and login entries
  // already have one.
  EXPECT_TRUE(r.id.empty());
  EXPECT_EQ(r.created_at, kNow);
  EXPECT_EQ(r.updated_at, kNow);

  const Reminder rem = default_reminder(t);
  EXPECT_TRUE(rem.id.empty());
  EXPECT_EQ(rem.repeat, "none");
  EXPECT_TRUE(rem.enabled && rem.notify_in_app && !rem.notify_telegram);
  EXPECT_EQ(rem.message_template, "记录即将到期，请检查续费。");
  EXPECT_FALSE(rem.last_sent_at);

  const RecycleBinEntry e = default_recycle_bin_entry(t);
  EXPECT_EQ(e.deleted_at, kNow);
  // May has 31 days, so thirty days after 1 May at 08:00 is 31 May at the same time.
  EXPECT_EQ(e.purge_at, "2024-05-31T08:00:00Z");
  EXPECT_EQ(e.record.created_at, kNow);

  const LoginHistoryEntry h = default_login_history_entry(t);
  EXPECT_TRUE(is_uuid_text(h.id));
  EXPECT_TRUE(h.success);
  EXPECT_EQ(h.ip_address, "本机");
  EXPECT_EQ(h.region, "不可用");
  EXPECT_EQ(h.occurred_at, kNow);

  const VaultDraft d = default_vault_draft(t);
  EXPECT_TRUE(d.id.empty());
  EXPECT_FALSE(d.reminder);
  EXPECT_EQ(d.created_at, d.updated_at);

  // These two types have no default function taking an env, so they are checked through their
  // Schema.
  EXPECT_EQ(json::Schema<TemplateField>::make_default().field_type, "text");
  const ReminderInput input = json::Schema<ReminderInput>::make_default();
  EXPECT_TRUE(input.enabled && input.notify_in_app && !input.notify_telegram);
  EXPECT_EQ(input.message_template, "记录即将到期，请检查续费。");
}

TEST(NewLoginHistoryEntry, DeviceNameFromTheEnvironment) {
  struct Case {
    std::optional<std::string> computername;
    // The last two members default to nothing, so the short rows describe a machine with neither
    // HOSTNAME nor a kernel host name.
    std::string_view device_name;
    std::optional<std::string> hostname_variable = std::nullopt;
    std::optional<std::string> host = std::nullopt;  // gethostname()
  };
  // The bytes ed a0 80 encode a surrogate, which UTF-8 forbids, so that name is rejected just like
  // "bad\xff". In the host name rows HOSTNAME comes before the kernel name and is trimmed: " box-7
  // " gives box-7. A badly encoded HOSTNAME passes the choice on to the kernel name, but a blank
  // one does not and ends at 当前设备. A usable COMPUTERNAME overrides both.
  const Case cases[] = {
      {std::nullopt, "当前设备"},
      {"", ""},
      {"工作站-1", "工作站-1"},
      {"bad\xff", "当前设备"},
      {"\xed\xa0\x80", "当前设备"},
      // Without a usable COMPUTERNAME the host name names the device, as the display name reads it.
      {std::nullopt, "build-box", std::nullopt, "build-box"},
      {std::nullopt, "box-7", " box-7 ", "kernel-name"},
      {"bad\xff", "kernel-name", "\xff", " kernel-name\n"},
      {std::nullopt, "当前设备", "   ", "kernel-name"},
      {std::nullopt, "当前设备", std::nullopt, "\t"},
      {"工作站-1", "工作站-1", "box", "kernel-name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.device_name);
    TestEnv t;
    // The variable is set only when the case has a value, which keeps "unset" distinct from "set
    // to an empty text": the first gives 当前设备, the second an empty name.
    if (c.computername) t.variables["COMPUTERNAME"] = *c.computername;
    if (c.hostname_variable) t.variables["HOSTNAME"] = *c.hostname_variable;
    t.host = c.host;
    VaultData doc;
    doc.remote_unlock.account_id = "acct-7";
    new_login_history_entry(doc, "app_lock", false, "invalid_secondary_password", t);
    ASSERT_EQ(doc.login_history.size(), 1u);
    const LoginHistoryEntry& e = doc.login_history[0];
    EXPECT_EQ(e.device_name, c.device_name);
    EXPECT_EQ(e.vault_name, "acct-7");
    EXPECT_EQ(e.device_id, "local-device");
    EXPECT_EQ(e.auth_mode, "app_lock");
    EXPECT_FALSE(e.success);
    EXPECT_EQ(e.failure_code, "invalid_secondary_password");
    EXPECT_EQ(e.ip_address, "本机");
    EXPECT_EQ(e.region, "不可用");
    EXPECT_EQ(e.occurred_at, kNow);
  }
}

TEST(NewLoginHistoryEntry, NewestFirstAndAtMostAThousand) {
  TestEnv t;
  VaultData doc;
  // Fills the history exactly to its limit in stored order, so "0" is the newest entry and "999"
  // the oldest. One more makes 1001 and forces a cut.
  for (int i = 0; i < 1000; ++i) {
    LoginHistoryEntry e;
    e.id = std::to_string(i);
    doc.login_history.push_back(e);
  }
  new_login_history_entry(doc, "master", true, "", t);
  ASSERT_EQ(doc.login_history.size(), 1000u);
  EXPECT_EQ(doc.login_history.front().auth_mode, "master");
  EXPECT_EQ(doc.login_history[1].id, "0");
  EXPECT_EQ(doc.login_history.back().id, "998");  // "999", the oldest, is gone
}

TEST(ReminderFromInput, TitleAndBlankDate) {
  TestEnv t;
  ReminderInput input;
  input.remind_at = "2024-06-01";
  // The negative value shows that the days are passed on as given, without sorting or range
  // checks.
  input.advance_days = {7, 1, -1};
  // Both flags are the opposite of the input's defaults, so a constructor that forgot to copy them
  // would fail below.
  input.notify_telegram = true;
  input.enabled = false;
  input.message_template = "续费";

  EXPECT_FALSE(reminder_from_input("r1", "Mail", std::nullopt, t));
  auto blank = input;
  // A tab and the ideographic space U+3000 also count as blank, so this date yields no reminder.
  blank.remind_at = " \t\u3000";
  EXPECT_FALSE(reminder_from_input("r1", "Mail", blank, t));

  struct Case {
    std::string title, expected;
  };
  // Only a title that is entirely blank is replaced by the record's title and suffix; " 续费 " keeps
  // its outer spaces.
  for (const Case& c : {Case{"   ", "Mail 提醒"}, Case{"", "Mail 提醒"}, Case{" 续费 ", " 续费 "}}) {
    auto in = input;
    in.title = c.title;
    const auto r = reminder_from_input("r1", "Mail", in, t);
    // Stops the test before r is dereferenced if no reminder came back.
    ASSERT_TRUE(r);
    EXPECT_EQ(r->title, c.expected);
    EXPECT_TRUE(is_uuid_text(r->id));
    EXPECT_EQ(r->record_id, "r1");
    EXPECT_EQ(r->remind_at, "2024-06-01");
    EXPECT_EQ(r->repeat, "none");
    EXPECT_EQ(r->advance_days, input.advance_days);
    EXPECT_EQ(r->message_template, "续费");
    EXPECT_FALSE(r->enabled);
    EXPECT_TRUE(r->notify_telegram);
    EXPECT_FALSE(r->last_sent_at);
    EXPECT_EQ(r->created_at, kNow);
  }
  auto spaced = input;
  spaced.remind_at = " 2024-06-01 ";
  EXPECT_EQ(reminder_from_input("r1", "Mail", spaced, t)->remind_at, " 2024-06-01 ");  // kept untrimmed
}

// Holds a new document with two records, one on the website template and one on the api_key
// template. Their fields cover the ways a value can be secret: db_password by its key alone,
// passphrase by the template's flag alone. The fields username and provider are secret by neither.
class RequireSensitiveField : public ::testing::Test {
 protected:
  void SetUp() override {
    doc = new_vault_data(t);
    // Template ids are generated, so the templates are found by type and their ids are then put
    // into the records.
    const auto website =
        std::find_if(doc.templates.begin(), doc.templates.end(), [](const Template& x) { return x.type == "website"; });
    const auto api =
        std::find_if(doc.templates.begin(), doc.templates.end(), [](const Template& x) { return x.type == "api_key"; });
    Record login;
    login.id = "login";
    login.template_id = website->id;
    login.fields = {{"username", "alice"}, {"password", "pw"}, {"db_password", "dbpw"}};
    Record key;
    key.id = "key";
    key.template_id = api->id;
    key.fields = {{"passphrase", "pp"}, {"provider", "acme"}};
    // The order matters: a later test reaches the api_key record as doc.records[1].
    doc.records = {login, key};
  }
  TestEnv t;
  VaultData doc;
};

TEST_F(RequireSensitiveField, KeyFragmentsOrTemplateFlagDecide) {
  struct Case {
    std::string_view record, key;
    Result<std::string> expected;
  };
  // Comparing whole results checks the value or the exact error text. The recovery_codes row
  // expects an empty text as a success, while nickname, known neither to the fragments nor to the
  // template, is refused.
  const Case cases[] = {
      {"login", "password", std::string("pw")},
      {"login", "db_password", std::string("dbpw")},  // not in the template, secret by its key
      {"login", "username", fail("字段不是敏感字段")},
      {"login", "recovery_codes", std::string()},  // secret, no value stored
      {"login", "nickname", fail("字段不是敏感字段")},
      {"key", "passphrase", std::string("pp")},  // secret only by the template's flag
      {"key", "provider", fail("字段不是敏感字段")},
      {"missing", "password", fail("记录不存在")},
  };
  for (const Case& c : cases)
    EXPECT_EQ(require_sensitive_field(doc, c.record, c.key), c.expected) << c.record << "." << c.key;
}

// Neither provider nor passphrase contains a secret fragment, so the outcome here rests on
// template flags alone. The test adds duplicates that contradict the first match and expects them
// to have no effect.
TEST_F(RequireSensitiveField, FirstTemplateWithTheIdAndFirstFieldWithTheKeyDecide) {
  Template shadow = doc.templates[0];
  shadow.fields = {new_template_field("passphrase", "P", "password", true, false, {})};
  const std::string api_id = doc.records[1].template_id;
  shadow.id = api_id;
  doc.templates.push_back(shadow);  // a later template with the same id marks it secret: ignored
  // Searched for only after the push_back, which may move the templates and invalidate earlier
  // iterators. The first match is the built-in template, not the shadow.
  auto api =
      std::find_if(doc.templates.begin(), doc.templates.end(), [&](const Template& x) { return x.id == api_id; });
  api->fields.push_back(new_template_field("provider", "dup", "text", true, false, {}));  // a later duplicate key
  EXPECT_FALSE(require_sensitive_field(doc, "key", "provider"));
  // Now the first passphrase field is not secret, and it hides both the built-in field behind it,
  // which is flagged, and the shadow template's flagged one.
  api->fields.insert(api->fields.begin(), new_template_field("passphrase", "P", "password", false, false, {}));
  EXPECT_FALSE(require_sensitive_field(doc, "key", "passphrase"));
}

TEST(StampVaultData, SetsUpdatedAtOnly) {
  TestEnv t;
  VaultData doc = new_vault_data(t);
  // A date far from the start, with 600 ms added, shows that the stamp reads the clock at the time
  // of the call and cuts the fraction.
  t.clock.set(utc(2025, 1, 2, 3, 4, 5) + milliseconds(600));
  stamp_vault_data(doc, t);
  EXPECT_EQ(doc.updated_at, "2025-01-02T03:04:05Z");
  EXPECT_EQ(doc.created_at, kNow);
}

}  // namespace
}  // namespace tessaryn::vault
