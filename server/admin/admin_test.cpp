/*
 * Checks the admin command line and the secret files of the data folder, working on real temporary
 * folders. The parsing tests hand argument lists to parse_admin_command and compare the fields it
 * fills in, or look for the usage text in its error. The execution tests pass a parsed command, an
 * AdminEnvironment and an output stream to run_admin_command; the open_store and restore_store
 * callbacks are replaced by lambdas that record their calls, so no real database is needed. Other
 * tests call the lock, token, key and folder functions directly. Several refusal tests also check
 * that no file was written or callback run, which the error alone would not show.
 */
#include "server/admin/admin.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>

#include "fakes/test_tls.hpp"
#include "server/admin/data_folder.hpp"
#include "support/files.hpp"

namespace tessaryn::server::admin {
namespace {

namespace fs = std::filesystem;

// Owns one folder for the length of a test and removes the whole tree on the way out, also when an
// ASSERT returns early. Keep one object per folder: a copy would delete the folder while the other
// object still uses it.
struct TempFolder {
  TempFolder() : path(fakes::make_temp_folder("tessaryn-admin-test")) {}
  ~TempFolder() { fs::remove_all(path); }
  std::string path;
};

// Each row lists the expected value of every compared field, so an argument that lands in the
// wrong field fails too. The row with --keep=0 expects the same 0 as rows without the option, so
// it shows that zero is accepted; the row with --keep 3 shows that the number is carried over.
TEST(ServerAdmin, ParsesEveryCommand) {
  struct Case {
    std::vector<std::string> args;
    AdminAction action;
    std::string account, device, file;
    std::uint64_t keep;
  } cases[] = {
      {{"accounts"}, AdminAction::accounts, "", "", "", 0},
      {{"vaults"}, AdminAction::vaults, "", "", "", 0},
      {{"vaults", "acc-1"}, AdminAction::vaults, "acc-1", "", "", 0},
      {{"devices", "acc-1"}, AdminAction::devices, "acc-1", "", "", 0},
      {{"revoke-device", "acc-1", "dev-2"}, AdminAction::revoke_device, "acc-1", "dev-2", "", 0},
      {{"delete-account", "acc-1"}, AdminAction::delete_account, "acc-1", "", "", 0},
      {{"rotate-sync-token"}, AdminAction::rotate_sync_token, "", "", "", 0},
      {{"prune-backups", "--keep", "3"}, AdminAction::prune_backups, "", "", "", 3},
      {{"prune-backups", "--keep=0"}, AdminAction::prune_backups, "", "", "", 0},
      {{"backup", "/tmp/x.db"}, AdminAction::backup, "", "", "/tmp/x.db", 0},
      {{"restore", "x.db"}, AdminAction::restore, "", "", "x.db", 0},
      {{"migrate"}, AdminAction::migrate, "", "", "", 0},
  };
  for (const Case& c : cases) {
    auto parsed = parse_admin_command(c.args);
    ASSERT_TRUE(parsed.has_value()) << c.args[0] << ": " << parsed.error();
    EXPECT_EQ(parsed->action, c.action);
    EXPECT_EQ(parsed->account, c.account);
    EXPECT_EQ(parsed->device, c.device);
    EXPECT_EQ(parsed->file, c.file);
    EXPECT_EQ(parsed->keep, c.keep);
  }
}

TEST(ServerAdmin, ParsesTheAuditListing) {
  // Covers both spellings of an option, "--limit 5" style and "--limit=5" style, and options in
  // either order. Without --limit the default applies, while an explicit 0 must come back as 0 and
  // not be refused.
  const std::tuple<std::vector<std::string>, std::string, std::uint64_t> cases[] = {
      {{"audit"}, "", kDefaultAuditLimit},
      {{"audit", "--account", "acc-1"}, "acc-1", kDefaultAuditLimit},
      {{"audit", "--limit=5", "--account=acc-1"}, "acc-1", 5},
      {{"audit", "--limit", "0"}, "", 0},
  };
  for (const auto& [args, account, limit] : cases) {
    auto parsed = parse_admin_command(args);
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_EQ(parsed->action, AdminAction::audit);
    EXPECT_EQ(parsed->account, account);
    EXPECT_EQ(parsed->limit, limit);
  }
  // An account must be named through --account here, unlike in vaults or devices, where it stands
  // alone. A missing or empty value, a negative or non-numeric limit, an option of another command
  // and a repeated option are refused as well.
  for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{
           {"audit", "acc-1"}, {"audit", "--account"}, {"audit", "--account="}, {"audit", "--limit", "-1"},
           {"audit", "--limit", "x"}, {"audit", "--keep", "1"}, {"audit", "--limit", "1", "--limit", "2"}})
    EXPECT_FALSE(parse_admin_command(bad).has_value()) << bad.back();
  EXPECT_NE(parse_admin_command({"audit", "x"}).error().find("audit [--account ID] [--limit N]"), std::string::npos);
}

TEST(ServerAdmin, RefusesWrongArguments) {
  // Empty strings count as missing arguments, so a blank account can never reach delete-account or
  // revoke-device. "3x" is in the list because a number parser that stops at the first bad
  // character would read it as 3 and prune backups on a mistyped count.
  const std::vector<std::vector<std::string>> bad = {
      {},
      {"account"},
      {"accounts", "extra"},
      {"vaults", "a", "b"},
      {"revoke-device", "acc"},
      {"revoke-device", "acc", "dev", "more"},
      {"revoke-device", "", "dev"},
      {"delete-account"},
      {"delete-account", ""},
      {"rotate-sync-token", "now"},
      {"prune-backups"},
      {"prune-backups", "3"},
      {"prune-backups", "--keep"},
      {"prune-backups", "--keep", "-1"},
      {"prune-backups", "--keep", "two"},
      {"prune-backups", "--keep", "3x"},
      {"backup"},
      {"backup", "a", "b"},
      {"restore"},
      {"vaults", "--all"},
      {"migrate", "x.db"},
      {"migrate", "--from"},
      {"migrate", "--from="},
      {"migrate", "--from", "a", "--from", "b"},
      {"migrate", "--to", "a"},
  };
  for (const auto& args : bad) {
    auto parsed = parse_admin_command(args);
    // The first row has no arguments at all, so args[0] may be read only after the empty check.
    EXPECT_FALSE(parsed.has_value()) << (args.empty() ? "(none)" : args[0]) << " " << args.size();
  }
  // A known command with wrong arguments answers with its own usage. An unknown one, as in the
  // next check, must still mention prune-backups, so its error has to list usages of commands that
  // were not typed.
  EXPECT_NE(parse_admin_command({"revoke-device", "acc"}).error().find("revoke-device ACCOUNT DEVICE"), std::string::npos);
  EXPECT_NE(parse_admin_command({"nope"}).error().find("prune-backups --keep N"), std::string::npos);
  EXPECT_NE(parse_admin_command({"migrate", "x"}).error().find("migrate [--from URL]"), std::string::npos);
  for (const std::vector<std::string>& given : std::vector<std::vector<std::string>>{
           {"migrate", "--from", "sqlite:///old/server.db"}, {"migrate", "--from=sqlite:///old/server.db"}}) {
    auto parsed = parse_admin_command(given);
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_EQ(parsed->action, AdminAction::migrate);
    EXPECT_EQ(parsed->from_url, "sqlite:///old/server.db");
  }
}

TEST(ServerAdmin, PublishTakesTheReleaseAndWhatTheDocumentSays) {
  // The file name stands between options on purpose: "r.run" must be recognised as the positional
  // argument although --notes and its value come first. --force-update takes no value, so it can
  // be last without swallowing or missing anything.
  auto p = parse_admin_command({"publish", "--notes", "https://n.example/1", "r.run", "--extension=e.zip", "--message",
                                "新版本", "--min-supported", "0.1.0", "--force-update"});
  ASSERT_TRUE(p.has_value()) << p.error();
  EXPECT_EQ(p->action, AdminAction::publish);
  EXPECT_EQ(p->file, "r.run");
  EXPECT_EQ(p->extension, "e.zip");
  EXPECT_EQ(p->notes_url, "https://n.example/1");
  EXPECT_EQ(p->message, "新版本");
  EXPECT_EQ(p->min_supported_version, "0.1.0");
  EXPECT_TRUE(p->force_update);
  auto plain = parse_admin_command({"publish", "r.run"});
  ASSERT_TRUE(plain.has_value());
  EXPECT_TRUE(plain->extension.empty());
  EXPECT_FALSE(plain->force_update);
  // Exactly one file is required, and the flag alone does not stand in for it. --keep is a valid
  // option elsewhere, which shows that options are checked per command and not against one common
  // list.
  for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{
           {"publish"},
           {"publish", "a.run", "b.run"},
           {"publish", "a.run", "--extension"},
           {"publish", "a.run", "--extension", "x.zip", "--extension", "y.zip"},
           {"publish", "a.run", "--extension="},
           {"publish", "a.run", "--keep", "1"},
           {"publish", "--force-update"}}) {
    auto refused = parse_admin_command(bad);
    EXPECT_FALSE(refused.has_value()) << bad.size() << " " << bad.back();
  }
  EXPECT_NE(parse_admin_command({"publish"}).error().find("publish FILE [--extension ZIP]"), std::string::npos);
}

