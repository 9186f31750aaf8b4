/*
 * Tests how settings are resolved from flags, environment and config file, and how the command
 * line is parsed. Most cases call resolve_settings with a map of flags and a lookup built from a
 * map of variables, so each case states its own sources. Config files are written to a temporary
 * folder, with their mode set where a secret's exposure is tested. Refusals are checked by a piece
 * of the error text, and for secrets also by the absence of the value from it. Some tests pass
 * through parse_command_line first, to show which settings have a flag and under which key they
 * arrive.
 */
#include "server/main/settings.hpp"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "fakes/test_tls.hpp"
#include "server/main/cli.hpp"
#include "support/files.hpp"
#include "support/process_environment.hpp"

namespace tessaryn::server::cli {
namespace {

namespace fs = std::filesystem;

// The folder lives as long as the test's local variable and is removed with its contents, also
// when a failed ASSERT returns early.
struct TempFolder {
  TempFolder() : path(fakes::make_temp_folder("tessaryn-settings-test")) {}
  ~TempFolder() { fs::remove_all(path); }
  std::string path;
};

// Each call in one test writes the same path, so a new text replaces the last one. The chmod after
// the write sets the exact mode whatever the umask was; the default 0600 keeps the check for other
// readers out of tests that are not about it.
std::string config_file(const TempFolder& t, std::string_view text, mode_t mode = 0600) {
  const std::string path = t.path + "/config";
  testing::write_file_text(path, text);
  ::chmod(path.c_str(), mode);
  return path;
}

// 64 lower-case hexadecimal characters, the form the token check accepts.
const std::string kToken(64, 'c');

// No source gives anything at first, so the values come from ServerSettings' initializers and from
// the paths built on the data folder.
TEST(ServerSettings, DefaultsFollowTheDataFolder) {
  auto s = resolve_settings({}, testing::settings_lookup({}));
  ASSERT_TRUE(s.has_value()) << s.error();
  EXPECT_EQ(s->host, "127.0.0.1");
  EXPECT_EQ(s->port, 8443);
  EXPECT_EQ(s->data, "/var/lib/tessaryn-server");
  EXPECT_EQ(s->database_url, "sqlite:///var/lib/tessaryn-server/server.db");
  EXPECT_EQ(s->server_key_file, "/var/lib/tessaryn-server/server.key");
  EXPECT_EQ(s->sync_token_file, "/var/lib/tessaryn-server/sync-token");
  EXPECT_FALSE(s->sync_token.has_value());
  EXPECT_EQ(s->log_level, LogLevel::info);
  EXPECT_EQ(s->threads, 16);
  EXPECT_TRUE(s->tls_cert.empty());

  // The trailing slash is dropped before the other paths are built, otherwise they would contain
  // "//". Moving the folder moves the database and the key with it.
  auto moved = resolve_settings({{"data", "/srv/t/"}}, testing::settings_lookup({}));
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ(moved->data, "/srv/t");
  EXPECT_EQ(moved->database_url, "sqlite:///srv/t/server.db");
  EXPECT_EQ(moved->server_key_file, "/srv/t/server.key");
}

TEST(ServerSettings, FlagsOverEnvironmentOverConfigFileOverDefaults) {
  TempFolder t;
  // The text also covers the file's syntax: a comment, a blank line, spaces around a line and a
  // "=" without spaces.
  const std::string config = config_file(t,
                                         "# the test's config\n"
                                         "listen = 10.0.0.5:9000\n"
                                         "  data=/srv/from-config  \n"
                                         "\n"
                                         "threads = 3\n"
                                         "log_level = warn\n"
                                         "trusted_proxies = 10.0.0.1\n");
  // Each row gives the sources and the four values expected from them. Listen, data and threads
  // are set in different combinations, so a row can take each one from a different source.
  struct Case {
    std::map<std::string, std::string> flags;
    std::map<std::string, std::string> env;
    std::string listen_host;
    int port;
    std::string data;
    int threads;
  } cases[] = {
      // The config file alone.
      {{{"config", config}}, {}, "10.0.0.5", 9000, "/srv/from-config", 3},
      // The environment over it.
      {{{"config", config}},
       {{"TESSARYN_SERVER_LISTEN", "127.0.0.2:7000"}, {"TESSARYN_SERVER_THREADS", "5"}},
       "127.0.0.2", 7000, "/srv/from-config", 5},
      // A flag over both.
      {{{"config", config}, {"listen", "[::1]:0"}, {"threads", "7"}},
       {{"TESSARYN_SERVER_LISTEN", "127.0.0.2:7000"}, {"TESSARYN_SERVER_THREADS", "5"}, {"TESSARYN_SERVER_DATA", "/srv/env"}},
       "::1", 0, "/srv/env", 7},
      // An empty value counts as not given.
      {{{"config", config}, {"listen", ""}}, {{"TESSARYN_SERVER_LISTEN", ""}}, "10.0.0.5", 9000, "/srv/from-config", 3},
      // The config file named by the environment.
      {{}, {{"TESSARYN_SERVER_CONFIG", config}}, "10.0.0.5", 9000, "/srv/from-config", 3},
      // No config file: the defaults.
      {{}, {{"TESSARYN_SERVER_DATA", "/srv/env"}}, "127.0.0.1", 8443, "/srv/env", 16},
  };
  // The third row is the most mixed: listen and threads come from the flags, while data has no
  // flag there and falls back to the environment, past the config file's value.
  for (const Case& c : cases) {
    auto s = resolve_settings(c.flags, testing::settings_lookup(c.env));
    ASSERT_TRUE(s.has_value()) << s.error();
    EXPECT_EQ(s->host, c.listen_host);
    EXPECT_EQ(s->port, c.port);
    EXPECT_EQ(s->data, c.data);
    EXPECT_EQ(s->threads, c.threads);
  }
  // The three sources give three different levels (warn in the file, info in the environment,
  // error as the flag), so the result shows which one won. The proxies stand only in the file and
  // still come through.
  auto s = resolve_settings({{"config", config}, {"log_level", "error"}}, testing::settings_lookup({{"TESSARYN_SERVER_LOG_LEVEL", "info"}}));
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->log_level, LogLevel::error);
  EXPECT_EQ(s->trusted_proxies, "10.0.0.1");
}

TEST(ServerSettings, TheSyncTokenComesFromTheEnvironmentOrAPrivateConfigFile) {
  TempFolder t;
  // No config file is named, so no file mode is involved and the environment's token is accepted
  // as it is.
  auto from_env = resolve_settings({}, testing::settings_lookup({{"TESSARYN_SERVER_SYNC_TOKEN", kToken}}));
  ASSERT_TRUE(from_env.has_value());
  ASSERT_TRUE(from_env->sync_token.has_value());
  EXPECT_EQ(from_env->sync_token->view(), kToken);

  // A second valid token, different from kToken, so the checks can tell the file's value from the
  // environment's.
  const std::string other(64, 'd');
  // Mode 0640 lets the group read the file, which is allowed: the check looks at the read bit for
  // others alone.
  const std::string config = config_file(t, "sync_token = " + other + "\n", 0640);
  auto from_config = resolve_settings({{"config", config}}, testing::settings_lookup({}));
  ASSERT_TRUE(from_config.has_value()) << from_config.error();
  EXPECT_EQ(from_config->sync_token->view(), other);
  // With both sources present the environment wins, as it does for ordinary settings.
  auto env_first = resolve_settings({{"config", config}}, testing::settings_lookup({{"TESSARYN_SERVER_SYNC_TOKEN", kToken}}));
  EXPECT_EQ(env_first->sync_token->view(), kToken);

  // A config file every user can read must not hold it.
  ::chmod(config.c_str(), 0644);
  // The same file and content as before; the read bit for others in 0644 is the one change, so it
  // alone causes the refusal.
  auto open = resolve_settings({{"config", config}}, testing::settings_lookup({}));
  ASSERT_FALSE(open.has_value());
  EXPECT_NE(open.error().find("可被其他用户读取"), std::string::npos);
  // An error text may end up in a log or on a terminal, so it must not contain the token.
  EXPECT_EQ(open.error().find(other), std::string::npos);
  // The token's form is checked, and never repeated in the error.
  auto bad = resolve_settings({}, testing::settings_lookup({{"TESSARYN_SERVER_SYNC_TOKEN", "short-secret"}}));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().find("short-secret"), std::string::npos);
  // And it has no flag.
  EXPECT_FALSE(parse_command_line({"serve", "--sync-token", kToken}).has_value());
}

