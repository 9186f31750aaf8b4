// The page's side of the shell without a window: envelope, message routing, shell-operation
// arguments, the URL rule and the window commands, against the real dispatcher and states.
#include "shell/bridge.hpp"

#include "app/update_commands.hpp"

#include <future>

#include <gtest/gtest.h>

#include "app/app.hpp"
#include "support/json.hpp"

namespace {

using namespace tessaryn;

// Stands in for the window: keeps each request and answers at once on the calling thread, so a
// test can read `requests` as soon as call() returns. next_answer is JSON text, which is why a
// path in it needs its own quotes.
class RecordingHost final : public shell::ShellHost {
 public:
  void perform(shell::ShellRequest request, shell::ShellReply reply) override {
    requests.push_back(std::move(request));
    reply(WipedString(next_answer));
  }
  bool has_main_window() override { return window; }
  void request_quit() override { ++quits; }

  std::vector<shell::ShellRequest> requests;
  std::string next_answer = "null";
  bool window = true;
  int quits = 0;
};

// Runs the real application and dispatcher against the recording host. The commands are registered
// in SetUp, before a test sends its first message.
class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    shell::register_window_commands(app->commands, host);
    app::register_update_commands(*app);
  }

  // The envelope the page gets for one message.
  Json send(const std::string& message) {
    // The answer may come on another thread; get() blocks until it does, which also keeps this
    // local promise alive for the callback that refers to it.
    std::promise<std::string> answer;
    bridge.handle(message, [&](WipedString envelope) { answer.set_value(std::string(envelope.data(), envelope.size())); });
    return Json::parse(answer.get_future().get());
  }
  Json call(const std::string& cmd, Json args = Json::object()) {
    return send(Json{{"cmd", cmd}, {"args", args}}.dump());
  }

  std::unique_ptr<app::App> app = app::build_app();
  RecordingHost host;
  // Declared last because it keeps references to the dispatcher and the host, which must exist
  // before it and outlive it.
  shell::PageBridge bridge{app->dispatcher, host};
};

TEST(Envelope, WrapsValuesAndErrorTexts) {
  EXPECT_EQ(shell::value_envelope("\"0.1.85\""), R"({"ok":true,"value":"0.1.85"})");
  EXPECT_EQ(shell::error_envelope("托盘状态不可用 \"x\""), R"({"ok":false,"error":"托盘状态不可用 \"x\""})");
  // The rejection is JSON text already: its quotes must appear once in the envelope, not escaped a
  // second time.
  app::Answer rejected{false, WipedString(R"("Command x not found")")};
  EXPECT_EQ(shell::answer_envelope(rejected), R"({"ok":false,"error":"Command x not found"})");
}

TEST_F(BridgeTest, CommandsRoundTripThroughTheDispatcher) {
  EXPECT_EQ(call("tessaryn_current_version"), Json::parse(R"({"ok":true,"value":"0.1.85"})"));
  EXPECT_EQ(call("x"), Json::parse(R"({"ok":false,"error":"Command x not found"})"));
  // The name is matched exactly, case and all.
  EXPECT_EQ(call("Tessaryn_current_version")["error"], "Command Tessaryn_current_version not found");
  // Arguments reach the command: close-to-tray is switched off and on again.
  auto& behaviour = *app->states.find<app::WindowBehaviorState>();
  EXPECT_EQ(call("set_close_to_tray", {{"enabled", false}}), Json::parse(R"({"ok":true,"value":null})"));
  EXPECT_FALSE(behaviour.close_to_tray.load());
  EXPECT_EQ(call("set_close_to_tray", {{"enabled", true}})["ok"], true);
  EXPECT_TRUE(behaviour.close_to_tray.load());
  // A message without args is a call with none.
  EXPECT_EQ(send(R"({"cmd":"tessaryn_current_version"})")["value"], "0.1.85");
}

TEST_F(BridgeTest, MalformedMessagesAreRefused) {
  // In turn: no JSON, no object, a cmd that is no string, no cmd, args that are no object, a
  // repeated key, and text after the end. A parser that let the last two pass would yield a "not
  // found" error instead.
  for (const char* message : {"", "[]", "{\"cmd\":1}", "{\"args\":{}}", "{\"cmd\":\"x\",\"args\":[]}",
                              "{\"cmd\":\"x\",\"cmd\":\"y\"}", "{\"cmd\":\"x\"} trailing"}) {
    SCOPED_TRACE(message);
    EXPECT_EQ(send(message), Json::parse(R"({"ok":false,"error":"bridge_request_invalid"})"));
  }
}

