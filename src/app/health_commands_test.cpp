/*
 * Drives the password health commands through the dispatcher and checks their answers against both
 * the open session and what the vault stores. The fixture registers the commands over one test
 * world, creates a vault and unlocks it, so each of its tests starts with an open session. The
 * scan calls a gate with the index of a record. A race test arms the gate, starts the scan on
 * another thread, waits until it is held, sends the interfering command, then releases it and
 * reads the answer. Keeping that order makes the races repeatable without sleeps. The last test
 * uses the built application instead, to check that dropping the vault cancels a scan.
 */
#include "app/health_commands.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "app/app.hpp"
#include "app/command_test_support.hpp"
#include "app/scan_gate_test_support.hpp"
#include "app/content_records_commands.hpp"
#include "app/vault_commands.hpp"
#include "vault/content/content_context.hpp"
#include "vault/model/document.hpp"
#include "vault/store/session_test_support.hpp"
#include "support/json.hpp"

namespace tessaryn::app {
namespace {

class HealthCommandsTest : public ::testing::Test {
 protected:
  HealthCommandsTest() {
    manage_app_states(rig.states);
    // The world keeps ownership: the empty deleter stops the commands' shared pointer from freeing
    // the context a second time.
    const std::shared_ptr<const vault::StoreContext> ctx(world.ctx.get(), [](auto*) {});
    content.store = world.ctx.get();
    register_vault_store_commands(rig.registry, ctx);
    register_content_records_commands(rig.registry, std::shared_ptr<const vault::ContentContext>(&content, [](auto*) {}));
    // The hook runs on the thread doing the scan, so a held gate blocks that thread and leaves the
    // test's own thread free to send commands.
    register_health_commands(rig.registry, ctx, [this](std::size_t i) { gate.at(i); });
    // The vault must exist before unlock() can open it. EXPECT is used because a fatal assertion
    // returns from its function, which a constructor does not allow.
    EXPECT_TRUE(world.create());
    unlock();
  }

  void unlock() {
    Reply unlocked = send("unlock_vault", {{"password", std::string(vault::testing::kStrongPassword)},
                                           {"vaultPath", "vault.enc"}});
    ASSERT_TRUE(unlocked.resolved) << unlocked.text;
  }

  Reply send(const std::string& name, const Json& body = Json::object()) {
    return testing::send_command(rig.dispatcher, name, body.dump());
  }
  // Forces a thread of its own. A deferred call would not start until get(), and gate.wait_held()
  // before it would wait forever. The name and body are captured by copy because the caller's
  // arguments may be gone while the command runs.
  std::future<Reply> send_later(const std::string& name, const Json& body = Json::object()) {
    return std::async(std::launch::async, [this, name, body] { return send(name, body); });
  }

  // Runs f while the session lock is held, so f should only read or copy. A failed ASSERT leaves
  // just this helper: the caller goes on with whatever its variables held before.
  template <typename F>
  void with_session(F&& f) {
    auto guard = rig.states.find<VaultState>()->session.lock();
    ASSERT_TRUE(guard && **guard);
    f(***guard);
  }
  vault::PasswordHealthState health() {
    vault::PasswordHealthState h;
    // Copied out under the lock, so the checks run on a snapshot after the lock is released.
    with_session([&](vault::VaultSession& s) { h = s.data.password_health; });
    return h;
  }

  // A website login through the editor's command; its id.
  std::string add_login(const std::string& title, const std::string& password) {
    std::string category, tmpl;
    // Takes the first website template and the first category. The category list must not be
    // empty, since front() has no answer for that.
    with_session([&](vault::VaultSession& s) {
      for (const auto& t : s.data.templates)
        if (t.type == "website" && tmpl.empty()) tmpl = t.id;
      category = s.data.categories.front().id;
    });
    Reply added = send("add_record", {{"record",
                                       {{"category_id", category},
                                        {"template_id", tmpl},
                                        {"title", title},
                                        {"fields", {{"title", title}, {"url", "https://" + title + ".example"}, {"password", password}}}}}});
    EXPECT_TRUE(added.resolved) << added.text;
    return Json::parse(added.text).at("id");
  }