// Walks through two refusals in order: first no key is configured, then a key is set but the file
// carries no valid signature. Both must end before shelf.json is written or anything is printed.
TEST(ServerAdmin, PublishRefusesWithoutAKeyAndLeavesNoShelf) {
  TempFolder t;
  testing::write_file_text(t.path + "/r.run", "not signed");
  AdminEnvironment env;
  env.data_folder = t.path;
  env.updates_folder = t.path + "/updates";
  std::ostringstream out;
  auto keyless = run_admin_command(*parse_admin_command({"publish", t.path + "/r.run"}), env, out);
  ASSERT_FALSE(keyless.has_value());
  EXPECT_NE(keyless.error().find("update_public_key"), std::string::npos) << keyless.error();
  // Setting any key gets past the "update_public_key" refusal, so the next error has to come from
  // the signature check on the file's content.
  env.update_key = Ed25519PublicKey{};
  auto unsigned_file = run_admin_command(*parse_admin_command({"publish", t.path + "/r.run"}), env, out);
  ASSERT_FALSE(unsigned_file.has_value());
  EXPECT_NE(unsigned_file.error().find("签名无效"), std::string::npos) << unsigned_file.error();
  EXPECT_FALSE(fs::exists(env.updates_folder + "/shelf.json"));
  EXPECT_TRUE(out.str().empty());
}

