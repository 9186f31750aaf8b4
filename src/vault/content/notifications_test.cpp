/*
 * Runs the three Telegram commands against local fake services and checks both the answer and the
 * requests that really arrived. NoticeWorld ties an unlocked vault to the fakes, a controlled
 * clock and fixed device details, so the notice text can be compared in full. Most cases set the
 * vault's settings directly, then call a command and count requests, which also shows in what
 * order a command checks and sends. The last case uses its own server to lock the vault in the
 * middle of a command.
 */
#include "vault/content/notifications.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "common/utf8.hpp"
#include "fakes/fake_services.hpp"
#include "vault/content/catalogue_test_support.hpp"

namespace tessaryn::vault {
namespace {

using testing::UnlockedWorld;

constexpr std::string_view kToken = "123456:AbC_d-e";

// Leaves safe mode at the type's default, which must be on, because the login notice is sent with
// these settings unchanged.
NotificationSettings bot(std::string token = std::string(kToken), std::string chat = "42") {
  NotificationSettings s;
  s.telegram_enabled = true;
  s.telegram_bot_token = std::move(token);
  s.telegram_chat_id = std::move(chat);
  return s;
}

// Both service addresses lead to the fakes, and env points at this world's own clock, so env must
// not be used after the world is gone.
struct NoticeWorld : UnlockedWorld {
  fakes::FakeServices fakes;
  LoginNoticeEnv env;

  NoticeWorld() {
    env.network = NotificationNetwork{fakes.telegram_url(), fakes.key_service_url(), std::nullopt};
    env.clock = &clock;
    // A fixed offset of 8 hours keeps the notice independent of the machine's time zone.
    env.utc_offset = [](std::chrono::sys_seconds) { return std::chrono::seconds(8 * 3600); };
    // The tab here and the line break in the vault name below are there to be dropped: the notice
    // must show deskpc and TeamVault.
    env.device_name = [] { return std::string("desk\tpc"); };
    LoginHistoryEntry last;
    last.vault_name = "Team\nVault";
    last.success = true;
    last.ip_address = "本机";
    doc().login_history = {last};
  }
  std::vector<fakes::RecordedRequest> sent() { return fakes.telegram().send_message.requests(); }
};

TEST(SaveNotificationSettings, StoresAsSentWithSafeModeOn) {
  UnlockedWorld w;
  // The spaces around the token and chat id must survive: saving does not trim them, the later
  // reads do.
  NotificationSettings in = bot("  123:abc  ", " 7 ");
  in.telegram_message_safe_mode = false;
  auto saved = save_notification_settings(w.state, in, *w.ctx);
  ASSERT_TRUE(saved) << saved.error();
  NotificationSettings expected = in;
  expected.telegram_message_safe_mode = true;
  EXPECT_EQ(*saved, expected);
  EXPECT_EQ(w.stored().notification_settings, expected);
}

TEST(TestTelegramSafeMessage, RefusalsAndSending) {
  // Each row gives one input, the exact answer and whether a request may reach the fake.
  struct Row {
    std::string message;
    NotificationSettings settings;
    std::string answer;  // the error text, or the success text
    bool requested;
  };
  // The second row has no token either, so it proves that the sensitive-word check comes before
  // the check for missing settings.
  const Row rows[] = {
      {"my PassWord is safe", bot(), "Telegram 测试消息不能包含敏感字段", false},
      {"my PassWord is safe", bot("", ""), "Telegram 测试消息不能包含敏感字段", false},
      {"hello", bot(std::string(kToken), "  "), "请先填写 Telegram Bot Token 和 Chat ID", false},
      {"hello", bot(" \t", "42"), "请先填写 Telegram Bot Token 和 Chat ID", false},
      // The token goes into the request path: anything but the bot-token form is refused unsent.
      {"hello", bot("123:abc/../../x", "42"), "Telegram 消息发送失败，请检查 Bot Token 和 Chat ID", false},
      {"hello", bot("  " + std::string(kToken) + " ", " 42 "), "Telegram 安全测试消息已发送", true},
  };
  // A new world for each row starts the request count at zero.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.message + "|" + row.settings.telegram_bot_token);
    NoticeWorld w;
    auto r = test_telegram_safe_message(w.state, row.settings, row.message, w.env.network);
    EXPECT_EQ(r ? *r : r.error(), row.answer);
    // An error must not repeat the token. Blank tokens are left out, because find on an empty text
    // matches at position 0 and would fail the check.
    if (!r && !trim_white_space(row.settings.telegram_bot_token).empty()) {
      EXPECT_EQ(r.error().find(row.settings.telegram_bot_token), std::string::npos);
    }
    const auto sent = w.sent();
    ASSERT_EQ(sent.size(), row.requested ? 1u : 0u);
    if (row.requested) {
      // The last row's token and chat id carry spaces, so the path and body show that both are
      // trimmed before sending.
      EXPECT_EQ(sent[0].path, "/telegram/bot" + std::string(kToken) + "/sendMessage");
      EXPECT_EQ(nlohmann::json::parse(sent[0].body),
                (nlohmann::json{{"chat_id", "42"}, {"text", "hello"}, {"disable_web_page_preview", true}}));
    }
  }
}

TEST(TestTelegramSafeMessage, ApiRefusalAndClosedPort) {
  NoticeWorld w;
  // A refusal by the API points the user to the token and chat id; a connection that never opens,
  // as with the closed port below, gets the shorter text.
  w.fakes.telegram().send_message.script({400, R"({"ok":false})"});
  EXPECT_EQ(test_telegram_safe_message(w.state, bot(), "hello", w.env.network).error(),
            "Telegram 消息发送失败，请检查 Bot Token 和 Chat ID");
  NotificationNetwork closed{"http://127.0.0.1:" + std::to_string(fakes::closed_loopback_port()), "", std::nullopt};
  EXPECT_EQ(test_telegram_safe_message(w.state, bot(), "hello", closed).error(), "Telegram 消息发送失败");
}

TEST(SendLoginTelegramNotification, SendsTheNoticeWithCanonicalAddress) {
  NoticeWorld w;
  w.doc().notification_settings = bot();
  // The address comes with spaces and leading zeros, and the notice must show it in its short
  // form, 2001:db8::1.
  w.fakes.key_service().client_context.script({200, R"({"public_ip":" 2001:0db8:0000::0001 "})"});
  auto r = send_login_telegram_notification(w.state, w.env);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "Telegram 登录提醒已发送");
  const auto sent = w.sent();
  ASSERT_EQ(sent.size(), 1u);
  const auto body = nlohmann::json::parse(sent[0].body);
  EXPECT_EQ(body.at("chat_id"), "42");
  // The clock stands at 09:30 UTC, so the offset of 8 hours gives 17:30 with +08:00.
  EXPECT_EQ(body.at("text"),
            "Tessaryn 登录提醒\n保险箱：TeamVault\n平台：Linux\n设备：deskpc\n公网 IP：2001:db8::1\n"
            "解锁方式：本地主密码\n时间：2025-01-01 17:30:00 +08:00");
}

