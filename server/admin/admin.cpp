/*
 * Turns the words after "admin" into an AdminCommand and carries it out. Parsing checks the shape
 * of the words and touches no file or database. Running first checks who owns the data folder,
 * then goes through two switches: one for commands that must do their work without the configured
 * store already open, and one for those that share a store opened in between. Success text is
 * written after the work has succeeded, and failures come back as the returned error. A new
 * command needs an AdminAction, a row in kCommands, and a case in the parser and in one of the two
 * switches.
 */
#include "server/admin/admin.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "common/time.hpp"

#include "server/admin/data_folder.hpp"
#include "server/updates/shelf.hpp"

namespace tessaryn::server::admin {
namespace {

struct CommandEntry {
  std::string_view word;
  AdminAction action;
  // Serves both the full help and the short usage error. The error cuts it at the first two spaces
  // in a row, so the call form must use single spaces and be set off from its description by at
  // least two.
  std::string_view usage;
};

constexpr CommandEntry kCommands[] = {
    {"accounts", AdminAction::accounts, "accounts                       列出账户"},
    {"vaults", AdminAction::vaults, "vaults [ACCOUNT]               列出保管库（全部或某个账户的）"},
    {"devices", AdminAction::devices, "devices [ACCOUNT]              列出设备（全部或某个账户的）"},
    {"revoke-device", AdminAction::revoke_device, "revoke-device ACCOUNT DEVICE   撤销一台设备"},
    {"delete-account", AdminAction::delete_account, "delete-account ACCOUNT         删除账户及其全部数据"},
    {"rotate-sync-token", AdminAction::rotate_sync_token, "rotate-sync-token              生成新的同步令牌并显示一次"},
    {"prune-backups", AdminAction::prune_backups, "prune-backups --keep N         每个保管库只保留最新的 N 个备份"},
    {"backup", AdminAction::backup, "backup FILE                    把数据库的一致副本写到新文件 FILE"},
    {"restore", AdminAction::restore, "restore FILE                   用备份 FILE 替换数据库（服务器须已停止）"},
    {"audit", AdminAction::audit, "audit [--account ID] [--limit N]  列出审计记录（最新的在前，默认 50 条）"},
    {"migrate", AdminAction::migrate,
     "migrate [--from URL]           把数据库结构升级到本版本并显示版本号\n"
     "                                 --from URL：先把旧部署的数据库（如 sqlite:///var/lib/tessaryn-server/server.db）\n"
     "                                 复制到配置的空数据库，并按表显示复制的行数"},
    {"publish", AdminAction::publish,
     "publish FILE [--extension ZIP] [--notes URL] [--message TEXT] [--min-supported VERSION] [--force-update]\n"
     "                                 验证发布文件 FILE 的签名后把它（和浏览器扩展包 ZIP）放到发布文件夹，并更新版本信息"},
};

// publish's options that take a value, and where each goes.
struct PublishOption {
  std::string_view flag;
  // A pointer to member, so the parser can fill the right string without a branch for each flag. A
  // further option with a value needs a field and a row in the table.
  std::string AdminCommand::*field;
};
constexpr PublishOption kPublishOptions[] = {
    {"--extension", &AdminCommand::extension},
    {"--notes", &AdminCommand::notes_url},
    {"--message", &AdminCommand::message},
    {"--min-supported", &AdminCommand::min_supported_version},
};

// FILE may stand before, between or after the options. An empty error text means the words have
// the wrong shape, and the caller then shows the usage; other texts are shown as they are. The
// option fields of c must be empty on entry.
Status parse_publish(const std::vector<std::string>& rest, AdminCommand& c) {
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const std::string& a = rest[i];
    // Takes no value and may be repeated. "--force-update=1" matches neither this test nor the
    // table and is refused below as an unknown option.
    if (a == "--force-update") {
      c.force_update = true;
      continue;
    }
    const PublishOption* option = nullptr;
    std::string value;
    for (const PublishOption& o : kPublishOptions) {
      if (a == o.flag) {
        // The next word is taken as the value whatever it looks like, so "--notes --message"
        // stores "--message". a is a reference to the flag's own element and still names it after
        // i has moved on.
        if (i + 1 >= rest.size()) return fail(fmt::format("{} 需要一个值", a));
        option = &o;
        value = rest[++i];
      } else if (a.starts_with(std::string(o.flag) + "=")) {
        option = &o;
        // Cuts after the flag and its first "=", so "--message=a=b" gives "a=b".
        value = a.substr(o.flag.size() + 1);
      }
    }
    if (option) {
      // A filled field is the mark that the option was given before. This works because empty
      // values are refused just below and so never get stored.
      if (!(c.*(option->field)).empty()) return fail(fmt::format("{} 给出了两次", option->flag));
      if (value.empty()) return fail(fmt::format("{} 需要一个值", option->flag));
      c.*(option->field) = value;
      continue;
    }
    // Reached by words that are no known option: a leading dash is refused, and so is a second
    // file name.
    if (a.starts_with("-") || !c.file.empty()) return fail("");
    c.file = a;
  }
  if (c.file.empty()) return fail("");
  return {};
}

// Accepts plain decimal digits that fill the whole text. "12x" stops early, "-1" and "+1" do not
// start with a digit, and 18446744073709551616 overflows, so all of them are refused, while "0"
// passes.
Result<std::uint64_t> parse_count(std::string_view text, std::string_view flag = "--keep") {
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size())
    return fail(fmt::format("{} 需要一个非负整数", flag));
  return n;
}