TEST(ServerAdmin, TheDataFolderLockIsHeldByOneAtATime) {
  TempFolder t;
  {
    auto first = DataFolderLock::acquire(t.path);
    ASSERT_TRUE(first.has_value()) << first.error();
    // The conflict shows up even inside one process, because flock locks belong to the open file
    // description and each acquire opens the lock file anew. No second process is needed for the
    // test.
    auto second = DataFolderLock::acquire(t.path);
    ASSERT_FALSE(second.has_value());
    EXPECT_NE(second.error().find("正由另一个 tessaryn-server 使用"), std::string::npos);
  }
  EXPECT_TRUE(DataFolderLock::acquire(t.path).has_value());  // released with its holder
}

TEST(ServerAdmin, RestoreIsRefusedWhileAServerHoldsTheDataFolder) {
  TempFolder t;
  testing::write_file_text(t.path + "/copy.db", "backup");
  int restores = 0;
  AdminEnvironment env;
  env.data_folder = t.path;
  env.database_url = "sqlite://" + t.path + "/server.db";
  // Stands in for the real restore and counts its calls. The count tells a refusal made before the
  // database is touched from one that comes too late.
  env.restore_store = [&](std::string_view url, const std::string& file) -> Status {
    ++restores;
    EXPECT_EQ(url, env.database_url);
    EXPECT_EQ(file, t.path + "/copy.db");
    return {};
  };
  const AdminCommand restore = *parse_admin_command({"restore", t.path + "/copy.db"});
  std::ostringstream out;
  {
    // Plays the running server. The lock lives only in this block, so the same restore command is
    // refused inside it and succeeds right after it.
    auto serving = DataFolderLock::acquire(t.path);
    ASSERT_TRUE(serving.has_value());
    auto refused = run_admin_command(restore, env, out);
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().find("请先停止服务器"), std::string::npos);
    EXPECT_EQ(restores, 0);
  }
  ASSERT_TRUE(run_admin_command(restore, env, out).has_value());
  EXPECT_EQ(restores, 1);
  // A missing backup file is refused before the callback runs, so the count stays at 1 and the
  // current database is not put at risk by a mistyped path.
  EXPECT_FALSE(run_admin_command(*parse_admin_command({"restore", t.path + "/missing.db"}), env, out).has_value());
  EXPECT_EQ(restores, 1);
}

