/*
 * Drives the Telegram sender and the login notice against FakeServices, which plays both the
 * Telegram API and the key service and records the requests it gets. Small helpers build the
 * inputs: a NotificationNetwork that says where to connect, the bot settings, and login history
 * entries. A networked test scripts an answer where one matters, makes the call, then compares the
 * returned text and often the recorded requests. The text, address and time functions are checked
 * by tables of their own before the tests that compose a notice from them.
 */
#include "vault/content/telegram.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "fakes/fake_services.hpp"

namespace tessaryn::vault {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using fakes::FakeServices;

// The CA file is set only when the fake has one; otherwise the option stays unset instead of
// holding an empty path.
NotificationNetwork network_of(const FakeServices& fakes) {
  NotificationNetwork network{fakes.telegram_url(), fakes.key_service_url(), std::nullopt};
  if (!fakes.ca_file().empty()) network.ca_file = fakes.ca_file();
  return network;
}

// Both addresses share one closed port, so a call through this network fails to connect. It drives
// the send failure and the fallbacks of the login notice.
NotificationNetwork closed_network() {
  const std::string base = "http://127.0.0.1:" + std::to_string(fakes::closed_loopback_port());
  return {base + "/telegram", base + "/keys", std::nullopt};
}

// The first test passes a chat id of its own; the others take the default, as they look at the
// token, the status or the connection.
NotificationSettings telegram_bot(std::string token, std::string chat_id = "42") {
  NotificationSettings settings;
  settings.telegram_enabled = true;
  settings.telegram_bot_token = std::move(token);
  settings.telegram_chat_id = std::move(chat_id);
  return settings;
}

LoginHistoryEntry login(bool success, std::string vault_name, std::string ip) {
  LoginHistoryEntry entry;
  entry.success = success;
  entry.vault_name = std::move(vault_name);
  entry.ip_address = std::move(ip);
  return entry;
}

TEST(SendTelegramMessage, PostsTheTrimmedSettingsAndTheTextOverTls) {
  FakeServices fakes(FakeServices::Scheme::https);
  // Both settings carry outer white space, and the text holds quotes, a line break and a
  // backslash, so the path and body below show the trimming and the JSON escaping.
  const Status sent = send_telegram_message(telegram_bot(" 123456:AA-bb_9 \n", " \t-1001 "),
                                            "登录 \"提醒\"\n\\ok", network_of(fakes));
  ASSERT_TRUE(sent) << sent.error();
  const auto requests = fakes.telegram().send_message.requests();
  // This has to stop the test when it fails, because requests[0] is read next.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/telegram/bot123456:AA-bb_9/sendMessage");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  // Compared byte for byte: the key order and the unescaped Chinese characters are part of what is
  // expected.
  EXPECT_EQ(requests[0].body,
            R"({"chat_id":"-1001","text":"登录 \"提醒\"\n\\ok","disable_web_page_preview":true})");
}

TEST(SendTelegramMessage, AnswersByStatusWithoutReadingTheBody) {
  FakeServices fakes;
  struct Case {
    int status;
    bool ok;
  };
  // The range 200 to 299 counts as sent, here by its two ends and 204. A redirect such as 302 is a
  // failure like 400 or 500. The HTML body is the same throughout, so a sender that parsed it as
  // JSON would fail the first three cases.
  const Case cases[] = {{200, true}, {204, true}, {299, true}, {302, false},
                        {400, false}, {401, false}, {500, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    fakes.telegram().send_message.script({c.status, "<html>not json</html>", "text/html"});
    const Status sent = send_telegram_message(telegram_bot("1:a"), "hi", network_of(fakes));
    if (c.ok) {
      EXPECT_TRUE(sent) << sent.error();
    } else {
      ASSERT_FALSE(sent);
      EXPECT_EQ(sent.error(), "Telegram 消息发送失败，请检查 Bot Token 和 Chat ID");
    }
  }
}

TEST(SendTelegramMessage, AnUnreachableApiIsASendFailure) {
  const Status sent = send_telegram_message(telegram_bot("123456:secretpart"), "hi", closed_network());
  ASSERT_FALSE(sent);
  // The exact match also shows that no part of the token gets into the error text.
  EXPECT_EQ(sent.error(), "Telegram 消息发送失败");
}

TEST(SendTelegramMessage, ATrustedCaIsRequired) {
  FakeServices fakes(FakeServices::Scheme::https);
  NotificationNetwork untrusted = network_of(fakes);
  fakes::TestTls stranger;
  // The server's certificate is not signed by this other CA, so the TLS handshake fails and gives
  // the same text as an unreachable API.
  untrusted.ca_file = stranger.ca_file();
  const Status sent = send_telegram_message(telegram_bot("1:a"), "hi", untrusted);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), "Telegram 消息发送失败");

  // A CA file that cannot be read fails earlier, while the client is set up, and has its own error
  // text.
  untrusted.ca_file = "/nonexistent/ca.pem";
  const Status no_client = send_telegram_message(telegram_bot("1:a"), "hi", untrusted);
  ASSERT_FALSE(no_client);
  EXPECT_EQ(no_client.error(), "Telegram 客户端初始化失败");
  EXPECT_TRUE(fakes.telegram().send_message.requests().empty());
}