TEST_F(BridgeTest, ObserverSeesNamesAndOutcomesOnly) {
  std::vector<std::pair<std::string, bool>> seen;
  // `seen` needs no lock: the bridge calls the observer before it answers, and call() returns only
  // after the answer.
  bridge.set_observer([&](std::string_view name, bool ok) { seen.emplace_back(name, ok); });
  call("tessaryn_current_version");
  call("x");
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, bool>>{{"tessaryn_current_version", true}, {"x", false}}));
}

TEST_F(BridgeTest, CaptureProtectionCannotBeHonouredOnX11) {
  EXPECT_EQ(call("set_window_capture_protection", {{"enabled", true}}),
            Json::parse(R"({"ok":false,"error":"capture_protection_failed"})"));
  EXPECT_EQ(call("set_window_capture_protection", {{"enabled", false}}), Json::parse(R"({"ok":true,"value":null})"));
  // Even switching protection off, accepted just above, needs a window.
  host.window = false;
  EXPECT_EQ(call("set_window_capture_protection", {{"enabled", false}})["error"], "window_unavailable");
}

TEST_F(BridgeTest, QuitDropsWhatALockDropsAndAsksTheLoopToEnd) {
  auto& vault = *app->states.find<app::VaultState>();
  int scans_cancelled = 0;
  // Shows that the quit runs the drop hooks as a lock would. The recording host has no loop, so
  // the further drop that run_desktop makes after gtk_main does not happen here and the count
  // stays at 1.
  vault.features.on_drop(vault::DropStage::after_session, [&] { ++scans_cancelled; });
  vault::VaultSession session;
  session.vault_key = SecretBytes(32);
  **vault.session.lock() = std::move(session);
  EXPECT_EQ(call("quit_tessaryn_app"), Json::parse(R"({"ok":true,"value":null})"));
  EXPECT_EQ(scans_cancelled, 1);
  EXPECT_FALSE((*vault.session.lock())->has_value());
  EXPECT_EQ(host.quits, 1);
}

TEST_F(BridgeTest, TrayTooltipFollowsTheReminderStatus) {
  // No icon yet: nothing changes, and the answer is null.
  EXPECT_EQ(call("update_tray_reminder_status", {{"status", {{"due_count", 2}}}})["ok"], true);

  struct RecordingTray final : app::TrayIcon {
    Status set_tooltip(const std::string& text) override {
      if (fails) return fail(std::string("lost"));
      tooltips.push_back(text);
      return ok();
    }
    std::vector<std::string> tooltips;
    bool fails = false;
  };
  // The test keeps its own shared pointer, so the two references below stay valid whatever happens
  // to the slot in the state.
  auto icon = std::make_shared<RecordingTray>();
  std::vector<std::string>& tooltips = icon->tooltips;
  bool& fails = icon->fails;
  **app->states.find<app::TrayState>()->icon.lock() = icon;

  EXPECT_EQ(call("update_tray_reminder_status", {{"status", {{"due_count", 2}, {"next_at", "2026-03-01"}}}})["ok"], true);
  EXPECT_EQ(call("update_tray_reminder_status", {{"status", {{"due_count", 0}, {"next_at", "  2026-03-01 "}}}})["ok"],
            true);
  EXPECT_EQ(call("update_tray_reminder_status", {{"status", {{"due_count", 0}, {"next_at", "   "}}}})["ok"], true);
  // The array form fills the fields by position: due_count is 0 and next_at stays empty, which
  // gives the fourth tooltip.
  EXPECT_EQ(call("update_tray_reminder_status", {{"status", Json::array({0})}})["ok"], true);
  EXPECT_EQ(tooltips, (std::vector<std::string>{"Tessaryn - 2 个提醒已到期", "Tessaryn - 下一个提醒 2026-03-01",
                                                 "Tessaryn - 已锁定或暂无到期提醒", "Tessaryn - 已锁定或暂无到期提醒"}));

  const Json camel = call("update_tray_reminder_status", {{"status", {{"dueCount", 1}}}});
  EXPECT_EQ(camel["ok"], false);
  EXPECT_NE(camel["error"].get<std::string>().find("missing field `due_count`"), std::string::npos) << camel;
  // due_count is a 32-bit unsigned number: 4294967296 is one above its largest value, 4294967295.
  for (const Json& bad : {Json(-1), Json(4294967296LL), Json(1.5)}) {
    EXPECT_EQ(call("update_tray_reminder_status", {{"status", {{"due_count", bad}}}})["ok"], false) << bad;
  }
  // next_at may be left out, as in the first call, but an explicit null is refused.
  EXPECT_EQ(call("update_tray_reminder_status", {{"status", {{"due_count", 0}, {"next_at", nullptr}}}})["ok"], false);
  // Still the four from above: a refused status never reaches set_tooltip.
  EXPECT_EQ(tooltips.size(), 4u);

  fails = true;
  // The page gets the command's own text; the icon's "lost" is not passed on.
  EXPECT_EQ(call("update_tray_reminder_status", {{"status", {{"due_count", 1}}}})["error"], "托盘提醒更新失败");
}

