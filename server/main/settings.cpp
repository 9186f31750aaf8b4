/*
 * Turns command-line flags, environment variables and an optional config file into one checked
 * ServerSettings. resolve_settings drives it: it finds and parses the config file first, then
 * looks up each setting through one lambda that tries the three sources in order and remembers
 * where the value came from, so an error can name that place. The data folder has to be settled
 * before the database, key, token and updates paths, since their defaults are built from it.
 * Parsing stops at the first error and returns its text, and error texts about secrets name the
 * source but not the value. The table in setting_specs is shared by the config parser and the help
 * text, so a name missing there is refused in a config file.
 */
#include "server/main/settings.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>

#include <fmt/format.h>

#include "release/signature.hpp"
#include "server/admin/data_folder.hpp"
#include "server/http/client_address.hpp"
#include "server/keys/recovery.hpp"

namespace tessaryn::server::cli {
namespace {

// Whitespace includes "\r", so a config file with CRLF line ends gives the same values. The cast
// matters because isspace is undefined for a negative char, which a UTF-8 byte may be.
std::string_view trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

// Names are compared exactly, case included. "config" is not in the table, so a config file cannot
// point to another one.
bool known(std::string_view name) {
  for (const SettingSpec& s : setting_specs())
    if (s.name == name) return true;
  return false;
}

// `what` opens the error text, so callers pass the noun the user should read.
Result<int> parse_int(std::string_view text, int low, int high, std::string_view what) {
  int n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // The end check refuses trailing text: "80x" parses as 80 but stops before the "x". Overflow
  // shows up in ec, while "-1" parses and then fails the range check when low is 0.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || n < low || n > high)
    return fail(fmt::format("{}应为 {} 到 {} 之间的整数", what, low, high));
  return n;
}

// The config file's text, read through one descriptor; `others_read` says whether users other
// than its owner and group may read it.
Result<std::string> read_config_file(const std::string& path, bool& others_read) {
  // O_NONBLOCK keeps the open from hanging when the path is a FIFO without a writer; the S_ISREG
  // check below then refuses it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail(fmt::format("无法打开配置文件 {}", path));
  struct stat st {};
  std::string text;
  // The checks use the open descriptor, not the path, so the type, size and mode belong to the
  // very file that is read. The limit is 1 MiB (1 << 20 bytes).
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= 1 << 20;
  if (ok) {
    text.resize(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    // A read may return less than asked, so the loop continues from `got`. If the file shrank
    // after fstat, read returns 0 and the resize below drops the unfilled tail.
    while (got < text.size()) {
      const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    text.resize(got);
  }
  ::close(fd);
  if (!ok) return fail(fmt::format("配置文件 {} 不是可读的普通文件", path));
  // Set only on success; the caller uses it to refuse secrets from a file with mode 0644, while
  // 0640 passes.
  others_read = (st.st_mode & S_IROTH) != 0;
  return text;
}

// An http:// URL whose host is this machine: 127.0.0.0/8, [::1] or localhost.
bool loopback_http(std::string_view url) {
  if (!url.starts_with("http://")) return false;
  std::string_view rest = url.substr(7);
  // The authority ends at the first "/", "?" or "#", or at the end of the text, where substr takes
  // everything that is left.
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) return false;
  // The bracket must end the authority or be followed by a port, so "[::1]x" is refused. This
  // comes before the cut at the first colon, which would split the IPv6 address.
  if (authority.starts_with("[::1]")) return authority.size() == 5 || authority[5] == ':';
  const std::string_view host = authority.substr(0, authority.find(':'));
  if (host == "localhost") return true;
  if (!host.starts_with("127.")) return false;
  int dots = 0;
  // Digits and exactly three dots are required, so a DNS name such as "127.0.0.1.example.org"
  // fails at its first letter and the short form "127.1" fails the count.
  for (const char c : host) {
    if (c == '.') ++dots;
    else if (c < '0' || c > '9') return false;
  }
  return dots == 3;
}

}  // namespace

// The fallback column is text for the help. The defaults in effect come from ServerSettings and
// resolve_settings, so a changed default has to be changed in both places. An entry with has_flag
// false is a secret.
const std::vector<SettingSpec>& setting_specs() {
  static const std::vector<SettingSpec> specs = {
      {"listen", true, "监听的地址和端口（HOST:PORT；端口 0 表示任一空闲端口）", "127.0.0.1:8443"},
      {"data", true, "数据文件夹", "/var/lib/tessaryn-server"},
      {"database_url", true,
       "数据库地址：sqlite:///文件路径，或 PostgreSQL 的 postgresql://用户@主机1,主机2/库名?target_session_attrs=read-write",
       "sqlite://{data}/server.db"},
      {"tls_cert", true, "TLS 证书链文件（PEM）；与 tls_key 一起给出时使用 HTTPS", "无（HTTP）"},
      {"tls_key", true, "TLS 私钥文件（PEM）", "无"},
      {"trusted_proxies", true, "可信反向代理的地址或网段（逗号分隔），只有它们的 X-Forwarded-For 会被采信", "无"},
      {"sync_token", false, "部署的同步令牌（64 个小写十六进制字符）", "{data}/sync-token，首次启动时生成"},
      {"server_key_file", true, "服务器密钥文件（32 字节，0600）", "{data}/server.key，首次启动时生成"},
      {"log_level", true, "日志级别：error、warn 或 info（info 时每个请求记一行）", "info"},
      {"threads", true, "处理请求的线程数", "16"},
      {"breach_api_key", false, "公共泄露查询 API 的部署密钥，账号泄露查询代理用它转发查询；未给出时代理关闭", "无（代理关闭）"},
      {"breach_url", true, "公共泄露查询 API 的地址（不含版本路径，http:// 或 https://）", services::kPublicBreachUrl},
      {"telegram_bot_token", false, "部署的 Telegram 机器人令牌，用来发送设备恢复验证码（未设置时使用保险库绑定恢复聊天时给出的机器人）", "无"},
      {"telegram_url", true, "Telegram Bot API 的地址", "https://api.telegram.org"},
      {"clock_offset_file", true, "仅供测试：一个文件，其中的毫秒数加到系统时间上（每个请求重新读取），测试借此拨动服务器的时钟", "无（使用系统时间）"},
      {"updates_dir", true, "发布文件夹：更新服务提供的发布文件和浏览器扩展包（用 admin publish 放入）", "{data}/updates"},
      {"updates_url", true, "程序访问更新服务的地址（程序的 TESSARYN_UPDATE_URL），版本信息中的下载地址以它开头",
       "本服务器的监听地址加 /updates"},
      {"update_public_key", true, "发布文件签名的公钥（64 个十六进制字符，tessaryn-sign-update keygen 生成）",
       "本构建内置的公钥"},
  };
  return specs;
}

std::string flag_of_setting(std::string_view name) {
  // The exception to the rule below, under which "tls_cert" becomes "tls-cert". Error texts name
  // flags through this function too, so they match what the user typed.
  if (name == "updates_dir") return "updates";
  std::string flag(name);
  for (char& c : flag)
    if (c == '_') c = '-';
  return flag;
}

// "tls_cert" gives "TESSARYN_SERVER_TLS_CERT"; toupper leaves the underscores as they are.
std::string environment_variable(std::string_view name) {
  std::string out = "TESSARYN_SERVER_";
  for (char c : name) out.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  return out;
}

// Maps each name to its value and the line it stood on; the line number is kept for the errors
// about duplicates here and about bad values in resolve_settings.
Result<std::map<std::string, std::pair<std::string, int>>> parse_config_text(std::string_view text, std::string_view file) {
  std::map<std::string, std::pair<std::string, int>> out;
  int number = 0;
  while (!text.empty()) {
    // Without a final newline `end` is npos: substr then takes the whole rest as the last line and
    // the loop ends.
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    // Counted before blank lines and comments are skipped, so the number matches what an editor
    // shows.
    ++number;
    line = trim(line);
    if (line.empty() || line.front() == '#') continue;
    // The first "=" separates, so a value may contain more of them, as a database URL ending in
    // "?target_session_attrs=read-write" does. A "#" after the value is part of the value.
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos)
      return fail(fmt::format("配置文件 {} 第 {} 行：应为“名称 = 值”", file, number));
    const std::string name(trim(line.substr(0, eq)));
    const std::string value(trim(line.substr(eq + 1)));
    if (!known(name)) return fail(fmt::format("配置文件 {} 第 {} 行：未知的设置“{}”", file, number, name));
    // An empty value is stored as well, so a name given twice is an error even when the first one
    // was empty.
    if (out.contains(name))
      return fail(fmt::format("配置文件 {} 第 {} 行：设置“{}”已在第 {} 行给出", file, number, name, out[name].second));
    out.emplace(name, std::make_pair(value, number));
  }
  return out;
}

Status parse_listen(std::string_view text, std::string& host, int& port) {
  const auto bad = [&] { return fail(fmt::format("监听地址“{}”应为 HOST:PORT", text)); };
  std::string_view h, p;
  if (!text.empty() && text.front() == '[') {
    // For "[::1]:80" the bracket closes at index 4: the host is the 3 characters from index 1 and
    // the port starts at index 6. The size check comes before text[close + 1] is read.
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return bad();
    h = text.substr(1, close - 1);
    p = text.substr(close + 2);
  } else {
    // The last colon splits host and port, so "::1:80" would give the host "::1"; the colon left
    // in it shows that the brackets are missing.
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return bad();
    h = text.substr(0, colon);
    p = text.substr(colon + 1);
    if (h.find(':') != std::string_view::npos) return bad();  // IPv6 needs brackets
  }
  if (h.empty()) return bad();
  auto number = parse_int(p, 0, 65535, "端口");
  if (!number) return fail(fmt::format("监听地址“{}”：{}", text, number.error()));
  // The outputs are written only after every check has passed, so a failed call leaves the
  // caller's values as they were.
  host = std::string(h);
  port = *number;
  return {};
}

Result<ServerSettings> resolve_settings(const std::map<std::string, std::string>& flags, const EnvLookup& env) {
  // The config file first: it is the lowest source of every other setting.
  std::string config_path;
  if (auto f = flags.find("config"); f != flags.end() && !f->second.empty()) config_path = f->second;
  else if (auto e = env("TESSARYN_SERVER_CONFIG"); e && !e->empty()) config_path = *e;
  std::map<std::string, std::pair<std::string, int>> config;
  bool others_read = false;
  if (!config_path.empty()) {
    auto text = read_config_file(config_path, others_read);
    if (!text) return fail(text.error());
    auto parsed = parse_config_text(*text, config_path);
    // The values have been copied into the map by now, so the raw text is wiped before the result
    // is looked at, whether parsing worked or not.
    secure_wipe(text->data(), text->size());
    if (!parsed) return fail(parsed.error());
    config = std::move(*parsed);
  }
  // The value of a setting and where it came from, for the error texts.
  struct Given {
    std::string value;
    std::string source;
  };
  // An empty value falls through to the next source, so a returned Given is never empty; the
  // front() calls below rely on that. Each call returns fresh copies, which is why secrets are
  // wiped from `v` after use.
  auto given = [&](std::string_view name) -> std::optional<Given> {
    if (auto f = flags.find(std::string(name)); f != flags.end() && !f->second.empty())
      return Given{f->second, fmt::format("--{}", flag_of_setting(name))};
    const std::string variable = environment_variable(name);
    if (auto e = env(variable.c_str()); e && !e->empty()) return Given{*e, variable};
    if (auto c = config.find(std::string(name)); c != config.end() && !c->second.first.empty())
      return Given{c->second.first, fmt::format("配置文件 {} 第 {} 行", config_path, c->second.second)};
    return std::nullopt;
  };

  ServerSettings s;
  if (auto v = given("listen"))
    if (auto st = parse_listen(v->value, s.host, s.port); !st) return fail(fmt::format("{}：{}", v->source, st.error()));
  if (auto v = given("data")) s.data = v->value;
  // Trailing slashes go after this check, so "/srv/t/" gives "/srv/t/server.db" without a double
  // slash; "/" itself is kept.
  if (s.data.front() != '/') return fail(fmt::format("数据文件夹“{}”应为绝对路径", s.data));
  while (s.data.size() > 1 && s.data.back() == '/') s.data.pop_back();
  s.database_url = given("database_url") ? given("database_url")->value : "sqlite://" + s.data + "/server.db";
  if (auto v = given("tls_cert")) s.tls_cert = v->value;
  if (auto v = given("tls_key")) s.tls_key = v->value;
  // Comparing the two empty() results is true when exactly one of the files is given.
  if (s.tls_cert.empty() != s.tls_key.empty()) return fail("tls_cert 和 tls_key 须同时给出");
  if (auto v = given("trusted_proxies")) {
    // Parsed here only so that a bad list stops the start with its source named; the setting keeps
    // the text.
    if (auto parsed = http::TrustedProxies::parse(v->value); !parsed) return fail(fmt::format("{}：{}", v->source, parsed.error()));
    s.trusted_proxies = v->value;
  }
  if (auto v = given("sync_token")) {
    if (!admin::valid_sync_token(v->value))
      return fail(fmt::format("{}：同步令牌应为 64 个小写十六进制字符", v->source));
    // The file's mode matters only when the token in effect came from it, not when the environment
    // overrides it.
    if (v->source != environment_variable("sync_token") && others_read)
      return fail(fmt::format("配置文件 {} 含有同步令牌，却可被其他用户读取：请把它的权限改为 0640 或 0600", config_path));
    s.sync_token = SecretString(v->value);
    secure_wipe(v->value.data(), v->value.size());
  }
  s.server_key_file = given("server_key_file") ? given("server_key_file")->value : s.data + "/server.key";
  if (auto v = given("log_level")) {
    if (v->value == "error") s.log_level = LogLevel::error;
    else if (v->value == "warn") s.log_level = LogLevel::warn;
    else if (v->value == "info") s.log_level = LogLevel::info;
    else return fail(fmt::format("{}：日志级别应为 error、warn 或 info", v->source));
  }
  if (auto v = given("threads")) {
    auto n = parse_int(v->value, 1, 1024, "线程数");
    if (!n) return fail(fmt::format("{}：{}", v->source, n.error()));
    s.threads = *n;
  }
  if (auto v = given("breach_api_key")) {
    // The key goes out as a header value: printable ASCII only. The error never shows it.
    const std::string_view key = trim(v->value);
    // Where char is signed, bytes from 0x80 up are negative and fail the first comparison; where
    // it is unsigned they fail the second.
    const bool printable = std::all_of(key.begin(), key.end(), [](char c) { return c > 0x20 && c < 0x7F; });
    if (key.empty() || !printable)
      return fail(fmt::format("{}：泄露查询 API 密钥只能由可见的 ASCII 字符组成", v->source));
    if (v->source != environment_variable("breach_api_key") && others_read)
      return fail(fmt::format("配置文件 {} 含有泄露查询 API 密钥，却可被其他用户读取：请把它的权限改为 0640 或 0600",
                              config_path));
    s.breach_api_key = SecretString(key);
    secure_wipe(v->value.data(), v->value.size());
  }
  if (auto v = given("breach_url")) {
    std::string url = v->value;
    while (!url.empty() && url.back() == '/') url.pop_back();
    const std::size_t scheme = url.starts_with("https://") ? 8 : url.starts_with("http://") ? 7 : 0;
    const bool clean = std::all_of(url.begin(), url.end(), [](char c) {
      return c > 0x20 && c < 0x7F && c != '?' && c != '#' && c != '@' && c != '\\';
    });
    if (scheme == 0 || url.size() <= scheme || url[scheme] == '/' || !clean)
      return fail(fmt::format("{}：泄露查询 API 的地址应为 http:// 或 https:// 开头、不带查询部分的网址", v->source));
    s.breach_url = std::move(url);
  }
  s.sync_token_file = s.data + "/" + std::string(admin::kSyncTokenFile);
  if (auto v = given("telegram_bot_token")) {
    if (v->source != environment_variable("telegram_bot_token") && others_read)
      return fail(fmt::format("配置文件 {} 含有 Telegram 机器人令牌，却可被其他用户读取：请把它的权限改为 0640 或 0600", config_path));
    // Here the refused value is wiped too, before the error is returned.
    if (!valid_bot_token(v->value)) {
      secure_wipe(v->value.data(), v->value.size());
      return fail(fmt::format("{}：Telegram 机器人令牌只能含字母、数字和 : _ -", v->source));
    }
    s.telegram_bot_token = SecretString(v->value);
    secure_wipe(v->value.data(), v->value.size());
  }
  if (auto v = given("telegram_url")) {
    // The bot token goes in the path: in the clear only to this machine itself.
    if (!v->value.starts_with("https://") && !loopback_http(v->value))
      return fail(fmt::format("{}：Telegram Bot API 的地址应以 https:// 开头（http:// 只用于本机地址）", v->source));
    s.telegram_url = v->value;
    while (s.telegram_url.ends_with('/')) s.telegram_url.pop_back();
  }
  if (auto v = given("clock_offset_file")) s.clock_offset_file = v->value;
  s.updates_dir = given("updates_dir") ? given("updates_dir")->value : s.data + "/updates";
  // The default is absolute because the data folder is, so this can fail only for a value that was
  // given.
  if (s.updates_dir.front() != '/') return fail(fmt::format("发布文件夹“{}”应为绝对路径", s.updates_dir));
  if (auto v = given("updates_url")) {
    if (!v->value.starts_with("https://") && !v->value.starts_with("http://"))
      return fail(fmt::format("{}：更新服务地址应以 https:// 或 http:// 开头", v->source));
    s.updates_url = v->value;
  }
  if (auto v = given("update_public_key")) {
    // Checks the form only; the text is kept and parsed again when the services open, where an
    // empty one selects the built-in key.
    if (!update::parse_update_key(v->value)) return fail(fmt::format("{}：更新公钥应为 64 个十六进制字符", v->source));
    s.update_public_key = v->value;
  }
  // All the file's values are wiped, not just the secret settings, since a database URL may carry
  // a password as well.
  for (auto& [name, value] : config) secure_wipe(value.first.data(), value.first.size());
  return s;
}

}  // namespace tessaryn::server::cli