// The options of a command ("--name VALUE" or "--name=VALUE"), each of `names` at most once;
// the error names the usage.
Result<std::map<std::string, std::string>> parse_options(const std::vector<std::string>& rest,
                                                         std::initializer_list<std::string_view> names) {
  std::map<std::string, std::string> out;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const std::string& a = rest[i];
    const std::size_t eq = a.find('=');
    // Without "=" eq is npos, and substr then takes the whole word.
    const std::string name = a.substr(0, eq);
    if (std::find(names.begin(), names.end(), name) == names.end() || out.contains(name)) return fail("");
    // Empty values are let through here; the callers decide about them. A value in its own word
    // may begin with a dash, as in parse_publish.
    if (eq != std::string::npos) out[name] = a.substr(eq + 1);
    else if (i + 1 < rest.size()) out[name] = rest[++i];
    else return fail("");
  }
  return out;
}

// Makes a value fit for one column of a tab-separated listing: "v\t1" becomes "v 1", and an empty
// value becomes "-" so that the column stays visible.
std::string cell(std::string_view text) {
  // Tabs and line breaks inside a value would break the columns.
  std::string out(text);
  for (char& c : out)
    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
  return out.empty() ? "-" : out;
}

Result<std::unique_ptr<Store>> open(const AdminEnvironment& env) {
  // Calling an empty std::function would throw, so an environment without a store is reported as
  // an ordinary error.
  if (!env.open_store) return fail("此构建未接入存储");
  auto store = env.open_store(env.database_url);
  if (!store) return fail(fmt::format("无法打开数据库：{}", store.error()));
  return store;
}

// Run by root on a data folder the service's user owns, a command would leave files the service
// cannot use (a token file it refuses, database journals it cannot write): it is run as that user.
Status check_folder_owner(const std::string& folder) {
  struct stat st {};
  // Passes when the caller is not root, when root owns the folder, and when the folder cannot be
  // examined, for instance because it does not exist yet.
  if (::geteuid() != 0 || ::stat(folder.c_str(), &st) != 0 || st.st_uid == 0) return {};
  const passwd* user = ::getpwuid(st.st_uid);
  // A user id without an entry in the user database has no name to show, so its number is used.
  const std::string name = user ? user->pw_name : std::to_string(st.st_uid);
  return fail(fmt::format("数据文件夹 {} 属于用户 {}：请以该用户运行，例如 sudo -u {} tessaryn-server admin …", folder, name,
                          name));
}