TEST(ServerAdmin, RotatesTheTokenFileUnlessTheSettingsGiveTheToken) {
  TempFolder t;
  AdminEnvironment env;
  env.data_folder = t.path;
  env.sync_token_file = t.path + "/sync-token";
  const AdminCommand rotate = *parse_admin_command({"rotate-sync-token"});
  std::ostringstream out;
  ASSERT_TRUE(run_admin_command(rotate, env, out).has_value());
  auto first = read_sync_token_file(env.sync_token_file);
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_NE(out.str().find(std::string(first->view())), std::string::npos);  // shown once
  struct stat st {};
  ASSERT_EQ(::stat(env.sync_token_file.c_str(), &st), 0);
  // The mode must be exactly 0600: read_secret_file refuses a file with group or other bits, so a
  // laxer mode would lock the server out of its own token.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ASSERT_TRUE(run_admin_command(rotate, env, out).has_value());
  auto second = read_sync_token_file(env.sync_token_file);
  ASSERT_TRUE(second.has_value());
  // The second rotation has to overwrite the existing file with a new token. Had it written with
  // replace off, the link step would have failed on the name already there.
  EXPECT_FALSE(*first == *second);
  // No temporary file stays behind.
  std::size_t files = 0;
  // One entry means only the token file is left. It also shows that rotation does not take the
  // data folder lock, since acquire creates server.lock and releasing the lock does not delete it.
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(t.path)) ++files;
  EXPECT_EQ(files, 1u);

  // When the token comes from the settings, rewriting the file would change nothing for the
  // server, so the command refuses, names the setting and must leave the second token in place.
  env.sync_token_from_settings = true;
  auto refused = run_admin_command(rotate, env, out);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().find("TESSARYN_SERVER_SYNC_TOKEN"), std::string::npos);
  EXPECT_TRUE(*read_sync_token_file(env.sync_token_file) == *second);
}

TEST(ServerAdmin, StoreCommandsOpenTheConfiguredDatabase) {
  AdminEnvironment env;
  env.database_url = "sqlite:///srv/x/server.db";
  std::vector<std::string> opened;
  // Records the URL and then fails, which stops each command at the opening step. The test can
  // therefore check the URL and the wrapped error text without a working Store.
  env.open_store = [&](std::string_view url) -> Result<std::unique_ptr<Store>> {
    opened.emplace_back(url);
    return fail("database locked");
  };
  std::ostringstream out;
  for (const auto& args : std::vector<std::vector<std::string>>{{"accounts"}, {"devices"}, {"backup", "b.db"}}) {
    auto st = run_admin_command(*parse_admin_command(args), env, out);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error(), "无法打开数据库：database locked");
  }
  // Three commands give three entries: each opens the store once, with the configured URL
  // unchanged.
  EXPECT_EQ(opened, std::vector<std::string>(3, env.database_url));
}

TEST(ServerAdmin, RootIsSentToTheDataFolderOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can hand a folder to another user";
  TempFolder t;
  const std::string data = t.path + "/data";
  fs::create_directory(data);
  // Gives the folder to user id 65534 while the test still runs as root. Files root created there
  // would belong to root, and the owner check in read_secret_file would then refuse them to the
  // server's own user, so the command must stop before writing.
  ASSERT_EQ(::chown(data.c_str(), 65534, 65534), 0);
  AdminEnvironment env;
  env.data_folder = data;
  env.sync_token_file = data + "/sync-token";
  std::ostringstream out;
  auto refused = run_admin_command(*parse_admin_command({"rotate-sync-token"}), env, out);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().find("请以该用户运行"), std::string::npos);
  EXPECT_FALSE(fs::exists(env.sync_token_file));
}