  // Members are destroyed from the last to the first: the rig with its registered commands goes
  // before the gate, the content context and the world they point to. Keep the rig last.
  vault::testing::SessionWorld world;
  vault::ContentContext content;
  RecordGate gate;
  testing::CommandRig rig;
};

TEST_F(HealthCommandsTest, AScanAnswersTheReportAndStampsItsStartTime) {
  add_login("mail", "Zq8#vL2!mR5@tX9$");
  // Taken after the login was added, so the difference of one at the end belongs to the scan
  // alone.
  const auto before = world.envelope().generation;
  // Moves the clock from 09:30:00 to 09:30:05, so the expected stamp cannot be mistaken for a time
  // set during setup.
  world.clock.advance(std::chrono::seconds(5));
  Reply scanned = send("run_local_password_health_scan");
  ASSERT_TRUE(scanned.resolved) << scanned.text;
  const Json report = Json::parse(scanned.text);
  EXPECT_EQ(report.at("scannedAt"), "2025-01-01T09:30:05Z");
  EXPECT_EQ(report.at("summary").at("analyzedRecords"), 1);
  EXPECT_EQ(health().last_local_scan_at, "2025-01-01T09:30:05Z");
  EXPECT_EQ(world.stored().password_health.last_local_scan_at, "2025-01-01T09:30:05Z");
  EXPECT_EQ(world.envelope().generation, before + 1);
}

TEST_F(HealthCommandsTest, ASecondScanCancelsTheFirst) {
  add_login("a", "Zq8#vL2!mR5@tX9$1");
  add_login("b", "Zq8#vL2!mR5@tX9$2");
  gate.hold_before(0);
  auto first = send_later("run_local_password_health_scan");
  // Without this wait the second scan could begin first and be the one that is cancelled.
  gate.wait_held();
  // This scan finishes while the first is still held, so the hold must catch one arrival and let
  // the next pass.
  Reply second = send("run_local_password_health_scan");
  EXPECT_TRUE(second.resolved) << second.text;
  gate.release();
  EXPECT_EQ(first.get().text, "health_scan_cancelled");
}

TEST_F(HealthCommandsTest, LockingDuringTheScanCancelsItOrDropsItsResult) {
  add_login("a", "Zq8#vL2!mR5@tX9$1");
  add_login("b", "Zq8#vL2!mR5@tX9$2");
  // Two logins give the indexes 0 and 1. Held before 0, the scan still has a cancel check ahead
  // and answers that it was cancelled. Held before 1 it has none left, so it runs to its end and
  // fails on the missing session instead.
  const struct {
    std::size_t hold_before;
    const char* answer;
  } cases[] = {{0, "health_scan_cancelled"}, {1, "保险库未解锁"}};  // 1: the last record, past the last check
  for (const auto& c : cases) {
    gate.hold_before(c.hold_before);
    auto scan = send_later("run_local_password_health_scan");
    gate.wait_held();
    EXPECT_TRUE(send("lock_vault").resolved);
    gate.release();
    EXPECT_EQ(scan.get().text, c.answer) << c.hold_before;
    // Opens the stored vault again, both for the next case and so that health() shows whether the
    // abandoned scan left a stamp.
    unlock();
    EXPECT_EQ(health().last_local_scan_at, "") << c.hold_before;
  }
}

TEST_F(HealthCommandsTest, AnEditDuringTheScanMakesItStale) {
  const std::string id = add_login("a", "Zq8#vL2!mR5@tX9$1");
  gate.hold_before(0);
  auto scan = send_later("run_local_password_health_scan");
  gate.wait_held();
  Json record;
  // This takes the session lock while the scan is held, which works only because the scan does not
  // keep that lock while it goes through the records.
  with_session([&](vault::VaultSession& s) {
    const WipedString text = vault::write_record_json(s.data.records.front());
    record = Json::parse(std::string_view(text.data(), text.size()));  // committed within the same second
  });
  // The clock is not advanced in this test, so a comparison of times in seconds could not reveal
  // this edit; the scan has to notice it another way.
  record["title"] = "renamed";
  Reply updated = send("update_record", {{"record", record}});
  EXPECT_TRUE(updated.resolved) << updated.text;
  gate.release();
  EXPECT_EQ(scan.get().text, "health_scan_stale");
  EXPECT_EQ(health().last_local_scan_at, "");
}

TEST_F(HealthCommandsTest, ACancelDuringTheLastRecordDoesNotStopTheScan) {
  add_login("a", "Zq8#vL2!mR5@tX9$1");
  add_login("b", "Zq8#vL2!mR5@tX9$2");
  // Index 1 is the last of two records, past the last cancel check: the request comes too late and
  // the finished report is still answered.
  gate.hold_before(1);
  auto scan = send_later("run_local_password_health_scan");
  gate.wait_held();
  EXPECT_EQ(send("cancel_password_health_scan").text, "null");
  gate.release();
  Reply done = scan.get();
  EXPECT_TRUE(done.resolved) << done.text;
}

TEST_F(HealthCommandsTest, CancelAnswersNullWithoutAScanAndWhileLocked) {
  EXPECT_EQ(send("cancel_password_health_scan").text, "null");
  EXPECT_TRUE(send("lock_vault").resolved);
  Reply cancelled = send("cancel_password_health_scan");
  EXPECT_TRUE(cancelled.resolved);
  EXPECT_EQ(cancelled.text, "null");
  // The scan needs a session, unlike the cancel command, which answers null in both states.
  EXPECT_EQ(send("run_local_password_health_scan").text, "保险库未解锁");
}

TEST_F(HealthCommandsTest, StaleDaysOutsideTheRangeAreRefusedEvenWhileLocked) {
  const struct {
    std::uint32_t days;
    bool stored;
  } cases[] = {{29, false}, {3651, false}, {30, true}, {3650, true}};
  // The range is 30 to 3650 with both ends included; 29 and 3651 are the nearest values outside
  // it.
  for (const auto& c : cases) {
    Reply saved = send("save_password_health_settings", {{"stalePasswordDays", c.days}});
    EXPECT_EQ(saved.resolved, c.stored) << c.days << ": " << saved.text;
    if (c.stored) EXPECT_EQ(world.stored().password_health.stale_password_days, c.days);
    else EXPECT_EQ(saved.text, "health_stale_days_invalid");
  }
  EXPECT_TRUE(send("lock_vault").resolved);
  // With the vault locked, 29 still gets the range error and 30 the lock error, so the range is
  // checked before the session.
  EXPECT_EQ(send("save_password_health_settings", {{"stalePasswordDays", 29}}).text, "health_stale_days_invalid");
  EXPECT_EQ(send("save_password_health_settings", {{"stalePasswordDays", 30}}).text, "保险库未解锁");
}

// The defaults form a valid rule without end date or reason, so a case spells out only the
// arguments up to the one it tests.
Json ignore_args(const std::string& record, std::string field = "password", std::string type = "weak_password",
                 std::string until = "", std::string reason = "") {
  return {{"recordId", record}, {"fieldKey", field}, {"issueType", type}, {"ignoredUntil", until}, {"reason", reason}};
}

TEST_F(HealthCommandsTest, IgnoreChecksTheRecordThenItsTextsThenTheEnd) {
  const std::string id = add_login("a", "Zq8#vL2!mR5@tX9$1");
  // Limits held here: the type has 1 to 80 bytes, the key 0 to 120 bytes, the reason up to 300
  // characters. Control characters are refused in all three. Rows with two faults fix the order in
  // which they are reported.
  const struct {
    const char* name;
    Json args;
    const char* answer;  // empty: stored
  } cases[] = {
      {"unknown record, even with a bad type", ignore_args("nope", "password", ""), "health_record_missing"},
      {"empty type", ignore_args(id, "password", ""), "health_ignore_invalid"},
      {"80-byte type", ignore_args(id, "password", std::string(80, 't')), ""},
      {"81-byte type", ignore_args(id, "password", std::string(81, 't')), "health_ignore_invalid"},
      {"120-byte key", ignore_args(id, std::string(120, 'k')), ""},
      {"121-byte key", ignore_args(id, std::string(121, 'k')), "health_ignore_invalid"},
      {"300-character reason", ignore_args(id, "password", "weak_password", "", std::string(300, 'r')), ""},
      {"300 Chinese characters", ignore_args(id, "password", "weak_password", "", [] {
         // Each of these characters takes three bytes in UTF-8, so the reason has 900 bytes and is
         // still accepted: the limit counts characters, not bytes.
         std::string r;
         for (int i = 0; i < 300; ++i) r += "理";
         return r;
       }()),
       ""},
      {"301-character reason", ignore_args(id, "password", "weak_password", "", std::string(301, 'r')),
       "health_ignore_invalid"},
      {"a tab in the type", ignore_args(id, "password", "weak\tpassword"), "health_ignore_invalid"},
      {"a tab in the key", ignore_args(id, "pass\tword"), "health_ignore_invalid"},
      {"a tab in the reason", ignore_args(id, "password", "weak_password", "", "why\tnot"), "health_ignore_invalid"},
      {"U+0085 in the reason", ignore_args(id, "password", "weak_password", "", "a\u0085b"), "health_ignore_invalid"},
      {"an empty key", ignore_args(id, ""), ""},
      {"a date alone", ignore_args(id, "password", "weak_password", "2025-01-01"), "health_ignore_date_invalid"},
      {"a bad text wins over a bad date", ignore_args(id, "password", "", "2025-01-01"), "health_ignore_invalid"},
      {"the page's form", ignore_args(id, "password", "weak_password", "2025-01-02T12:00:00.000Z"), ""},
      {"year 9999", ignore_args(id, "password", "weak_password", "9999-12-31T00:00:00Z"), ""},
  };
  for (const auto& c : cases) {
    const auto before = world.envelope().generation;
    Reply r = send("ignore_password_health_issue", c.args);
    if (std::string_view(c.answer).empty()) {
      EXPECT_TRUE(r.resolved) << c.name << ": " << r.text;
      EXPECT_EQ(r.text, "null") << c.name;
      const vault::PasswordHealthState h = health();
      // The rule just stored is the last one even when an earlier case used the same record, key
      // and type, because a repeated rule moves to the end.
      const auto& last = h.ignored_issues.back();
      EXPECT_EQ(last.issue_type, c.args.at("issueType")) << c.name;
      EXPECT_EQ(last.field_key, c.args.at("fieldKey")) << c.name;
      EXPECT_EQ(last.ignored_until, c.args.at("ignoredUntil")) << c.name;  // unchanged
      EXPECT_EQ(last.reason, c.args.at("reason")) << c.name;
      EXPECT_EQ(last.issue_version, 1u);
      EXPECT_EQ(last.ignored_at, "2025-01-01T09:30:00Z");
    } else {
      EXPECT_EQ(r.text, c.answer) << c.name;
      EXPECT_EQ(world.envelope().generation, before) << c.name << ": nothing committed";
    }
  }
}

// A rule is identified by record, field and type; the reason is not part of that. The list goes
// from [weak "first"] to [weak "first", http_url], then to [http_url, weak "second"].
TEST_F(HealthCommandsTest, IgnoringTwiceKeepsOneRuleAtTheEndAndRestoreRemovesIt) {
  const std::string id = add_login("a", "Zq8#vL2!mR5@tX9$1");
  ASSERT_TRUE(send("ignore_password_health_issue", ignore_args(id, "password", "weak_password", "", "first")).resolved);
  ASSERT_TRUE(send("ignore_password_health_issue", ignore_args(id, "url", "http_url")).resolved);
  ASSERT_TRUE(send("ignore_password_health_issue", ignore_args(id, "password", "weak_password", "", "second")).resolved);
  auto rules = world.stored().password_health.ignored_issues;
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_EQ(rules[0].issue_type, "http_url");
  EXPECT_EQ(rules[1].reason, "second");

  const Json restore = {{"recordId", id}, {"fieldKey", "password"}, {"issueType", "weak_password"}};
  EXPECT_EQ(send("restore_password_health_issue", restore).text, "null");
  rules = world.stored().password_health.ignored_issues;
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules[0].issue_type, "http_url");