TEST(ServerSettings, TheBreachKeyComesFromTheEnvironmentOrAPrivateConfigFileAndTheUrlIsChecked) {
  TempFolder t;
  // Any visible ASCII passes as this key; unlike the sync token it has no fixed length.
  const std::string key = "0123456789abcdef0123456789abcdef";
  auto none = resolve_settings({}, testing::settings_lookup({}));
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->breach_api_key.has_value());  // the proxy is off
  EXPECT_EQ(none->breach_url, "https://haveibeenpwned.com/api");

  // The spaces around the key are taken off while resolving, since a lookup's value does not pass
  // through the config parser's trimming. The address ends in two slashes to show that more than
  // one is removed.
  auto from_env = resolve_settings({}, testing::settings_lookup({{"TESSARYN_SERVER_BREACH_API_KEY", " " + key + " "},
                                                                 {"TESSARYN_SERVER_BREACH_URL", "http://127.0.0.1:9/api//"}}));
  ASSERT_TRUE(from_env.has_value()) << from_env.error();
  ASSERT_TRUE(from_env->breach_api_key.has_value());
  EXPECT_EQ(from_env->breach_api_key->view(), key);
  EXPECT_EQ(from_env->breach_url, "http://127.0.0.1:9/api");

  // Both settings in one file that the group may read: the key is accepted and the address
  // replaces the default.
  const std::string config = config_file(t, "breach_api_key = " + key + "\nbreach_url = https://breach.example/api\n", 0640);
  auto from_config = resolve_settings({{"config", config}}, testing::settings_lookup({}));
  ASSERT_TRUE(from_config.has_value()) << from_config.error();
  EXPECT_EQ(from_config->breach_api_key->view(), key);
  EXPECT_EQ(from_config->breach_url, "https://breach.example/api");
  ::chmod(config.c_str(), 0644);
  // The key follows the sync token's rule: refused from a file others can read, with the reason in
  // the error but not the key.
  auto open = resolve_settings({{"config", config}}, testing::settings_lookup({}));
  ASSERT_FALSE(open.has_value());
  EXPECT_NE(open.error().find("可被其他用户读取"), std::string::npos);
  EXPECT_EQ(open.error().find(key), std::string::npos);

  // A key that cannot be a header value is refused without being repeated; it has no flag.
  auto bad = resolve_settings({}, testing::settings_lookup({{"TESSARYN_SERVER_BREACH_API_KEY", "secret\x01part"}}));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().find("secret"), std::string::npos);
  EXPECT_FALSE(parse_command_line({"serve", "--breach-api-key", key}).has_value());
  for (const char* url : {"ftp://breach.example", "breach.example/api", "https://", "https:///api",
                          "https://breach.example/api?key=1", "https://user@breach.example", "https://b.example/a b"}) {
    auto refused = resolve_settings({{"breach_url", url}}, testing::settings_lookup({}));
    EXPECT_FALSE(refused.has_value()) << url;
  }
}