TEST_F(BridgeTest, ShellOperationsReachTheHostWithCheckedArguments) {
  host.next_answer = R"("/home/u/vault.enc")";
  const Json filters = Json::array({{{"name", "Tessaryn encrypted vault"}, {"extensions", {"enc"}}}});
  EXPECT_EQ(call("shell:save_dialog", {{"title", "选择保险箱保存位置"}, {"defaultPath", "vault.enc"}, {"filters", filters}}),
            Json::parse(R"({"ok":true,"value":"/home/u/vault.enc"})"));
  ASSERT_EQ(host.requests.size(), 1u);
  // A reference into host.requests: the next recorded request may move the vector's elements, so
  // it must not be used past this block of checks.
  const auto& dialog = std::get<shell::FileDialogRequest>(host.requests[0]);
  EXPECT_TRUE(dialog.save);
  EXPECT_EQ(dialog.title, "选择保险箱保存位置");
  ASSERT_EQ(dialog.filters.size(), 1u);
  EXPECT_EQ(dialog.filters[0].name, "Tessaryn encrypted vault");
  EXPECT_EQ(dialog.filters[0].extensions, std::vector<std::string>{"enc"});

  host.next_answer = "null";
  EXPECT_EQ(call("shell:clipboard_write_text", {{"text", "s3cret"}})["ok"], true);
  EXPECT_EQ(std::get<shell::ClipboardWrite>(host.requests.back()).text.view(), "s3cret");
  EXPECT_EQ(call("shell:clipboard_write_text", Json::object())["ok"], false);
  EXPECT_EQ(call("shell:open_dialog", {{"filters", Json::array({{{"name", "x"}, {"extensions", {"*"}}}})}})["ok"],
            false);
  EXPECT_EQ(call("shell:open_dialog", {{"multiple", "yes"}})["ok"], false);
  // An unknown shell operation gets the same wording as an unknown command, though it never
  // reaches the dispatcher.
  EXPECT_EQ(call("shell:nothing")["error"], "Command shell:nothing not found");

  const std::size_t before = host.requests.size();
  EXPECT_EQ(call("shell:open_url", {{"url", "https://example.invalid/a?b"}})["ok"], true);
  EXPECT_EQ(call("shell:open_url", {{"url", "file:///etc/passwd"}}),
            Json::parse(R"({"ok":false,"error":"url_not_allowed"})"));
  EXPECT_EQ(host.requests.size(), before + 1);  // the refused address never reached the host
}

TEST(OpenableUrl, OnlyWebMailAndPhoneAddresses) {
  for (const char* yes : {"http://a", "https://example.invalid/x?y#z", "HTTPS://A.B", "mailto:a@b.c", "tel:+8610"})
    EXPECT_TRUE(shell::is_openable_url(yes)) << yes;
  for (const char* no : {"", "file:///etc/passwd", "javascript:alert(1)", "tessaryn://app/index.html", "http://",
                         "https:///path", "http://a b", "https://a\n.b", "mailto:", "ftp://a", "data:text/html,x",
                         "smb://host/share", " https://a"})
    EXPECT_FALSE(shell::is_openable_url(no)) << no;
}

}  // namespace