  // A rule never made: null, and the commit still happens.
  const auto before = world.envelope().generation;
  EXPECT_EQ(send("restore_password_health_issue", restore).text, "null");
  EXPECT_EQ(world.envelope().generation, before + 1);
  EXPECT_EQ(world.stored().password_health.ignored_issues.size(), 1u);
}

TEST_F(HealthCommandsTest, TheSettingsAndRuleCommandsNeedTheUnlockedVault) {
  const std::string id = add_login("a", "Zq8#vL2!mR5@tX9$1");
  EXPECT_TRUE(send("lock_vault").resolved);
  EXPECT_EQ(send("ignore_password_health_issue", ignore_args(id)).text, "保险库未解锁");
  EXPECT_EQ(send("restore_password_health_issue", {{"recordId", id}, {"fieldKey", ""}, {"issueType", "x"}}).text,
            "保险库未解锁");
}

}  // namespace
}  // namespace tessaryn::app

namespace tessaryn::app {
namespace {

// Uses build_app() so that the application's own wiring between vault and scan is tested, not the
// fixture's.
TEST(HealthScanRuntimeState, EveryDropOfTheVaultCancelsTheRunningScan) {
  auto app = build_app();
  auto* scans = app->states.find<health::HealthScanRuntime>();
  auto* vault = app->states.find<VaultState>();
  ASSERT_NE(scans, nullptr);
  auto first = health::begin_health_scan(*scans);
  ASSERT_TRUE(first);
  std::promise<void> dropped;
  emergency_lock(*app, [&] { dropped.set_value(); });
  // The lock reports its end through a callback. Waiting for it keeps the check from running too
  // early and keeps the promise alive until it was used.
  dropped.get_future().wait();
  EXPECT_TRUE((*first)->cancelled());

  // Begun only after the first was checked: starting a scan cancels the one before it, which would
  // hide a lock that failed to do so.
  auto second = health::begin_health_scan(*scans);
  ASSERT_TRUE(second);
  drop_vault_for_quit(*vault);
  EXPECT_TRUE((*second)->cancelled());
}

}  // namespace
}  // namespace tessaryn::app