TEST(ServerSettings, TheBotTokenIsASecretOfTheEnvironmentOrAPrivateConfigFile) {
  TempFolder t;
  // Uses letters, digits, ":", "_" and "-", the characters a bot token may contain.
  const std::string bot = "123456:deployment-Bot_token";
  auto unset = resolve_settings({}, testing::settings_lookup({}));
  ASSERT_TRUE(unset.has_value());
  // This secret is not an optional: an empty one means that none was given.
  EXPECT_TRUE(unset->telegram_bot_token.empty());
  EXPECT_EQ(unset->telegram_url, "https://api.telegram.org");
  EXPECT_EQ(unset->clock_offset_file, "");

  // Plain HTTP is accepted here because the host is this machine, and the final slash is removed.
  // The offset file need not exist, since resolving only stores its path.
  auto from_env = resolve_settings({}, testing::settings_lookup({{"TESSARYN_SERVER_TELEGRAM_BOT_TOKEN", bot},
                                                                 {"TESSARYN_SERVER_TELEGRAM_URL", "http://127.0.0.1:9/"},
                                                                 {"TESSARYN_SERVER_CLOCK_OFFSET_FILE", "/t/offset"}}));
  ASSERT_TRUE(from_env.has_value()) << from_env.error();
  EXPECT_EQ(from_env->telegram_bot_token.view(), bot);
  EXPECT_EQ(from_env->telegram_url, "http://127.0.0.1:9");
  EXPECT_EQ(from_env->clock_offset_file, "/t/offset");

  // The token has no fixed length to check, but the rule about the file's mode is the same: 0640
  // passes and 0644, set below, does not.
  const std::string config = config_file(t, "telegram_bot_token = " + bot + "\n", 0640);
  auto from_config = resolve_settings({{"config", config}}, testing::settings_lookup({}));
  ASSERT_TRUE(from_config.has_value()) << from_config.error();
  EXPECT_EQ(from_config->telegram_bot_token.view(), bot);
  ::chmod(config.c_str(), 0644);
  auto open = resolve_settings({{"config", config}}, testing::settings_lookup({}));
  ASSERT_FALSE(open.has_value());
  EXPECT_NE(open.error().find("可被其他用户读取"), std::string::npos);
  EXPECT_EQ(open.error().find(bot), std::string::npos);

  // A token that would leave its path segment is refused, without being repeated.
  auto bad = resolve_settings({}, testing::settings_lookup({{"TESSARYN_SERVER_TELEGRAM_BOT_TOKEN", "12/../secret?x"}}));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().find("secret"), std::string::npos);
  // Plain HTTP, which would carry the token in the clear, only to this machine.
  for (const std::string url : {"ftp://x", "http://api.example.org", "http://127.0.0.1.example.org/", "http://a@127.0.0.1/",
                                "http://[::1]x/"})
    EXPECT_FALSE(resolve_settings({}, testing::settings_lookup({{"TESSARYN_SERVER_TELEGRAM_URL", url}})).has_value()) << url;
  // HTTPS passes for any host. Plain HTTP passes with a port after an IPv4 or a bracketed IPv6
  // address, and for "localhost" with nothing behind it.
  for (const std::string url : {"https://bot.example.org/api", "http://127.0.0.1:8081", "http://[::1]:9/", "http://localhost"})
    EXPECT_TRUE(resolve_settings({}, testing::settings_lookup({{"TESSARYN_SERVER_TELEGRAM_URL", url}})).has_value()) << url;
  // Refused while the command line is parsed, so the token does not reach the resolver as a flag;
  // the address below is no secret and has one.
  EXPECT_FALSE(parse_command_line({"serve", "--telegram-bot-token", bot}).has_value());
  EXPECT_TRUE(parse_command_line({"serve", "--telegram-url", "http://127.0.0.1:9"}).has_value());
}

