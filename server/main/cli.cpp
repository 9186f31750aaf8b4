/*
 * Turns the command line into a running server or one admin command, and every outcome into an
 * exit status. run parses the words first, answers help and version without touching the settings,
 * then resolves the settings and hands them to serve or admin_command. serve is one ordered
 * start-up in which a failed step ends the program before any later step runs, and then a wait for
 * a signal. Steps report failure as a Result, and its text is printed to err with the program's
 * name in front.
 */
#include "server/main/cli.hpp"

#include <unistd.h>

#include <utility>

#include <fmt/format.h>

#include "common/process.hpp"
#include "common/random.hpp"
#include "release/signature.hpp"
#include "server/admin/admin.hpp"
#include "server/admin/data_folder.hpp"
#include "server/http/listener.hpp"
#include "server/main/services.hpp"
#include "server/main/settings.hpp"

namespace tessaryn::server::cli {
namespace {

std::string flag_of(std::string_view name) { return flag_of_setting(name); }

// The sync token: the settings', else the data folder's file, made (and shown once) at the first
// start. Shown only on a terminal: a service manager keeps what a service prints in its log.
Result<SecretString> deployment_token(const ServerSettings& s, std::ostream& out) {
  // The settings are const and keep their token, so the caller gets a copy it can move into the
  // services.
  if (s.sync_token) return s.sync_token->clone();
  // Once the file exists it is the only source: if reading it fails, the error is returned and no
  // new token replaces the one in use.
  if (::access(s.sync_token_file.c_str(), F_OK) == 0) return admin::read_sync_token_file(s.sync_token_file);
  auto token = admin::new_sync_token(system_random());
  if (!token) return fail(token.error());
  // Saved before it is shown, so a token that could not be kept is never handed to the operator.
  if (auto written = admin::write_sync_token_file(s.sync_token_file, *token, false); !written) return fail(written.error());
  // This asks about the process's standard output, not about out; the two agree because main
  // passes std::cout.
  if (::isatty(STDOUT_FILENO) == 1)
    out << "已生成同步令牌（只显示这一次）：\n" << token->view() << "\n";
  out << "tessaryn-server: 同步令牌已生成并保存在 " << s.sync_token_file << "；以后可用 sudo cat "
      << s.sync_token_file << " 查看\n";
  out.flush();
  return token;
}

int serve(const ServerSettings& s, std::ostream& out, std::ostream& err) {
  // Before any thread starts, so that only the waiting thread takes the signals.
  block_quit_signals();
  auto failed = [&](const std::string& text) {
    err << "tessaryn-server: " << text << "\n";
    return 1;
  };
  if (auto prepared = admin::prepare_data_folder(s.data); !prepared) return failed(prepared.error());
  // Taken before the key and token files are read or made, so two servers starting on one new
  // folder cannot both create them. The local holds the lock until serve returns.
  auto lock = admin::DataFolderLock::acquire(s.data);
  if (!lock) return failed(lock.error());
  auto key = admin::load_or_create_server_key(s.server_key_file, system_random());
  if (!key) return failed(key.error());
  auto token = deployment_token(s, out);
  if (!token) return failed(token.error());
  if (!s.clock_offset_file.empty())
    err << "tessaryn-server: 警告：时钟偏移文件 " << s.clock_offset_file << " 已启用，服务器的时间不是系统时间（仅供测试）\n";
  // Only a warning: without a configured or built-in key the server still starts.
  if (s.log_level >= LogLevel::warn && s.update_public_key.empty() && !update::built_in_update_key())
    err << "tessaryn-server: 未设置更新公钥（update_public_key）：发布文件夹 " << s.updates_dir << " 中的发布文件不会提供下载\n";
  // Key and token are moved away here and must not be used below. A key that does not match the
  // database ends the start at this step, before anything listens.
  auto services = Services::open(s, std::move(*token), std::move(*key));
  if (!services) return failed(services.error());
  auto table = http::RouteTable::make((*services)->routes());
  if (!table) return failed(table.error());
  // Said before the address line, which tells a watcher the server is up.
  if (!s.breach_api_key && s.log_level >= LogLevel::info)
    err << "tessaryn-server: 未设置 breach_api_key：账号泄露查询代理已关闭，查询得到 503 exposure_not_configured" << std::endl;

  http::ListenerOptions options;
  options.host = s.host;
  options.port = s.port;
  options.tls_cert_file = s.tls_cert;
  options.tls_key_file = s.tls_key;
  options.trusted_proxies = *http::TrustedProxies::parse(s.trusted_proxies);
  options.threads = s.threads;
  options.log_requests = s.log_level >= LogLevel::info;
  auto listener = http::Listener::start(std::move(*table), std::move(options));
  if (!listener) return failed(listener.error());
  (*services)->listening_at((*listener)->url());
  // The URL comes from the started listener, so with port 0 it names the port the kernel picked.
  // endl flushes, so a watcher reading a pipe gets the line at once.
  out << "tessaryn-server: listening on " << (*listener)->url() << std::endl;

  // The main thread sleeps here while the listener serves. On return the locals go in reverse
  // order: the listener before the services, and the folder lock after both.
  wait_for_quit_signal();
  (*listener)->stop();
  if (s.log_level >= LogLevel::info) err << "tessaryn-server: 已停止\n";
  return 0;
}

int admin_command(const ServerSettings& s, const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  auto command = admin::parse_admin_command(args);
  // Words that do not parse answer 2, like other wrong usage; a command that parsed but failed
  // answers 1 below.
  if (!command) {
    err << "tessaryn-server: " << command.error() << "\n";
    return 2;
  }
  admin::AdminEnvironment env;
  env.data_folder = s.data;
  env.database_url = s.database_url;
  env.sync_token_file = s.sync_token_file;
  // The command learns only whether the settings gave a token, not the token itself.
  env.sync_token_from_settings = s.sync_token.has_value();
  // Functions rather than an open store, so nothing is opened here.
  env.open_store = open_configured_store;
  env.restore_store = restore_configured_store;
  env.updates_folder = s.updates_dir;
  // A configured key replaces the built-in one, which counts only while the setting is empty.
  env.update_key = s.update_public_key.empty() ? update::built_in_update_key() : update::parse_update_key(s.update_public_key);
  if (auto done = admin::run_admin_command(*command, env, out); !done) {
    err << "tessaryn-server: " << done.error() << "\n";
    return 1;
  }
  return 0;
}

}  // namespace

Result<Invocation> parse_command_line(const std::vector<std::string>& args) {
  Invocation inv;
  // Maps a flag's spelling to its setting's name, the key used in Invocation::flags; nullopt means
  // it is no setting's flag.
  auto is_setting_flag = [](std::string_view flag) -> std::optional<std::string> {
    if (flag == "config") return std::string("config");
    for (const SettingSpec& s : setting_specs())
      if (s.has_flag && flag_of(s.name) == flag) return std::string(s.name);
    return std::nullopt;
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--help" || a == "-h") {
      inv.help = true;
      continue;
    }
    if (a == "--version") {
      inv.version = true;
      continue;
    }
    if (a.starts_with("--")) {
      const std::size_t eq = a.find('=');
      // For --data=/srv/x, eq is 6, so four characters from position 2 give "data" and the value
      // starts at 7. Only the first '=' splits, so a value may contain more of them.
      const std::string flag = a.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
      if (auto name = is_setting_flag(flag)) {
        std::string value;
        // Without '=' the next word is the value whatever it looks like: --data --help takes
        // "--help" as the folder.
        if (eq != std::string::npos) value = a.substr(eq + 1);
        else if (i + 1 < args.size()) value = args[++i];
        else return fail(fmt::format("--{} 需要一个值", flag));
        // Refused even when both values are equal, and across both spellings, as in --data a
        // --data=b.
        if (inv.flags.contains(*name)) return fail(fmt::format("--{} 给出了两次", flag));
        inv.flags[*name] = value;
        continue;
      }
      // Flags of an admin command (prune-backups --keep N, audit --limit N) are the command's.
      if (inv.command == "admin") {
        // After admin prune-backups --keep 3, the arguments are prune-backups, --keep and 3.
        // Setting flags were taken out above, and a command's flag placed before the word admin is
        // still an unknown option.
        inv.arguments.push_back(a);
        continue;
      }
      return fail(fmt::format("未知的选项 {}", a));
    }
    if (inv.command.empty()) {
      if (a != "serve" && a != "admin") return fail(fmt::format("未知的命令“{}”", a));
      inv.command = a;
    } else if (inv.command == "admin") {
      inv.arguments.push_back(a);
    } else {
      return fail(fmt::format("serve 不接受参数“{}”", a));
    }
  }
  return inv;
}