// migrate --from: the rows of another store (an old deployment's SQLite file) into the configured
// one, which must be empty. The copy reads table by table, so the source must not change meanwhile:
// a SQLite file is copied only while no server holds its folder. URLs are never printed: a
// PostgreSQL one may hold a password.
Status copy_in(const AdminCommand& c, const AdminEnvironment& env, std::ostream& out) {
  // Compared as text, before a lock is taken or a store opened.
  if (c.from_url == env.database_url) return fail("--from 指向的就是配置的数据库：请给出旧部署的数据库地址");
  // Declared before the two stores, so it is destroyed after them: the source folder stays locked
  // until the copy has ended and both stores are closed. It stays empty for a source that is not
  // SQLite.
  std::optional<DataFolderLock> source_lock;
  constexpr std::string_view kSqliteFile = "sqlite://";
  if (c.from_url.starts_with(kSqliteFile)) {
    const std::string path = c.from_url.substr(kSqliteFile.size());
    struct stat st {};
    // Opening a path that is not there would make an empty database and copy nothing.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return fail(fmt::format("源数据库文件 {} 不存在", path));
    // "/var/lib/x/server.db" gives "/var/lib/x". For a file directly under the root the part
    // before the slash is empty, hence the "/" below.
    const std::string folder = path.substr(0, path.rfind('/'));
    auto lock = DataFolderLock::acquire(folder.empty() ? "/" : folder);
    if (!lock) return fail(lock.error() + "：请先停止使用源数据库的服务器再复制");
    source_lock.emplace(std::move(*lock));
  }
  // The source is opened directly and not through open(), which would use the configured URL, so
  // the check is needed here too.
  if (!env.open_store) return fail("此构建未接入存储");
  auto from = env.open_store(c.from_url);
  if (!from) return fail(fmt::format("无法打开源数据库：{}", from.error()));
  // Opened after the source, so a source that fails to open leaves the configured database
  // untouched.
  auto to = open(env);
  if (!to) return fail(to.error());
  auto copied = copy_store(**from, **to);
  if (!copied) return fail(fmt::format("复制失败：{}", copied.error()));
  auto version = (*to)->schema_version();
  if (!version) return fail(version.error());
  // Summed beforehand because the total stands in the first line, ahead of the rows for each
  // table.
  std::uint64_t total = 0;
  for (const CopiedTable& t : *copied) total += t.rows;
  out << "已把源数据库的 " << total << " 行复制到配置的数据库（结构版本 " << *version << "）：\n表\t行数\n";
  for (const CopiedTable& t : *copied) out << t.table << '\t' << t.rows << '\n';
  out << "各服务器须使用旧部署的服务器密钥文件和同步令牌：数据库中的密文只能用原来的服务器密钥打开。\n";
  return {};
}

}  // namespace

std::string admin_usage() {
  std::string out;
  // A usage text with line breaks brings its own indentation for the further lines.
  for (const CommandEntry& s : kCommands) out += fmt::format("  tessaryn-server admin {}\n", s.usage);
  return out;
}

Result<AdminCommand> parse_admin_command(const std::vector<std::string>& args) {
  // A missing or unknown command gets the whole help, whereas a known command with wrong words
  // gets its own usage line from wrong().
  if (args.empty()) return fail("admin 需要一个命令：\n" + admin_usage());
  const CommandEntry* entry = nullptr;
  for (const CommandEntry& s : kCommands)
    if (s.word == args[0]) entry = &s;
  if (!entry) return fail(fmt::format("未知的 admin 命令“{}”：\n{}", args[0], admin_usage()));
  AdminCommand c;
  c.action = entry->action;
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  // For revoke-device this yields "revoke-device ACCOUNT DEVICE", without the description. entry
  // points into the static table and has been checked for null by now.
  auto wrong = [&] { return fail(fmt::format("用法：tessaryn-server admin {}", entry->usage.substr(0, entry->usage.find("  ")))); };
  // publish mixes a file name with options in any order, so it has its own parser and returns
  // before the checks meant for the other commands.
  if (c.action == AdminAction::publish) {
    if (auto parsed = parse_publish(rest, c); !parsed) return parsed.error().empty() ? wrong() : fail(parsed.error());
    return c;
  }
  // Keeps a mistyped option from being taken for an account or a file: "delete-account --all" ends
  // in the usage text. audit and migrate are exempt because parse_options checks their words, and
  // prune-backups is allowed its --keep.
  for (const std::string& a : rest)
    if (a.starts_with("-") && !(c.action == AdminAction::prune_backups && (a == "--keep" || a.starts_with("--keep="))) &&
        c.action != AdminAction::audit && c.action != AdminAction::migrate)
      return wrong();
  switch (c.action) {
    case AdminAction::accounts:
    case AdminAction::rotate_sync_token:
      if (!rest.empty()) return wrong();
      break;
    case AdminAction::vaults:
    case AdminAction::devices:
      // With no word given, account stays empty, which stands for every account.
      if (rest.size() > 1) return wrong();
      if (!rest.empty()) c.account = rest[0];
      break;
    case AdminAction::revoke_device:
      if (rest.size() != 2) return wrong();
      c.account = rest[0];
      c.device = rest[1];
      break;
    case AdminAction::delete_account:
      if (rest.size() != 1) return wrong();
      c.account = rest[0];
      break;
    case AdminAction::prune_backups: {
      std::string value;
      // Both spellings lead to the same value: "--keep 5" and "--keep=5" give "5", the 7 being the
      // length of "--keep=". A bad number gets its own message instead of the usage.
      if (rest.size() == 2 && rest[0] == "--keep") value = rest[1];
      else if (rest.size() == 1 && rest[0].starts_with("--keep=")) value = rest[0].substr(7);
      else return wrong();
      auto keep = parse_count(value);
      if (!keep) return fail(keep.error());
      c.keep = *keep;
      break;
    }
    // Has returned above; the case is here so that the switch names each AdminAction.
    case AdminAction::publish:
      break;
    case AdminAction::backup:
    case AdminAction::restore:
      if (rest.size() != 1 || rest[0].empty()) return wrong();
      c.file = rest[0];
      break;
    case AdminAction::migrate: {
      auto options = parse_options(rest, {"--from"});
      if (!options) return wrong();
      // An empty from_url means a plain migration. An explicit empty value is therefore refused,
      // or "--from=" would quietly skip the copy that was asked for.
      if (options->contains("--from")) {
        c.from_url = options->at("--from");
        if (c.from_url.empty()) return wrong();
      }
      break;
    }
    case AdminAction::audit: {
      auto options = parse_options(rest, {"--account", "--limit"});
      if (!options) return wrong();
      // The same care as for --from: an empty account would list the entries of every account.
      if (options->contains("--account")) {
        c.account = options->at("--account");
        if (c.account.empty()) return wrong();
      }
      c.limit = kDefaultAuditLimit;
      if (options->contains("--limit")) {
        auto limit = parse_count(options->at("--limit"), "--limit");
        if (!limit) return fail(limit.error());
        c.limit = *limit;
      }
      break;
    }
  }
  // The word counts above do not notice an empty word, such as revoke-device "" dev-1. These two
  // commands change data and must name their target.
  const bool needs_account = c.action == AdminAction::revoke_device || c.action == AdminAction::delete_account;
  if ((needs_account && c.account.empty()) || (c.action == AdminAction::revoke_device && c.device.empty())) return wrong();
  return c;
}