// The token is spliced into the request path: only the bot-token form may get there.
TEST(SendTelegramMessage, RefusesTokensThatAreNotBotTokensWithoutSending) {
  FakeServices fakes;
  // The first entries break the form itself: blank, letters before the colon, or one half missing.
  // The later ones have digits and a colon but add a character that would change the request, such
  // as a slash, a query or fragment mark, a percent escape, dot segments or a line break that
  // starts a new header.
  const char* refused[] = {"",           "   ",         "abc:def",       "12a:def",     ":def",
                           "123:",       "123",         "123:de/f",      "123:de?f=1",  "123:de#f",
                           "123:de%2Ff", "123:de f",    "123:de:f",      "123:dé",      "123:../../x",
                           "123:ab\r\nHost: x"};
  for (const char* token : refused) {
    SCOPED_TRACE(token);
    EXPECT_FALSE(is_valid_telegram_token(token));
    const Status sent = send_telegram_message(telegram_bot(token), "hi", network_of(fakes));
    ASSERT_FALSE(sent);
    // The text equals the one for a rejected status, so it cannot show that the token was refused
    // locally. The empty request list after the loop does.
    EXPECT_EQ(sent.error(), "Telegram 消息发送失败，请检查 Bot Token 和 Chat ID");
  }
  EXPECT_TRUE(fakes.telegram().send_message.requests().empty());
  for (const char* token : {"1:a", "123456789:AAE-x_Yz09"}) EXPECT_TRUE(is_valid_telegram_token(token)) << token;
}

TEST(StripControlCharacters, CleansTrimsFallsBackAndCuts) {
  const std::string han130 = [] {
    std::string s;
    for (int i = 0; i < 130; ++i) s += "库";
    return s;
  }();
  // The limit counts characters, not bytes: each of these takes three bytes in UTF-8, so 120 of
  // them end at byte 360 of 390.
  const std::string han120 = han130.substr(0, 120 * 3);
  struct Case {
    std::string input;
    std::string expected;
  };
  // Control characters are removed, not replaced by a space. Some literals are split after a hex
  // escape because a following b, c, d or e would be read as another hex digit. In the row with
  // 119 letters y, the trim leaves 121 characters; the cut to 120 drops the z and keeps the space
  // before it, as no second trim follows.
  const Case cases[] = {
      {"工作\t保险箱\n", "工作保险箱"},
      {"  a\x01" "b\x7f" "c\xc2\x85" "d\xc2\x9f" "e\xc2\xa0", "abcde"},  // C0, DEL, C1; NBSP trimmed
      {"\xc2\xa0 \xe3\x80\x80", "FALLBACK"},                            // white space only
      {"", "FALLBACK"},
      {"\x01\x02\x1f", "FALLBACK"},
      {std::string(200, 'x'), std::string(120, 'x')},
      {han130, han120},
      {" \t" + std::string(119, 'y') + " z", std::string(119, 'y') + " "},  // cut after the trim
      {"ok\xff", "ok\xef\xbf\xbd"},                                     // not UTF-8: U+FFFD
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(strip_control_characters(c.input, "FALLBACK"), c.expected);
  }
}