std::string usage_text() {
  std::string out =
      "用法：\n"
      "  tessaryn-server serve [选项]      运行同步服务、密钥服务和更新服务\n"
      "  tessaryn-server admin 命令 [选项] 管理命令：\n";
  out += admin::admin_usage();
  out +=
      "  tessaryn-server --help | --version\n\n"
      "设置（命令行选项 > 环境变量 > 配置文件 > 默认值；空值视为未给出）：\n"
      "  --config FILE  TESSARYN_SERVER_CONFIG\n"
      "      配置文件：每行“名称 = 值”，# 开头的行为注释，未知的名称会被拒绝\n";
  // Built from the same table the parser searches, so a new setting appears in both.
  for (const SettingSpec& s : setting_specs()) {
    out += "  ";
    out += s.has_flag ? fmt::format("--{} 值  ", flag_of(s.name)) : std::string("（无命令行选项）  ");
    out += fmt::format("{}  配置文件：{}\n      {}；默认：{}\n", environment_variable(s.name), s.name, s.meaning, s.fallback);
  }
  return out;
}

int run(const std::vector<std::string>& args, const EnvLookup& env, std::ostream& out, std::ostream& err) {
  auto inv = parse_command_line(args);
  if (!inv) {
    err << "tessaryn-server: " << inv.error() << "\n" << usage_text();
    return 2;
  }
  // Checked before the settings are resolved, so a broken configuration cannot hide the help. It
  // also wins over --version and any command.
  if (inv->help) {
    out << usage_text();
    return 0;
  }
  if (inv->version) {
    out << "tessaryn-server " << program_version() << "\n";
    return 0;
  }
  if (inv->command.empty()) {
    err << usage_text();
    return 2;
  }
  auto settings = resolve_settings(inv->flags, env);
  if (!settings) {
    err << "tessaryn-server: " << settings.error() << "\n";
    return 2;
  }
  if (inv->command == "serve") return serve(*settings, out, err);
  // The parser accepts only serve and admin, so what remains here is admin.
  return admin_command(*settings, inv->arguments, out, err);
}

}  // namespace tessaryn::server::cli