// Covers both stages: errors of the file's syntax, found while its lines are read, and errors of a
// value, found later but still traced to its line.
TEST(ServerSettings, ConfigFileErrorsNameTheLine) {
  TempFolder t;
  // `error` is a piece of the expected text, so a row can leave out the file's path, which differs
  // from run to run.
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"listen = 127.0.0.1:1\nlisten_address = x\n", "第 2 行：未知的设置“listen_address”"},
      {"# fine\n\nthreads 4\n", "第 3 行：应为“名称 = 值”"},
      {"threads = 4\nthreads = 5\n", "第 2 行：设置“threads”已在第 1 行给出"},
      {"Listen = 127.0.0.1:1\n", "第 1 行：未知的设置“Listen”"},
      {"threads = many\n", "第 1 行：线程数应为 1 到 1024 之间的整数"},
      {"threads = 0\n", "线程数应为 1 到 1024 之间的整数"},
      {"listen = 127.0.0.1\n", "应为 HOST:PORT"},
      {"listen = 127.0.0.1:65536\n", "端口应为 0 到 65535 之间的整数"},
      {"listen = ::1:80\n", "应为 HOST:PORT"},
      {"log_level = debug\n", "日志级别应为 error、warn 或 info"},
      {"trusted_proxies = 10.0.0.0/40\n", "前缀长度无效"},
      {"tls_cert = /x.pem\n", "tls_cert 和 tls_key 须同时给出"},
      {"data = relative/path\n", "应为绝对路径"},
  };
  for (const Case& c : cases) {
    const std::string path = config_file(t, c.text);
    auto s = resolve_settings({{"config", path}}, testing::settings_lookup({}));
    ASSERT_FALSE(s.has_value()) << c.text;
    EXPECT_NE(s.error().find(c.error), std::string::npos) << s.error();
  }
  // A file that was named but is missing is an error; the defaults are not used in its place.
  auto missing = resolve_settings({{"config", t.path + "/none"}}, testing::settings_lookup({}));
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().find("无法打开配置文件"), std::string::npos);
}