TEST(CanonicalIpAddress, WritesTheCanonicalFormOrRefuses) {
  struct Case {
    const char* input;
    std::optional<std::string> expected;
  };
  // The mapped address shows its last 32 bits in dotted form: c000 is 192.0 and 0201 is 2.1. Among
  // the refusals are a leading zero, a zone suffix and an outer space: this function does not
  // trim, so login_notice_public_ip has to accept padded addresses by itself.
  const Case cases[] = {
      {"2001:0db8:0000::0001", "2001:db8::1"},
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},  // equal runs: the first is shortened
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},        // the longest run is shortened
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // a single zero group stays
      {"0:0:0:0:0:0:0:0", "::"},
      {"::1", "::1"},
      {"fe80::", "fe80::"},
      {"::ffff:c000:0201", "::ffff:192.0.2.1"},
      {"203.0.113.7", "203.0.113.7"},
      {"0.0.0.0", "0.0.0.0"},
      {"01.2.3.4", std::nullopt},
      {"1.2.3", std::nullopt},
      {"256.1.1.1", std::nullopt},
      {"fe80::1%eth0", std::nullopt},
      {" 1.2.3.4", std::nullopt},
      {"本机", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(canonical_ip_address(c.input), c.expected);
  }
}

TEST(LoginNoticeTime, FormatsLocalTimeWithItsOffset) {
  // The 900 ms are there to show that fractions are dropped, not rounded up to 05:08.
  const auto at = sys_days(2026y / March / 1) + 1h + 5min + 7s + 900ms;
  // Ignores the instant it is asked about, so the result does not depend on the zone of the
  // machine.
  auto fixed = [](seconds offset) { return [offset](sys_seconds) { return offset; }; };
  EXPECT_EQ(format_login_notice_time(at, fixed(8h)), "2026-03-01 09:05:07 +08:00");
  // 01:05:07 less 5 h 30 min falls on the day before, and February 2026 has 28 days. The minus
  // sign covers hours and minutes together.
  EXPECT_EQ(format_login_notice_time(at, fixed(-(5h + 30min))), "2026-02-28 19:35:07 -05:30");
  EXPECT_EQ(format_login_notice_time(at, fixed(0s)), "2026-03-01 01:05:07 +00:00");
}

TEST(LoginNoticeTime, TheDefaultZoneIsTheProcessZone) {
  const char* old = std::getenv("TZ");
  // Copied at once, since setenv may invalidate the pointer from getenv. Later `old` serves only
  // as a flag that tells an unset TZ from an empty one.
  const std::string saved = old ? old : "";
  ::setenv("TZ", "TST-8", 1);  // POSIX rule: eight hours east, no zone database needed
  ::tzset();
  // Read while TZ is changed, but compared after the old value is back in place.
  const seconds east = local_utc_offset(sys_seconds{});
  old ? ::setenv("TZ", saved.c_str(), 1) : ::unsetenv("TZ");
  ::tzset();
  EXPECT_EQ(east, 8h);
}