TEST(ServerAdmin, TokensHaveOneForm) {
  auto token = new_sync_token(system_random());
  ASSERT_TRUE(token.has_value());
  EXPECT_TRUE(valid_sync_token(token->view()));
  // Three near misses, one per rule: upper-case letters, 63 characters instead of 64, and a letter
  // just past the hex range.
  EXPECT_FALSE(valid_sync_token(std::string(64, 'A')));
  EXPECT_FALSE(valid_sync_token(std::string(63, 'a')));
  EXPECT_FALSE(valid_sync_token(std::string(64, 'g')));
  TempFolder t;
  const std::string path = t.path + "/sync-token";
  // The bad content gets mode 0600 below, so the refusal comes from the token's form and not from
  // the permissions. The good token written afterwards is readable only because the file still has
  // no group or other bits.
  testing::write_file_text(path, "not a token\n");
  ::chmod(path.c_str(), 0600);
  EXPECT_FALSE(read_sync_token_file(path).has_value());
  testing::write_file_text(path, std::string(64, 'b') + "\n");
  EXPECT_EQ(read_sync_token_file(path)->view(), std::string(64, 'b'));
}

TEST(ServerAdmin, TheServerKeyIsMadeOnceAndRefusedWhenOthersCouldReachIt) {
  TempFolder t;
  const std::string path = t.path + "/server.key";
  bool created = false;
  auto made = load_or_create_server_key(path, system_random(), &created);
  ASSERT_TRUE(made.has_value()) << made.error();
  EXPECT_TRUE(created);
  EXPECT_EQ(made->size(), kServerKeySize);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // The second call must load the stored key, not make another: created goes back to false and the
  // bytes equal the first key.
  auto again = load_or_create_server_key(path, system_random(), &created);
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(created);
  EXPECT_TRUE(again->equals(made->span()));

  // A mode is accepted when mode & 077 is zero, so the owner's bits do not matter: 0700 & 077 is 0
  // and passes, while 0601 & 077 is 1 and is refused, even though that bit grants no reading.
  struct Case {
    mode_t mode;
    bool accepted;
  } modes[] = {{0600, true}, {0400, true}, {0640, false}, {0604, false}, {0660, false}, {0601, false}, {0610, false}, {0700, true}};
  for (const Case& c : modes) {
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    auto loaded = load_or_create_server_key(path, system_random());
    EXPECT_EQ(loaded.has_value(), c.accepted) << std::oct << c.mode;
    if (!c.accepted) {
      EXPECT_NE(loaded.error().find("组或其他用户可以访问"), std::string::npos);
    }
  }
  // Returns to a plain accepted mode, so that the refusals below can be put down to size, file
  // type or owner.
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);

  // Another size, a link, a folder.
  const std::string short_key = t.path + "/short.key";
  // 31 bytes fit under the reader's limit of 32, so this reaches the exact size comparison in
  // load_or_create_server_key.
  testing::write_file_text(short_key, std::string(31, 'k'));
  ::chmod(short_key.c_str(), 0600);
  EXPECT_FALSE(load_or_create_server_key(short_key, system_random()).has_value());
  const std::string link = t.path + "/link.key";
  // The link points to a valid key and is refused all the same, because the file is opened with
  // O_NOFOLLOW.
  fs::create_symlink(path, link);
  EXPECT_FALSE(load_or_create_server_key(link, system_random()).has_value());
  fs::create_directory(t.path + "/folder.key");
  EXPECT_FALSE(load_or_create_server_key(t.path + "/folder.key", system_random()).has_value());

  // Another owner (only root can hand a file to another user).
  if (::geteuid() == 0) {
    // Root can still open the file, but its owner no longer equals the effective user id 0. That
    // check comes before the mode check, hence this message.
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    auto foreign = load_or_create_server_key(path, system_random());
    ASSERT_FALSE(foreign.has_value());
    EXPECT_NE(foreign.error().find("属于另一个用户"), std::string::npos);
  }
}

TEST(ServerAdmin, TheDataFolderIsMadePrivate) {
  TempFolder t;
  // Three levels are missing, so the parents must be created along the way. The plain file further
  // down makes mkdir report EEXIST, which is tolerated, and is then caught by the folder check.
  const std::string data = t.path + "/a/b/data";
  ASSERT_TRUE(prepare_data_folder(data).has_value());
  struct stat st {};
  ASSERT_EQ(::stat(data.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  testing::write_file_text(t.path + "/file", "x");
  EXPECT_FALSE(prepare_data_folder(t.path + "/file").has_value());
}

}  // namespace
}  // namespace tessaryn::server::admin