TEST(ServerSettings, ListenAddresses) {
  // For a refused row the host and port are placeholders and are not compared.
  struct Case {
    const char* text;
    bool ok;
    const char* host;
    int port;
  } cases[] = {{"127.0.0.1:8443", true, "127.0.0.1", 8443}, {"0.0.0.0:0", true, "0.0.0.0", 0},
               {"[::]:443", true, "::", 443},           {"localhost:80", true, "localhost", 80},
               {":80", false, "", 0},                   {"127.0.0.1:", false, "", 0},
               {"[::1]80", false, "", 0},               {"127.0.0.1:-1", false, "", 0},
               {"127.0.0.1:80x", false, "", 0}};
  // The refusals cover an empty host, an empty port, a missing ":" after the bracket, a port below
  // 0 and text after the number. In "[::]:443" the brackets are removed from the host.
  for (const Case& c : cases) {
    std::string host;
    // -1 cannot be a parsed port, so an accepted row whose port was never written would fail, also
    // the one that expects 0.
    int port = -1;
    EXPECT_EQ(parse_listen(c.text, host, port).has_value(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(host, c.host);
      EXPECT_EQ(port, c.port);
    }
  }
}

TEST(ServerCommandLine, ParsesCommandsAndFlagsAnywhere) {
  auto a = parse_command_line({"--data", "/d", "admin", "prune-backups", "--keep", "2", "--listen=127.0.0.1:1"});
  ASSERT_TRUE(a.has_value()) << a.error();
  EXPECT_EQ(a->command, "admin");
  EXPECT_EQ(a->arguments, (std::vector<std::string>{"prune-backups", "--keep", "2"}));
  EXPECT_EQ(a->flags.at("data"), "/d");
  EXPECT_EQ(a->flags.at("listen"), "127.0.0.1:1");
  // An admin option written with "=" is passed on as one argument, while "--data=/d" between the
  // others is taken out.
  auto audit = parse_command_line({"admin", "audit", "--account", "acct", "--data=/d", "--limit=3"});
  ASSERT_TRUE(audit.has_value()) << audit.error();
  EXPECT_EQ(audit->arguments, (std::vector<std::string>{"audit", "--account", "acct", "--limit=3"}));
  // The keys are the settings' names with "_", as resolve_settings looks them up. "config" is
  // accepted as well, though it is not in the settings table.
  auto s = parse_command_line({"serve", "--tls-cert", "c.pem", "--tls-key=k.pem", "--config", "f"});
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->command, "serve");
  EXPECT_EQ(s->flags.at("tls_cert"), "c.pem");
  EXPECT_EQ(s->flags.at("tls_key"), "k.pem");
  EXPECT_EQ(s->flags.at("config"), "f");
  EXPECT_TRUE(parse_command_line({"--help"})->help);
  EXPECT_TRUE(parse_command_line({"serve", "--version"})->version);
  // The refusals are an extra argument, an unknown command, an admin option given to serve, a flag
  // without its value and a flag given twice.
  for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{
           {"serve", "extra"}, {"start"}, {"serve", "--keep", "1"}, {"serve", "--listen"}, {"--data", "a", "--data", "b", "serve"}})
    EXPECT_FALSE(parse_command_line(bad).has_value()) << bad[0];
}