TEST(LoginNotice, VaultNameComesFromHistoryThenAccountThenFileStem) {
  struct Case {
    std::vector<LoginHistoryEntry> history;
    std::string account_id;
    std::string path;
    std::string expected;
  };
  // In the first row the failed login and the blank name are skipped, and the earlier of the two
  // usable entries wins, so the history is read from the front. A path loses just its last
  // extension: work.backup.enc gives work.backup. The last row shows that the 120 character limit
  // holds for history names too.
  const Case cases[] = {
      {{login(false, "Failed", ""), login(true, "  ", ""), login(true, "Family\tVault\n", ""),
        login(true, "Older", "")},
       "account",
       "/v/work.enc",
       "FamilyVault"},
      {{login(false, "Failed", "")}, "acct-7", "/v/work.enc", "acct-7"},
      {{}, " \t", "/v/work.backup.enc", "work.backup"},
      {{}, "", "", "当前保险箱"},
      {{login(true, std::string(200, 'n'), "")}, "", "", std::string(120, 'n')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    VaultData doc;
    doc.login_history = c.history;
    doc.remote_unlock.account_id = c.account_id;
    EXPECT_EQ(login_notice_vault_name(doc, c.path), c.expected);
  }
}

TEST(LoginNotice, PublicIpFromClientContextThenHistoryThenUnavailable) {
  FakeServices fakes;
  VaultData doc;
  // Just the last entry can serve: the first holds no address and the second is a failed login,
  // though its address is valid.
  doc.login_history = {login(true, "", "本机"), login(false, "", "198.51.100.1"), login(true, "", " 203.0.113.7 ")};
  VaultData no_history;
  struct Case {
    fakes::FakeAnswer answer;
    const VaultData* doc;
    std::string expected;
  };
  // After the first row, each answer is unusable in another way: the status, a value that is no
  // address, a number, a missing key, an array, a repeated key and text that is not JSON. A
  // repeated key spoils the whole answer even though both values are valid addresses.
  const Case cases[] = {
      {{200, R"({"public_ip":" 2001:0db8:0000::0001 ","region":"x"})"}, &doc, "2001:db8::1"},
      {{503, R"({"public_ip":"192.0.2.1"})"}, &doc, "203.0.113.7"},
      {{200, R"({"public_ip":"本机"})"}, &doc, "203.0.113.7"},
      {{200, R"({"public_ip":17})"}, &doc, "203.0.113.7"},
      {{200, R"({"ip":"192.0.2.1"})"}, &doc, "203.0.113.7"},
      {{200, R"(["192.0.2.1"])"}, &doc, "203.0.113.7"},
      {{200, R"({"public_ip":"192.0.2.1","public_ip":"192.0.2.2"})"}, &doc, "203.0.113.7"},
      {{200, "not json"}, &no_history, "不可用"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer.body);
    fakes.key_service().client_context.script(c.answer);
    EXPECT_EQ(login_notice_public_ip(*c.doc, network_of(fakes)), c.expected);
  }
  // One request for each case: a usable history entry does not save the call to the service.
  EXPECT_EQ(fakes.key_service().client_context.requests().size(), std::size(cases));
  EXPECT_EQ(login_notice_public_ip(doc, closed_network()), "203.0.113.7");
}

TEST(LoginNotice, ComposesTheWholeText) {
  FakeServices fakes(FakeServices::Scheme::https);
  fakes.key_service().client_context.script({200, R"({"public_ip":"2001:0db8:0000::0001"})"});
  VaultData doc;
  doc.login_history = {login(true, "家庭\t保险箱", "本机")};
  doc.remote_unlock.enabled = true;
  const FixedClock clock(sys_days(2026y / March / 1) + 1h + 5min + 7s);
  // `env` keeps a pointer to the clock, so the clock has to outlive it. 01:05:07 UTC with the
  // offset of eight hours gives the 09:05:07 in the text.
  LoginNoticeEnv env{network_of(fakes), &clock, [](sys_seconds) { return seconds(8h); },
                     [] { return std::string("  desk\x01top "); }};
  EXPECT_EQ(compose_login_notice(doc, "/v/vault.enc", env),
            "Tessaryn 登录提醒\n保险箱：家庭保险箱\n平台：Linux\n设备：desktop\n公网 IP：2001:db8::1\n"
            "解锁方式：高级安全模式\n时间：2026-03-01 09:05:07 +08:00");

  // No key service, a local vault and a blank device name: every fallback.
  env.network = closed_network();
  env.device_name = [] { return std::string(" "); };
  // The clock and the offset are kept from the first half, so the time line is the same; the other
  // values fall back.
  EXPECT_EQ(compose_login_notice(VaultData{}, "", env),
            "Tessaryn 登录提醒\n保险箱：当前保险箱\n平台：Linux\n设备：当前 Linux 设备\n公网 IP：不可用\n"
            "解锁方式：本地主密码\n时间：2026-03-01 09:05:07 +08:00");
}

TEST(NotificationNetwork, ReadsTheServiceSettingsAndTheCaOverride) {
  const std::map<std::string, std::string> vars{{"TESSARYN_TELEGRAM_URL", "http://127.0.0.1:1/t/"},
                                                {"TESSARYN_CA_FILE", "/tmp/ca.pem"}};
  const NotificationNetwork network = NotificationNetwork::from_environment([&](const char* name) {
    const auto it = vars.find(name);
    return it == vars.end() ? std::nullopt : std::optional<std::string>(it->second);
  });
  // The trailing slash is dropped, because request paths are appended with a slash of their own.
  EXPECT_EQ(network.telegram_api_base, "http://127.0.0.1:1/t");
  // The key service has no public address: empty ("not configured") in a build that sets none.
  EXPECT_EQ(network.key_service_base, "");
  EXPECT_EQ(network.ca_file, "/tmp/ca.pem");
  const NotificationNetwork plain =
      NotificationNetwork::from_environment([](const char*) -> std::optional<std::string> { return std::nullopt; });
  EXPECT_EQ(plain.telegram_api_base, "https://api.telegram.org");
}

}  // namespace
}  // namespace tessaryn::vault