TEST(SendLoginTelegramNotification, OffSafeModeAndMissingTarget) {
  {
    NoticeWorld w;  // notices off: no traffic at all
    EXPECT_EQ(*send_login_telegram_notification(w.state, w.env), "Telegram 登录提醒未开启");
    EXPECT_TRUE(w.fakes.key_service().client_context.requests().empty());
    EXPECT_TRUE(w.sent().empty());
  }
  {
    NoticeWorld w;  // safe mode off: refused after the client-context request
    // Safe mode is switched off in the document itself, since save_notification_settings would
    // turn it on again.
    w.doc().notification_settings = bot();
    w.doc().notification_settings.telegram_message_safe_mode = false;
    EXPECT_EQ(send_login_telegram_notification(w.state, w.env).error(), "当前版本不允许关闭 Telegram safe mode");
    // One client-context request without a message proves that the notice is composed before safe
    // mode is checked.
    EXPECT_EQ(w.fakes.key_service().client_context.requests().size(), 1u);
    EXPECT_TRUE(w.sent().empty());
  }
  {
    NoticeWorld w;
    w.doc().notification_settings = bot(std::string(kToken), " ");
    EXPECT_EQ(send_login_telegram_notification(w.state, w.env).error(), "请先填写 Telegram Bot Token 和 Chat ID");
  }
  {
    NoticeWorld w;  // a stored token of another form is refused unsent and never echoed
    w.doc().notification_settings = bot("123:abc?x=1", "42");
    auto r = send_login_telegram_notification(w.state, w.env);
    ASSERT_FALSE(r);
    // Comparing the complete text also shows that no part of the token is in it.
    EXPECT_EQ(r.error(), "Telegram 消息发送失败，请检查 Bot Token 和 Chat ID");
    EXPECT_TRUE(w.sent().empty());
  }
}

// The network exchanges run without the session lock: a client-context endpoint that locks the
// vault before it answers gets the lock, and the notice still goes out.
TEST(SendLoginTelegramNotification, NetworkRunsWithoutTheSessionLock) {
  NoticeWorld w;
  w.doc().notification_settings = bot();
  // Written on the server's thread and read after the join below, which orders the two accesses.
  bool locked_meanwhile = false;
  // The future of std::async waits in its destructor. Inside the handler it would wait for the
  // lock while the command waits for the handler; out here the handler can give up after 20
  // seconds and the test fails instead of hanging.
  std::future<Status> locking;  // outlives the handler, so a deadlock cannot hold it
  httplib::Server stalling;
  stalling.Get("/client-context", [&](const httplib::Request&, httplib::Response& res) {
    // Locking needs a thread of its own, so that the handler can stop waiting for it.
    locking = std::async(std::launch::async, [&] { return lock_vault(w.state); });
    // Only a bound against a deadlock (the lock held by the command): not a timing check.
    if (locking.wait_for(std::chrono::seconds(20)) == std::future_status::ready) locked_meanwhile = bool(locking.get());
    res.set_content(R"({"public_ip":"203.0.113.7"})", "application/json");
  });
  // Binding first makes the port known before the serving thread starts.
  const int port = stalling.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { stalling.listen_after_bind(); });
  // Only the client-context address is replaced; the message still goes to the fake Telegram.
  w.env.network.key_service_base = "http://127.0.0.1:" + std::to_string(port);

  auto r = send_login_telegram_notification(w.state, w.env);
  // The server is stopped and joined before the first ASSERT, which may leave the test early:
  // destroying a thread that is still joinable ends the process.
  stalling.stop();
  serving.join();
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(locked_meanwhile);
  // The session is gone, yet the message went out, because the command works from the snapshot it
  // took earlier.
  EXPECT_FALSE(w.has_session());
  ASSERT_EQ(w.sent().size(), 1u);
  EXPECT_NE(nlohmann::json::parse(w.sent()[0].body).at("text").get<std::string>().find("公网 IP：203.0.113.7"),
            std::string::npos);
}

}  // namespace
}  // namespace tessaryn::vault