TEST(ServerSettings, TheUpdateHostsShelfAddressAndKey) {
  // An empty address and an empty key are meaningful here: the services then use the listener's
  // own address and the built-in key.
  auto d = resolve_settings({{"data", "/srv/t"}}, testing::settings_lookup({}));
  ASSERT_TRUE(d.has_value()) << d.error();
  EXPECT_EQ(d->updates_dir, "/srv/t/updates");
  EXPECT_TRUE(d->updates_url.empty());
  EXPECT_TRUE(d->update_public_key.empty());

  // --updates is the shelf's flag; its variable is TESSARYN_SERVER_UPDATES_DIR.
  auto flagged = parse_command_line({"serve", "--updates", "/srv/shelf", "--updates-url", "https://u.example/updates"});
  ASSERT_TRUE(flagged.has_value()) << flagged.error();
  EXPECT_EQ(flagged->flags.at("updates_dir"), "/srv/shelf");
  const std::string key(64, 'a');
  // The folder is given twice and the flag wins; the key comes from the environment alone.
  auto s = resolve_settings(flagged->flags, testing::settings_lookup({{"TESSARYN_SERVER_UPDATES_DIR", "/srv/other"},
                                                                     {"TESSARYN_SERVER_UPDATE_PUBLIC_KEY", key}}));
  ASSERT_TRUE(s.has_value()) << s.error();
  EXPECT_EQ(s->updates_dir, "/srv/shelf");
  EXPECT_EQ(s->updates_url, "https://u.example/updates");
  EXPECT_EQ(s->update_public_key, key);
  auto from_env = resolve_settings({}, testing::settings_lookup({{"TESSARYN_SERVER_UPDATES_DIR", "/srv/other"}}));
  ASSERT_TRUE(from_env.has_value());
  EXPECT_EQ(from_env->updates_dir, "/srv/other");

  // `says` is a piece of the expected error, here the rule that the value breaks.
  const struct {
    const char* name;
    const char* value;
    const char* says;
  } bad[] = {
      {"updates_dir", "relative/shelf", "应为绝对路径"},
      {"updates_url", "ftp://u.example", "https://"},
      {"update_public_key", "abc", "64 个十六进制字符"},
      {"update_public_key", "zz00000000000000000000000000000000000000000000000000000000000000", "64 个十六进制字符"},
  };
  // One key is too short and the other contains "z", so both the length and the characters are
  // checked. The values are passed as flags directly, without the command-line parser.
  for (const auto& row : bad) {
    auto refused = resolve_settings({{row.name, row.value}}, testing::settings_lookup({}));
    ASSERT_FALSE(refused.has_value()) << row.name << "=" << row.value;
    EXPECT_NE(refused.error().find(row.says), std::string::npos) << refused.error();
  }
}

// Walks the settings table, so a setting added there without its variable and config name in the
// help fails this test.
TEST(ServerCommandLine, HelpNamesEverySettingAndThePrecedence) {
  const std::string help = usage_text();
  EXPECT_NE(help.find("命令行选项 > 环境变量 > 配置文件 > 默认值"), std::string::npos);
  for (const SettingSpec& s : setting_specs()) {
    EXPECT_NE(help.find(environment_variable(s.name)), std::string::npos) << s.name;
    EXPECT_NE(help.find("配置文件：" + std::string(s.name)), std::string::npos) << s.name;
  }
  EXPECT_NE(help.find("--listen"), std::string::npos);
  // The shelf's flag is the shortened one, so it is checked by hand together with its value
  // placeholder.
  EXPECT_NE(help.find("--updates 值"), std::string::npos);
  EXPECT_NE(help.find("admin publish FILE"), std::string::npos);
  EXPECT_NE(help.find("admin restore FILE"), std::string::npos);
}

}  // namespace
}  // namespace tessaryn::server::cli