Status run_admin_command(const AdminCommand& c, const AdminEnvironment& env, std::ostream& out) {
  // Applies to listings as well, since opening the database can already create files beside it.
  if (auto owner = check_folder_owner(env.data_folder); !owner) return owner;
  // restore replaces the database, so this process must not have it open. Rotating the token and
  // publishing do not use it, and migrate --from opens it itself once the source has passed its
  // checks.
  switch (c.action) {
    case AdminAction::rotate_sync_token: {
      if (env.sync_token_from_settings)
        return fail("同步令牌由环境变量 TESSARYN_SERVER_SYNC_TOKEN 或配置文件的 sync_token 给出：请在那里更换");
      // Comes before the token is made, so that the file has a folder to go into.
      if (auto prepared = prepare_data_folder(env.data_folder); !prepared) return prepared;
      auto token = new_sync_token(*env.random);
      if (!token) return fail(token.error());
      if (auto written = write_sync_token_file(env.sync_token_file, *token, true); !written) return written;
      // Shown after the file has been written, so the token on screen is one that has been stored.
      out << "新的同步令牌（只显示这一次；以后可在 " << env.sync_token_file << " 中查看）：\n"
          << token->view() << "\n重启 tessaryn-server 后生效；各设备的同步设置须改用新令牌。\n";
      return {};
    }
    case AdminAction::restore: {
      struct stat st {};
      // A wrong file name is reported before the folder is locked or the database touched.
      if (::stat(c.file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return fail(fmt::format("备份文件 {} 不存在", c.file));
      // Held until the restore is done: a server starting meanwhile waits for nothing and fails.
      auto lock = DataFolderLock::acquire(env.data_folder);
      if (!lock) return fail(lock.error() + "：请先停止服务器再恢复");
      if (!env.restore_store) return fail("此构建未接入存储");
      if (auto restored = env.restore_store(env.database_url, c.file); !restored)
        return fail(fmt::format("恢复失败：{}", restored.error()));
      out << "已从 " << c.file << " 恢复数据库。\n";
      return {};
    }
    case AdminAction::publish: {
      updates::PublishRequest request;
      request.release_file = c.file;
      request.extension_file = c.extension;
      request.release_notes_url = c.notes_url;
      request.message = c.message;
      request.min_supported_version = c.min_supported_version;
      request.force_update = c.force_update;
      auto published = updates::publish(env.updates_folder, env.update_key, request);
      if (!published) return fail(published.error());
      // The parser insists on a release file, so release is read directly; the extension is
      // optional and tested first.
      const updates::ShelfFile& release = *published->release;
      out << "已发布 " << release.name << "（版本 " << release.version << "，" << release.size << " 字节，SHA-256 "
          << release.sha256 << "）到 " << env.updates_folder << "。\n";
      if (published->extension)
        out << "浏览器扩展包 " << published->extension->name << "：" << published->extension->size << " 字节，SHA-256 "
            << published->extension->sha256 << "。\n";
      return {};
    }
    case AdminAction::migrate:
      // Without --from the command goes on to the second switch, where it reports the version of
      // the opened store.
      if (!c.from_url.empty()) return copy_in(c, env, out);
      break;
    default:
      break;
  }
  // Opened once for the commands that remain and closed when the function returns.
  auto store = open(env);
  if (!store) return fail(store.error());
  Store& s = **store;
  switch (c.action) {
    case AdminAction::accounts: {
      auto list = s.list_accounts();
      if (!list) return fail(list.error());
      // The header and the rows must keep the same column order. Text goes through cell(); counts
      // are written directly because a number cannot hold a tab or a line break.
      out << "账户\t创建时间\t保管库\t设备\n";
      for (const AccountSummary& a : *list)
        out << cell(a.account_id) << '\t' << cell(a.created_at) << '\t' << a.vaults << '\t' << a.devices << '\n';
      return {};
    }
    case AdminAction::vaults: {
      auto list = s.list_vaults(c.account);
      if (!list) return fail(list.error());
      out << "账户\t保管库\t代数\t字节\t更新时间\t备份\n";
      for (const VaultSummary& v : *list)
        out << cell(v.account_id) << '\t' << cell(v.vault_id) << '\t' << v.generation << '\t' << v.size_bytes << '\t'
            << cell(v.updated_at) << '\t' << v.backups << '\n';
      return {};
    }
    case AdminAction::devices: {
      auto list = s.list_devices(c.account);
      if (!list) return fail(list.error());
      out << "账户\t设备\t名称\t平台\t最后出现\t状态\n";
      // Revoked devices are listed too, and the last column tells them apart.
      for (const DeviceSummary& d : *list)
        out << cell(d.account_id) << '\t' << cell(d.device_id) << '\t' << cell(d.device_name) << '\t' << cell(d.platform)
            << '\t' << cell(d.last_seen_at) << '\t' << (d.revoked ? "已撤销" : "有效") << '\n';
      return {};
    }
    case AdminAction::revoke_device:
      if (auto done = s.revoke_device(c.account, c.device); !done) return done;
      out << "已撤销账户 " << c.account << " 的设备 " << c.device << "。\n";
      return {};
    case AdminAction::delete_account:
      if (auto done = s.delete_account(c.account); !done) return done;
      out << "已删除账户 " << c.account << " 及其全部数据。\n";
      return {};
    case AdminAction::prune_backups: {
      // The result is the number removed over all vaults, while keep applies to each vault: one
      // vault with three backups and keep 1 reports 2.
      auto removed = s.prune_backups(c.keep);
      if (!removed) return fail(removed.error());
      out << "已删除 " << *removed << " 个备份，每个保管库保留最新的 " << c.keep << " 个。\n";
      return {};
    }
    case AdminAction::audit: {
      // Declared outside because the callback can return nothing but a Status. The rows are
      // printed after the transaction has ended, so slow output does not keep it open.
      std::vector<AuditEntry> entries;
      auto read = s.in_transaction(Store::Mode::read, [&](Transaction& tx) -> Status {
        auto found = tx.audit_entries(c.account, c.limit);
        if (!found) return fail(found.error());
        entries = std::move(*found);
        return {};
      });
      if (!read) return fail(fmt::format("无法读取审计记录：{}", read.error()));
      out << "时间\t事件\t结果\t账户\t保管库\t设备\t地址\t说明\n";
      // at_ms counts milliseconds since the Unix epoch: 1700000001000 is 2023-11-14T22:13:21 UTC.
      for (const AuditEntry& e : entries)
        out << format_rfc3339_z(std::chrono::system_clock::time_point(std::chrono::milliseconds(e.at_ms))) << '\t'
            << cell(e.event) << '\t' << cell(e.outcome) << '\t' << cell(e.account_id) << '\t' << cell(e.vault_id)
            << '\t' << cell(e.device_id) << '\t' << cell(e.client_address) << '\t' << cell(e.detail) << '\n';
      return {};
    }
    case AdminAction::migrate: {
      // Opening the store ran its migrations.
      auto version = s.schema_version();
      if (!version) return fail(fmt::format("无法读取数据库结构版本：{}", version.error()));
      out << "数据库结构已是最新：版本 " << *version << "。\n";
      return {};
    }
    case AdminAction::backup:
      if (auto done = s.backup_to(c.file); !done) return done;
      out << "已把数据库的一致副本写到 " << c.file << "。\n";
      return {};
    // Commands that finish in the first switch do not get here; an AdminAction without a case in
    // either switch does.
    default:
      return fail("内部错误：未处理的命令");
  }
}

}  // namespace tessaryn::server::admin
