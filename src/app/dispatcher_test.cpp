/*
 * Exercises the command layer from end to end: calls are built with make_call, pushed through
 * Dispatcher::invoke or dispatch_invoke, and judged by what reaches their answer sink. Most tests
 * use one fixture that fills a registry, a state registry and a runtime, then sends a call, waits
 * for its answer and lets the threads go idle so that a second answer would show up in the count.
 * The remaining tests build their own registry and runtime to look at raw wrappers, thread
 * placement and registration faults. Where answers are collected in locals, those must outlive the
 * runtime threads that write to them, which explains the nested scopes and trailing drains.
 */
#include "app/dispatcher.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "app/app.hpp"
#include "json/parse_tree.hpp"
#include "support/recording_emitter.hpp"
#include "vault/model/types.hpp"
#include "support/json.hpp"

namespace tessaryn::app {
namespace {


// The decoded answer: for a rejection the error text itself, for a resolution the JSON text.
struct CountedReply {
  bool resolved = false;
  std::string text;
  int answers = 0;  // how many times the channel was answered
};

// Test commands under catalogued names, with the argument kinds of their real counterparts.
class DispatcherTest : public ::testing::Test {
 protected:
  // The production commands go in first, and set_close_to_tray, which several tests call, comes
  // from there. The names added below must therefore be ones register_core_commands does not
  // register, because CommandRegistry::add ends the process on a duplicate. Each name must also be
  // catalogued with the execution used here.
  DispatcherTest() {
    manage_app_states(states);
    register_core_commands(registry);
    // The Result return lets the body refuse a value the reader accepted. For 5 the u32 read
    // succeeds and the body's own text rejects the call, without the "invalid args" prefix that
    // reading errors carry.
    registry.add_sync("save_password_health_settings", params(arg<std::uint32_t>("stalePasswordDays")),
                      [](std::uint32_t days) -> Result<std::uint32_t> {
                        if (days < 30) return fail("stale password days out of range");
                        return days;
                      });
    // Returning keepLatest unchanged shows the signed value survived reading and writing: -3 goes
    // in and the JSON text -3 comes out.
    registry.add_sync("server_sync_delete_old_backups",
                      params(state<VaultState>("state"), arg<std::int64_t>("keepLatest"), arg<std::string>("totpCode")),
                      [](VaultState&, std::int64_t keep, const std::string&) { return keep; });
    // Echoes the current password to show that the secret text arrives whole after being moved out
    // of the body. An empty optional becomes JSON null, so an absent code and a null code give the
    // same answer.
    registry.add_sync("change_master_password",
                      params(state<VaultState>("state"), arg<SecretString>("currentPassword"),
                             arg<SecretString>("newPassword"), arg<std::optional<std::string>>("remoteTotpCode")),
                      [](VaultState&, SecretString current, SecretString, std::optional<std::string> totp) {
                        return Json{{"current", std::string(current.view())}, {"totp", totp ? Json(*totp) : Json()}};
                      });
    // remoteTotpCode is plain text here, not optional text as in change_master_password, so both
    // leaving it out and sending null are refused. The two commands together pin down that
    // difference.
    registry.add_sync("configure_app_lock",
                      params(state<VaultState>("state"), arg<bool>("enabled"), arg<std::string>("currentPassword"),
                             arg<std::string>("newAppPassword"), arg<std::string>("remoteTotpCode")),
                      [](VaultState&, bool, const std::string&, const std::string&, const std::string&) {});
    // The count is an unsigned integer, so it takes the integral write_answer overload and an
    // empty list answers 0.
    registry.add_sync("reorder_categories", params(arg<std::vector<std::string>>("categoryIds")),
                      [](std::vector<std::string> ids) { return ids.size(); });
    // The table sends an object holding just this one field, so a resolved answer also shows that
    // the settings reader accepts the others being absent.
    registry.add_sync("save_notification_settings",
                      params(state<VaultState>("state"), arg<vault::NotificationSettings>("settings")),
                      [](VaultState&, vault::NotificationSettings s) { return s.telegram_chat_id; });
    // The keys are given as b then a, but nlohmann's default object keeps them sorted, so the
    // expected text starts with a. The space inside "x y" must survive, while none may appear
    // between tokens.
    registry.add_sync("get_vault_data", params(state<VaultState>("state")), [](VaultState&) {
      return Json{{"b", 1}, {"a", {true, nullptr, "x y"}}};
    });
    // This body fails whenever it runs, so its text in an answer proves that both arguments were
    // read. An "invalid args" text proves the body was not reached.
    registry.add_sync("unlock_vault",
                      params(state<VaultState>("state"), arg<std::string>("password"), arg<std::string>("vaultPath")),
                      [](VaultState&, const std::string&, const std::string&) -> Status { return fail("保险库未解锁"); });
    // The flag is set before the throw, so a test can tell a body that ran and threw from a call
    // refused earlier. Registered with add_sync, lock_vault runs on the command thread in this
    // fixture, not on the lock thread.
    registry.add_sync("lock_vault", [this]() -> Status {
      body_ran = true;
      throw std::runtime_error("hunter2");
    });
    // The body itself succeeds; the failure comes when the value is written. It covers the path in
    // answer_value where write_answer fails and the call is rejected instead of resolved.
    registry.add_sync("save_vault", [] { return Json(std::string("\xff")); });  // not valid UTF-8
    registry.add_sync("tessaryn_current_version", [] { return std::string("0.1.85"); });
    // The optional overload of write_answer turns an empty value into null, which is a resolved
    // answer and not a rejection.
    registry.add_sync("take_tessaryn_update_status", [] { return std::optional<std::string>(); });
    // Covers the usual shape of an asynchronous command: the body starts on an async worker, hands
    // its work to the blocking pool and answers with what that work returned.
    registry.add_async("run_local_password_health_scan",
                       params(state<VaultState>("state"), state<WindowBehaviorState>("runtime"), blocking_pool()),
                       [](VaultState&, WindowBehaviorState&, ThreadPool& blocking) {
                         return blocking.run([] { return std::string("report"); });
                       });
    registry.add_async("run_password_breach_scan",
                       params(state<VaultState>("state"), state<WindowBehaviorState>("runtime"),
                              arg<vault::NotificationSettings>("request")),
                       [](VaultState&, WindowBehaviorState&, vault::NotificationSettings) {});
  }

  // Sends one call and waits (bounded) for its answer; then waits for the runtime to drain so a
  // second answer would have been counted.
  CountedReply send_body(const std::string& name, CallBody body) {
    // Reply, promise and mutex are shared with the sink, because after a timed-out wait this
    // function can return while the call is still pending. A late answer then writes to live
    // objects and not to a dead stack frame.
    auto reply = std::make_shared<CountedReply>();
    auto done = std::make_shared<std::promise<void>>();
    auto mutex = std::make_shared<std::mutex>();
    dispatcher.invoke(make_call(name, std::move(body), [reply, done, mutex](Answer a) {
      std::lock_guard<std::mutex> lock(*mutex);
      // Later answers are counted but otherwise dropped. Without this return, a second set_value
      // on the same promise would throw, and the first answer's text would be overwritten.
      if (++reply->answers > 1) return;
      reply->resolved = a.resolved;
      const std::string raw(a.json.data(), a.json.size());
      // A rejection travels as a JSON string, so it is parsed back to the bare error text. A
      // resolution stays raw, so the comparison also covers key order and spacing.
      reply->text = a.resolved ? raw : Json::parse(raw).get<std::string>();
      done->set_value();
    }));
    // EXPECT is used because the fatal ASSERT macros need a function returning void. After a
    // timeout the test carries on with answers still at 0, and the caller's count check fails as
    // well.
    EXPECT_EQ(done->get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready) << name;
    drain();
    // The lock is needed even after the wait, since the sink may still be touching the reply if
    // the wait timed out or a further answer arrives.
    std::lock_guard<std::mutex> lock(*mutex);
    return *reply;
  }
  CountedReply send(const std::string& name, std::string_view body_text) {
    auto body = tessaryn::json::parse_json_tree(body_text);
    EXPECT_TRUE(body.has_value()) << body_text;
    return send_body(name, CallBody(std::move(*body)));
  }

  // Waits until every queued task of both pools has run.
  void drain() {
    // The command and lock pools have one thread each, so an empty task comes up after the work
    // queued before it, and its completion means that work is done.
    runtime.commands().run([] {});
    runtime.locks().run([] {});
    runtime.async().run([] {});
    runtime.async().run([] {});
  }

  // The declaration order matters. Members are destroyed in reverse, so the runtime finishes its
  // threads before the event slot, registry and states they use go away, and the dispatcher is
  // built last because it binds references to all four.
  StateRegistry states;
  CommandRegistry registry;
  EventSlot events;
  CommandRuntime runtime;
  Dispatcher dispatcher{registry, states, events, runtime};
  std::atomic<bool> body_ran{false};
};

// One row of the argument table: the call to send and the exact outcome expected.
struct Case {
  const char* command;
  const char* body;
  bool resolved;
  const char* answer;  // JSON text when resolved, the error text when rejected
};

// Each row runs through the whole path of lookup, reading, body and writing, and is compared by
// exact text.
TEST_F(DispatcherTest, ArgumentKindsAndTheirErrorTexts) {
  // The integer rows sit on the type limits: 4294967295 is the largest u32 and is accepted,
  // 4294967296 is one more and is refused by the reader, and 9223372036854775808 is one past the
  // largest i64. In unlock_vault both arguments are wrong in one row, yet just password is
  // reported, because run_wrapper stops at the first failure.
  const Case cases[] = {
      // boolean
      {"set_close_to_tray", R"({"enabled":true})", true, "null"},
      {"set_close_to_tray", R"({"enabled":"true"})", false,
       "invalid args `enabled` for command `set_close_to_tray`: invalid type: string \"true\", expected a boolean"},
      {"set_close_to_tray", R"({"enabled":null})", false,
       "invalid args `enabled` for command `set_close_to_tray`: invalid type: null, expected a boolean"},
      {"set_close_to_tray", R"({})", false,
       "invalid args `enabled` for command `set_close_to_tray`: command set_close_to_tray missing required key "
       "enabled"},
      // unsigned 32-bit: the reader refuses, the body decides the range
      {"save_password_health_settings", R"({"stalePasswordDays":4294967295})", true, "4294967295"},
      {"save_password_health_settings", R"({"stalePasswordDays":5})", false, "stale password days out of range"},
      {"save_password_health_settings", R"({"stalePasswordDays":-1})", false,
       "invalid args `stalePasswordDays` for command `save_password_health_settings`: invalid value: integer `-1`, "
       "expected u32"},
      {"save_password_health_settings", R"({"stalePasswordDays":1.5})", false,
       "invalid args `stalePasswordDays` for command `save_password_health_settings`: invalid type: floating point "
       "`1.5`, expected u32"},
      {"save_password_health_settings", R"({"stalePasswordDays":4294967296})", false,
       "invalid args `stalePasswordDays` for command `save_password_health_settings`: invalid value: integer "
       "`4294967296`, expected u32"},
      {"save_password_health_settings", R"({"stalePasswordDays":"60"})", false,
       "invalid args `stalePasswordDays` for command `save_password_health_settings`: invalid type: string \"60\", "
       "expected u32"},
      // signed 64-bit: negative is fine at this stage
      {"server_sync_delete_old_backups", R"({"keepLatest":-3,"totpCode":""})", true, "-3"},
      {"server_sync_delete_old_backups", R"({"keepLatest":9223372036854775808,"totpCode":""})", false,
       "invalid args `keepLatest` for command `server_sync_delete_old_backups`: invalid value: integer "
       "`9223372036854775808`, expected i64"},
      // text: a number is never text; the first bad argument in declaration order is reported
      {"unlock_vault", R"({"password":"p"})", false,
       "invalid args `vaultPath` for command `unlock_vault`: command unlock_vault missing required key vaultPath"},
      {"unlock_vault", R"({})", false,
       "invalid args `password` for command `unlock_vault`: command unlock_vault missing required key password"},
      {"unlock_vault", R"({"password":5,"vaultPath":7})", false,
       "invalid args `password` for command `unlock_vault`: invalid type: integer `5`, expected a string"},
      {"unlock_vault", R"({"password":"","vaultPath":""})", false, "保险库未解锁"},
      // optional text: absent or null is absent; required text elsewhere
      {"change_master_password", R"({"currentPassword":"a","newPassword":"b"})", true, R"({"current":"a","totp":null})"},
      {"change_master_password", R"({"currentPassword":"a","newPassword":"b","remoteTotpCode":null})", true,
       R"({"current":"a","totp":null})"},
      {"change_master_password", R"({"currentPassword":"a","newPassword":"b","remoteTotpCode":"123456"})", true,
       R"({"current":"a","totp":"123456"})"},
      {"change_master_password", R"({"currentPassword":"a","newPassword":"b","remoteTotpCode":1})", false,
       "invalid args `remoteTotpCode` for command `change_master_password`: invalid type: integer `1`, expected a "
       "string"},
      {"change_master_password", R"({"currentPassword":true,"newPassword":"b"})", false,
       "invalid args `currentPassword` for command `change_master_password`: invalid type: boolean `true`, expected "
       "a string"},
      {"configure_app_lock", R"({"enabled":true,"currentPassword":"","newAppPassword":""})", false,
       "invalid args `remoteTotpCode` for command `configure_app_lock`: command configure_app_lock missing required "
       "key remoteTotpCode"},
      {"configure_app_lock", R"({"enabled":true,"currentPassword":"","newAppPassword":"","remoteTotpCode":null})",
       false,
       "invalid args `remoteTotpCode` for command `configure_app_lock`: invalid type: null, expected a string"},
      // list of text
      {"reorder_categories", R"({"categoryIds":[]})", true, "0"},
      {"reorder_categories", R"({"categoryIds":["a",1]})", false,
       "invalid args `categoryIds` for command `reorder_categories`: invalid type: integer `1`, expected a string"},
      // structured: the type's own reader message
      {"save_notification_settings", R"({"settings":{"telegram_chat_id":"42"}})", true, R"("42")"},
      {"save_notification_settings", R"({"settings":"x"})", false,
       "invalid args `settings` for command `save_notification_settings`: invalid type: string \"x\", expected "
       "struct NotificationSettings"},
      // array bodies: commands without JSON arguments run, the others miss their first key
      {"get_vault_data", R"([1,2])", true, R"({"a":[true,null,"x y"],"b":1})"},
      {"set_close_to_tray", R"([true])", false,
       "invalid args `enabled` for command `set_close_to_tray`: command set_close_to_tray missing required key "
       "enabled"},
      {"get_vault_data", R"({"unexpected":1})", true, R"({"a":[true,null,"x y"],"b":1})"},
      // other answers
      {"tessaryn_current_version", R"({})", true, R"("0.1.85")"},
      {"take_tessaryn_update_status", R"({})", true, "null"},
      {"save_vault", R"({})", false,
       "JSON error: [json.exception.type_error.316] invalid UTF-8 byte at index 0: 0xFF"},
      // asynchronous: same reading rules and texts
      {"run_local_password_health_scan", R"({})", true, R"("report")"},
      {"run_password_breach_scan", R"({})", false,
       "invalid args `request` for command `run_password_breach_scan`: command run_password_breach_scan missing "
       "required key request"},
  };
  for (const auto& c : cases) {
    // Names the command and body in any failure message, since the checks below share the same
    // lines for all rows.
    SCOPED_TRACE(std::string(c.command) + " " + c.body);
    const CountedReply r = send(c.command, c.body);
    EXPECT_EQ(r.answers, 1);
    EXPECT_EQ(r.resolved, c.resolved);
    EXPECT_EQ(r.text, c.answer);
  }
}

TEST_F(DispatcherTest, SetCloseToTrayStoresTheFlag) {
  auto& window = *states.find<WindowBehaviorState>();
  // Checks the starting value, so that the false seen next can only be the command's doing.
  EXPECT_TRUE(window.close_to_tray.load());
  send("set_close_to_tray", R"({"enabled":false})");
  EXPECT_FALSE(window.close_to_tray.load());
  // The flag is false at this point, so a reader that turned the text "true" into a boolean would
  // flip it back and be caught by the next check.
  send("set_close_to_tray", R"({"enabled":"true"})");  // refused: nothing changes
  EXPECT_FALSE(window.close_to_tray.load());
}

// The body's kind matters only once locate_argument looks for a key in it, so the same kind of
// payload fails one command and passes another.
TEST_F(DispatcherTest, BytesPayloadIsRefusedOnlyWhereAKeyIsRead) {
  CountedReply r = send_body("set_close_to_tray", CallBody(Bytes{1, 2, 3}));
  EXPECT_FALSE(r.resolved);
  EXPECT_EQ(r.text,
            "invalid args `enabled` for command `set_close_to_tray`: command set_close_to_tray expected a value for key "
            "enabled but the IPC call used a bytes payload");
  // This command declares no parameters, so nothing inspects the body and the byte payload is
  // accepted.
  r = send_body("tessaryn_current_version", CallBody(Bytes{}));
  EXPECT_TRUE(r.resolved);
}

TEST_F(DispatcherTest, UnknownAndNearMissNamesAreNotFound) {
  // The near misses differ from set_close_to_tray by letter case, by an extra space at either end
  // or by a missing last letter. They would match if the lookup folded case, trimmed or compared
  // prefixes. The empty name and the 35-letter one try unusual lengths.
  const std::string names[] = {"Set_close_to_tray", "SET_CLOSE_TO_TRAY", "set_close_to_tray ", " set_close_to_tray",
                               "set_close_to_tra",  "",                  std::string(35, 'a'),
                               "add_record" /* catalogued, not registered yet */};
  for (const auto& name : names) {
    SCOPED_TRACE("[" + name + "]");
    int answers = 0;
    {
      // The sink captures a local counter by reference. That is sound because the unmatched call
      // stays in this scope and is released on this thread.
      Call probe = make_call(name, CallBody(Json::object()), [&](Answer) { ++answers; });
      EXPECT_FALSE(dispatcher.dispatch_invoke(probe));
      // Lets the threads go idle first, so a call that had been queued by mistake would have been
      // answered before the check.
      drain();
      EXPECT_FALSE(probe.responder.answered());  // left to the caller, untouched
      EXPECT_EQ(probe.command, name);
    }
    EXPECT_EQ(answers, 1);  // the released call still got its one answer

    // The same name through invoke, which rejects with the not-found text where dispatch_invoke
    // just returns false.
    const CountedReply r = send(name, R"({"enabled":true})");
    EXPECT_FALSE(r.resolved);
    EXPECT_EQ(r.text, "Command " + name + " not found");
  }
}

// A huge value or name comes back as its first 64 characters and "…", never whole (a secret sent
// in the wrong argument is not echoed); the start the front end matches on stays.
TEST_F(DispatcherTest, LongValuesAndNamesAreQuotedShort) {
  const std::string huge(10 * 1024 * 1024, 's');
  const std::string cut = std::string(64, 's') + "…";
  std::string wide;
  // Each of these characters takes three bytes in UTF-8, so 65 of them make 195 bytes. A cut
  // counted in bytes would give a different result from one counted in characters.
  for (int i = 0; i < 65; ++i) wide += "钥";
  std::string wide_cut;
  for (int i = 0; i < 64; ++i) wide_cut += "钥";
  struct LongCase {
    std::string command;
    Json body;
    std::string answer;
  };
  // The 65-character value loses its last character and gains "…", while the 64-character one
  // comes back whole, which fixes the limit at exactly 64. In the last row the leading x uses one
  // place, so 63 wide characters remain; substr(3) gets there by dropping one three-byte character
  // from the 64.
  const LongCase cases[] = {
      {"set_close_to_tray", {{"enabled", huge}},
       "invalid args `enabled` for command `set_close_to_tray`: invalid type: string \"" + cut +
           "\", expected a boolean"},
      {"save_password_health_settings", {{"stalePasswordDays", wide}},
       "invalid args `stalePasswordDays` for command `save_password_health_settings`: invalid type: string \"" +
           wide_cut + "…\", expected u32"},
      {"save_password_health_settings", {{"stalePasswordDays", wide_cut}},
       "invalid args `stalePasswordDays` for command `save_password_health_settings`: invalid type: string \"" +
           wide_cut + "\", expected u32"},
      {"save_notification_settings", {{"settings", huge}},
       "invalid args `settings` for command `save_notification_settings`: invalid type: string \"" + cut +
           "\", expected struct NotificationSettings"},
      {huge, Json::object(), "Command " + cut + " not found"},
      {"x" + wide, Json::object(), "Command x" + wide_cut.substr(3) + "… not found"},
  };
  for (const auto& c : cases) {
    // Shortened because one of the command names is 10 MiB long and would flood a failure message.
    SCOPED_TRACE(c.command.substr(0, 40));
    const CountedReply r = send_body(c.command, CallBody(c.body));
    EXPECT_EQ(r.answers, 1);
    EXPECT_FALSE(r.resolved);
    EXPECT_EQ(r.text, c.answer);
  }
}

// Sends a valid argument, so the missing state is the sole reason left to refuse the call.
TEST_F(DispatcherTest, MissingStateIsReportedByKey) {
  // A second dispatcher shares the fixture's registry and runtime but looks states up in this
  // empty registry, so the state parameter's find returns null.
  StateRegistry empty;
  Dispatcher bare(registry, empty, events, runtime);
  std::promise<std::string> text;
  bare.invoke(make_call("set_close_to_tray", CallBody(Json{{"enabled", true}}), [&](Answer a) {
    text.set_value(Json::parse(std::string(a.json.data(), a.json.size())).get<std::string>());
  }));
  auto answer = text.get_future();
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(answer.get(),
            "state not managed for field `state` on command `set_close_to_tray`. You must call `.manage()` before "
            "using this command");
  // The empty registry and the dispatcher are locals used by work on the fixture's runtime.
  // Draining makes sure that the thread is finished with them before they are destroyed.
  drain();
}

// The exception's own text could hold private data, so the answer names just the command. The
// count of one shows that the error path and the responder's release do not both answer.
TEST_F(DispatcherTest, ThrowingBodyIsAnsweredOnceWithoutItsText) {
  const CountedReply r = send("lock_vault", R"({})");
  EXPECT_TRUE(body_ran);
  EXPECT_EQ(r.answers, 1);
  EXPECT_FALSE(r.resolved);
  EXPECT_EQ(r.text, "command lock_vault failed unexpectedly");
}

// Uses the lowest form of registration, where no typed wrapper answers for the body, so the
// one-answer rule rests on the Responder alone.
TEST(DispatcherRawWrapper, EveryCallIsAnsweredExactlyOnce) {
  StateRegistry states;
  CommandRegistry registry;
  registry.add("verify_windows_hello", Execution::Sync, [](Call& call, const ArgContext&) {
    call.responder.resolve(WipedString("1"));
    call.responder.resolve(WipedString("2"));  // ignored
    call.responder.reject("3");                // ignored
  });
  // The wrapper returns with the call unanswered; the responder's destructor then sends the
  // rejection checked at the end.
  registry.add("windows_hello_availability", Execution::Sync, [](Call&, const ArgContext&) {});  // never answers
  registry.add("list_authorized_devices", Execution::Async, [](Call& call, const ArgContext&) {
    call.responder.resolve(WipedString("[]"));
  });
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> answers;
  {
    EventSlot events;
    CommandRuntime runtime;
    Dispatcher dispatcher(registry, states, events, runtime);
    for (const char* name : {"verify_windows_hello", "windows_hello_availability", "list_authorized_devices"}) {
      // The name is copied into the sink because the answer can arrive after this loop iteration
      // has ended. Answers come from different threads, hence the mutex around the shared vector.
      dispatcher.invoke(make_call(name, CallBody(Json::object()), [&, name = std::string(name)](Answer a) {
        std::lock_guard<std::mutex> lock(mutex);
        answers.emplace_back(name, std::string(a.json.data(), a.json.size()));
      }));
    }
  }  // the runtime finishes every queued call before it goes
  // The calls run on different threads and may finish in any order, so sorting by name gives the
  // checks fixed positions. No lock is needed any more, since the runtime and its threads are
  // gone.
  std::sort(answers.begin(), answers.end());
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(answers[0], std::make_pair(std::string("list_authorized_devices"), std::string("[]")));
  EXPECT_EQ(answers[1], std::make_pair(std::string("verify_windows_hello"), std::string("1")));
  // The sink stores the raw JSON here, so the rejection text still has its quotes.
  EXPECT_EQ(answers[2], std::make_pair(std::string("windows_hello_availability"),
                                       std::string(R"("command windows_hello_availability was dropped without an answer")")));
}

TEST(DispatcherThreads, SyncCommandsRunSeriallyOffTheCallerAsyncOnesOnThePool) {
  StateRegistry states;
  CommandRegistry registry;
  std::mutex mutex;
  std::vector<std::thread::id> sync_threads;
  std::thread::id async_thread;
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  auto sync_body = [&] {
    // fetch_add returns the value from before the increment, so anything other than 0 means
    // another synchronous body was inside at that moment.
    if (running.fetch_add(1) != 0) overlapped = true;
    // Keeps each body busy for a while, so that two bodies running at once would very likely
    // overlap and be noticed.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    {
      std::lock_guard<std::mutex> lock(mutex);
      sync_threads.push_back(std::this_thread::get_id());
    }
    running.fetch_sub(1);
  };
  // Two names share one body, so the test covers serial running across commands and not just
  // between calls of the same command.
  registry.add_sync("save_vault", sync_body);
  registry.add_sync("clear_drafts", sync_body);
  registry.add_async("server_sync_auto", [&] {
    std::lock_guard<std::mutex> lock(mutex);
    async_thread = std::this_thread::get_id();
  });
  {
    EventSlot events;
    CommandRuntime runtime;
    Dispatcher dispatcher(registry, states, events, runtime);
    for (int i = 0; i < 4; ++i) {
      dispatcher.invoke(make_call("save_vault", CallBody(Json::object()), [](Answer) {}));
      dispatcher.invoke(make_call("clear_drafts", CallBody(Json::object()), [](Answer) {}));
    }
    dispatcher.invoke(make_call("server_sync_auto", CallBody(Json::object()), [](Answer) {}));
  }
  // Four rounds of two commands give eight entries. Leaving the block above destroyed the runtime,
  // so all calls have run and the locals can be read without the mutex.
  ASSERT_EQ(sync_threads.size(), 8u);
  EXPECT_FALSE(overlapped);
  for (const auto& id : sync_threads) EXPECT_EQ(id, sync_threads.front());
  EXPECT_NE(sync_threads.front(), std::this_thread::get_id());
  // A default-constructed id belongs to no thread, so this fails if the asynchronous body never
  // ran.
  EXPECT_NE(async_thread, std::thread::id());
  EXPECT_NE(async_thread, sync_threads.front());
}

TEST(DispatcherThreads, ALockCommandDoesNotQueueBehindALongCommand) {
  StateRegistry states;
  CommandRegistry registry;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> long_started;
  // Holds the single command thread until the test releases it, after first signalling that it got
  // there.
  registry.add_sync("save_vault", [&] {
    long_started.set_value();
    released.wait();
  });
  registry.add_lock("lock_vault", [] { return std::string("locked"); });
  EventSlot events;
  CommandRuntime runtime;
  Dispatcher dispatcher(registry, states, events, runtime);
  std::promise<std::string> saved, locked;
  dispatcher.invoke(make_call("save_vault", CallBody(Json::object()), [&](Answer a) {
    saved.set_value(std::string(a.json.data(), a.json.size()));
  }));
  // Waits until the long command really occupies its thread. Otherwise the lock call might be
  // answered before there was anything to queue behind.
  long_started.get_future().wait();
  dispatcher.invoke(make_call("lock_vault", CallBody(Json::object()), [&](Answer a) {
    locked.set_value(std::string(a.json.data(), a.json.size()));
  }));
  // The lock is answered while the long command still runs: on the serial thread it would wait
  // for the release below, which only follows the lock's answer.
  auto lock_answer = locked.get_future();
  // The result is kept and asserted only after the release. A failed ASSERT here would leave the
  // function with the body still blocked, and destroying the runtime would then wait for it
  // forever.
  const bool answered = lock_answer.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  release.set_value();
  ASSERT_TRUE(answered);
  EXPECT_EQ(lock_answer.get(), R"("locked")");
  // Waits for the released command to finish as well; its body returns nothing, so the answer is
  // null.
  EXPECT_EQ(saved.get_future().get(), "null");
}

TEST_F(DispatcherTest, ACommandEmitsThroughTheSlotOnceItIsFilled) {
  CommandRegistry emitting;
  // The event slot is read as a parameter but takes nothing from the call body, so payload is the
  // one key the page has to send.
  emitting.add_async("run_account_breach_scan", params(event_slot(), arg<std::string>("payload")),
                     [](const EventSlot& slot, const std::string& payload) {
                       slot.emit("tessaryn://password-health-progress", payload);
                       return true;
                     });
  Dispatcher with_events(emitting, states, events, runtime);
  // Sends one call and waits for its answer. The promise can live on this frame because get
  // returns only after the sink has set it.
  auto run = [&](const char* payload) {
    std::promise<std::string> answer;
    with_events.invoke(make_call("run_account_breach_scan", CallBody(Json{{"payload", payload}}), [&](Answer a) {
      answer.set_value(std::string(a.json.data(), a.json.size()));
    }));
    return answer.get_future().get();
  };
  EXPECT_EQ(run("{\"done\":0}"), "true");  // nothing fills the slot yet: dropped
  auto emitter = std::make_shared<tessaryn::testing::RecordingEmitter>();
  emitter->refusal = "the page is gone";  // a failed delivery changes nothing for the command
  events.fill(emitter);
  EXPECT_EQ(run("{\"done\":1}"), "true");
  // One entry is expected from two runs: the first emit came before the slot was filled and is not
  // replayed later. The refused delivery is still recorded, and the payload text passes through
  // unchanged.
  EXPECT_EQ(emitter->seen(), std::vector<std::string>{"tessaryn://password-health-progress {\"done\":1}"});
  drain();
}

TEST(DispatcherRegistration, WiringFaultsEndTheProcess) {
  CommandRegistry registry;
  EXPECT_DEATH(registry.add_sync("no_such_command", [] {}), "no_such_command is not a catalogued command");
  // The name is catalogued, but as an asynchronous command, so adding it as a synchronous one is
  // the fault under test.
  EXPECT_DEATH(registry.add_sync("server_sync_auto", [] {}), "server_sync_auto is registered with the wrong execution");
  // Done outside EXPECT_DEATH, which runs its statement in a child process and leaves this
  // registry unchanged. The name has to be present here for the next line to be a duplicate.
  registry.add_sync("save_vault", [] {});
  EXPECT_DEATH(registry.add_sync("save_vault", [] {}), "save_vault is registered twice");
}

}  // namespace
}  // namespace tessaryn::app
