#include "vault/store/session_commands.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/crypto.hpp"
#include "common/utf8.hpp"
#include "common/encoding.hpp"
#include "vault/store/anchors.hpp"
#include "vault/store/app_lock.hpp"
#include "vault/store/session.hpp"
#include "vault/store/session_test_support.hpp"
#include "vault/store/work_db.hpp"

namespace tessaryn::vault {
namespace {

using namespace std::chrono;
namespace fs = std::filesystem;

constexpr std::string_view kWrong = "Wrong-Password-Guess-77";

class SessionCommandsTest : public ::testing::Test {
 protected:
  testing::SessionWorld w;
  std::uint32_t unlock_failures() { return (*w.state.unlock_throttle.lock())->failures; }
};


// The session's vault key lives in pages of its own, locked in memory, while the vault is open;
// a lock gives them back.
TEST(SessionKey, TheUnlockedSessionsKeyIsLockedInMemory) {
  testing::SessionWorld world;
  ASSERT_TRUE(world.create());
  ASSERT_TRUE(world.unlock());
  world.with_session([](VaultSession& s) {
    EXPECT_EQ(s.vault_key.size(), 32u);
    EXPECT_TRUE(s.vault_key.locked());
  });
  ASSERT_TRUE(lock_vault(world.state));
  EXPECT_FALSE(world.has_session());
}

TEST_F(SessionCommandsTest, CreateThenFirstUnlockAlignsOnceAndTheSecondWritesNothing) {
  ASSERT_TRUE(w.create());
  EXPECT_FALSE(w.has_session());  // creating does not unlock
  EXPECT_FALSE(fs::exists(w.file() + ".previous"));
  const VaultFile created = w.envelope();
  EXPECT_EQ(created.generation, 1u);
  EXPECT_NE(w.stored().vault_id, created.vault_id);

  ASSERT_TRUE(w.unlock());
  const VaultFile aligned = w.envelope();
  EXPECT_EQ(aligned.generation, 2u);
  EXPECT_EQ(w.stored().vault_id, created.vault_id);
  w.with_session([&](VaultSession& s) {
    EXPECT_EQ(s.data.vault_id, created.vault_id);
    EXPECT_EQ(s.file, aligned);
    EXPECT_EQ(s.path, w.file());
  });

  ASSERT_TRUE(lock_vault(w.state));
  const auto bytes = testing::read_text(w.file());
  ASSERT_TRUE(w.unlock());
  EXPECT_EQ(testing::read_text(w.file()), bytes);
  EXPECT_EQ(w.envelope().generation, 2u);
}

TEST_F(SessionCommandsTest, CreateRefusesWeakPasswordsAndExistingFiles) {
  EXPECT_EQ(w.create("short").error(), "创建保险库失败");
  EXPECT_FALSE(fs::exists(w.file()));

  ASSERT_TRUE(w.create());
  const auto before = testing::read_text(w.file());
  EXPECT_EQ(w.create(kOtherStrongPassword).error(), "创建保险库失败");
  EXPECT_EQ(testing::read_text(w.file()), before);
  EXPECT_TRUE(w.unlock(kStrongPassword));
}

TEST_F(SessionCommandsTest, ThrottleRefusesEvenTheRightPasswordWhileWaiting) {
  ASSERT_TRUE(w.create());
  for (int i = 1; i <= 5; ++i) EXPECT_EQ(w.unlock(kWrong).error(), "密码错误或保险库损坏") << i;
  EXPECT_EQ(unlock_failures(), 5u);
  EXPECT_EQ(*unlock_delay_remaining(w.state, w.clock), 30u);

  w.clock.advance(seconds(29) + milliseconds(500));
  EXPECT_EQ(*unlock_delay_remaining(w.state, w.clock), 1u);
  EXPECT_EQ(w.unlock().error(), "密码错误或保险库损坏");
  EXPECT_EQ(unlock_failures(), 5u);  // refused, not counted
  EXPECT_FALSE(w.has_session());

  w.clock.advance(seconds(1));
  ASSERT_TRUE(w.unlock());
  EXPECT_EQ(unlock_failures(), 0u);
  EXPECT_EQ(*unlock_delay_remaining(w.state, w.clock), 0u);
}

TEST_F(SessionCommandsTest, ConcurrentWrongAttemptsEachSeeTheOneBefore) {
  ASSERT_TRUE(w.create());
  (*w.state.unlock_throttle.lock())->failures = 4;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&] { (void)w.unlock(kWrong); });
  for (auto& t : threads) t.join();
  // The first attempt is the fifth failure and starts the wait; all others are refused by it.
  EXPECT_EQ(unlock_failures(), 5u);
  EXPECT_EQ(*unlock_delay_remaining(w.state, w.clock), 30u);
}

TEST_F(SessionCommandsTest, UnreadableFilesAndRollbacksAreRefusedUncounted) {
  ASSERT_TRUE(w.create());
  ASSERT_TRUE(w.unlock());  // generation 2, anchored
  ASSERT_TRUE(save_vault(w.state, *w.ctx));  // generation 3; .previous holds 2
  ASSERT_TRUE(lock_vault(w.state));

  // A rollback says what was found, since no password can help.
  fs::copy_file(w.file() + ".previous", w.file(), fs::copy_options::overwrite_existing);
  EXPECT_EQ(w.unlock().error(), kRefusedOlderFile);
  EXPECT_FALSE(w.has_session());
  // A wrong password does not change that, nor is it counted: the file is refused before.
  EXPECT_EQ(w.unlock(kWrong).error(), kRefusedOlderFile);
  EXPECT_FALSE(w.has_session());

  testing::write_file_text(w.file(), "{\"not\":\"a vault\"}");
  EXPECT_EQ(w.unlock().error(), "密码错误或保险库损坏");
  EXPECT_EQ(w.unlock("x", "missing.enc").error(), "密码错误或保险库损坏");
  EXPECT_EQ(unlock_failures(), 0u);
}

TEST_F(SessionCommandsTest, FailureAfterInstallLeavesNoSession) {
  ASSERT_TRUE(w.create());
  // The work database cannot be opened: a file stands where its folder belongs.
  fs::remove_all(w.dir.path() + "/data/workdb");
  testing::write_file_text(w.dir.path() + "/data/workdb", "blocker");
  EXPECT_EQ(w.unlock().error(), "密码错误或保险库损坏");
  EXPECT_FALSE(w.has_session());
  fs::remove(w.dir.path() + "/data/workdb");

  // The device check fails after the session was installed.
  w.ctx->hooks.remote_unlock.check_device_on_unlock = [](VaultState&) -> Result<std::optional<WipedString>> {
    return fail("remote_restore_device_not_authorized");
  };
  EXPECT_EQ(w.unlock().error(), "remote_restore_device_not_authorized");
  EXPECT_FALSE(w.has_session());
  // The refusal naming the sync ids reaches the page as it is.
  constexpr std::string_view kNamed = R"(remote_restore_device_not_authorized:{"account_id":"a","vault_id":"v"})";
  w.ctx->hooks.remote_unlock.check_device_on_unlock = [&](VaultState&) -> Result<std::optional<WipedString>> {
    return fail(std::string(kNamed));
  };
  EXPECT_EQ(w.unlock().error(), kNamed);
  EXPECT_FALSE(w.has_session());

  w.ctx->hooks.remote_unlock.check_device_on_unlock = [](VaultState&) -> Result<std::optional<WipedString>> {
    return fail("device_authorization_invalid");
  };
  EXPECT_EQ(w.unlock().error(), "密码错误或保险库损坏");
  EXPECT_FALSE(w.has_session());
}

TEST_F(SessionCommandsTest, LockCommandsAndTheApplicationLock) {
  int imports = 0, bridge = 0, scans = 0;
  w.state.features.on_drop(DropStage::before_session, [&] { ++imports; });
  w.state.features.on_drop(DropStage::after_session, [&] { ++bridge; });
  w.state.features.on_drop(DropStage::after_session, [&] { ++scans; });
  auto app_lock_failures = [&] { return (*w.state.app_lock_throttle.lock())->failures; };

  // Without a session lock_vault still resets the application-lock throttle.
  (*w.state.app_lock_throttle.lock())->failures = 3;
  ASSERT_TRUE(lock_vault(w.state));
  EXPECT_EQ(app_lock_failures(), 0u);
  EXPECT_EQ(lock_vault_session(w.state).error(), "保险库未解锁");

  ASSERT_TRUE(w.create());
  ASSERT_TRUE(w.unlock());
  // Enabled with a blank hash counts as no lock: the session goes.
  w.with_session([](VaultSession& s) { s.data.app_lock = {true, "   "}; });
  EXPECT_EQ(lock_vault_session(w.state), false);
  EXPECT_FALSE(w.has_session());

  ASSERT_TRUE(w.unlock());
  auto hash = hash_app_lock_password("app-secret-1", *w.ctx);
  w.with_session([&](VaultSession& s) { s.data.app_lock = {true, std::string(hash->view())}; });
  (*w.state.app_lock_throttle.lock())->failures = 2;
  EXPECT_EQ(lock_vault_session(w.state), true);
  EXPECT_EQ(app_lock_failures(), 0u);
  w.with_session([](VaultSession& s) { EXPECT_TRUE(s.interface_locked); });
  EXPECT_EQ(save_vault(w.state, *w.ctx).error(), "应用界面已锁定");

  ASSERT_TRUE(lock_vault(w.state));  // clears an interface-locked session too
  EXPECT_FALSE(w.has_session());
  // Every lock drops the import preview; the session lock without a session drops nothing more.
  EXPECT_EQ(imports, 5);
  EXPECT_EQ(bridge, 4);
  EXPECT_EQ(scans, 4);
}

TEST_F(SessionCommandsTest, PoisonedSlotsOfTheLockCommands) {
  ASSERT_TRUE(w.create());
  ASSERT_TRUE(w.unlock());
  w.state.app_lock_throttle.lock()->poison();
  EXPECT_EQ(lock_vault(w.state).error(), "应用锁状态不可用");
  EXPECT_FALSE(w.has_session());  // already gone
  testing::SessionWorld other;
  other.state.session.lock()->poison();
  EXPECT_EQ(lock_vault(other.state).error(), "保险库未解锁");
  EXPECT_EQ(lock_vault_session(other.state).error(), "保险库未解锁");
  EXPECT_EQ(save_vault(other.state, *other.ctx).error(), "保险库未解锁");
}

TEST_F(SessionCommandsTest, UnlockWritesALoginEntryNamedAfterTheHost) {
  ASSERT_TRUE(w.create());
  ASSERT_TRUE(w.unlock());
  w.with_session([](VaultSession& s) {
    ASSERT_FALSE(s.data.login_history.empty());
    EXPECT_EQ(s.data.login_history[0].device_name, testing::kHostName);
    EXPECT_EQ(s.data.login_history[0].auth_mode, "master");
  });
}

// Relative texts reach at most a bare name in the current folder; a path holding U+0000 is
// refused outright (the system would cut it there).
TEST_F(SessionCommandsTest, PathTextsNeverReachOutsideTheirPlaces) {
  const std::string base = w.dir.path();
  fs::create_directories(base + "/cwd/sub");
  fs::create_directories(base + "/etc");
  testing::write_file_text(base + "/etc/passwd", "root:x:0:0");
  testing::write_file_text(base + "/etc/passwd.enc", "{\"format\":\"not a vault\"}");
  struct PathCase {
    std::string text;
    bool exists;  // an absolute path names its own file: there is one, but it is no vault
  };
  const PathCase cases[] = {
      {"../etc/passwd", false},
      {"../etc/passwd.enc", false},
      {"../../../../../../../../" + base.substr(1) + "/etc/passwd", false},
      {" ../etc/passwd ", false},
      {"./../etc/passwd", false},
      {"sub/../../etc/passwd", false},
      {"..\\etc\\passwd", false},
      {"..", false},
      {".", false},
      {std::string("pass\0wd", 7), false},
      {base + "/etc/passwd", true},
      {base + std::string("/etc/passwd\0.enc", 16), false},
  };
  for (const PathCase& c : cases) {
    const std::string& text = c.text;
    SCOPED_TRACE(lossy_utf8(text.substr(0, text.find('\0'))) + (text.find('\0') != std::string::npos ? " NUL" : ""));
    EXPECT_EQ(vault_exists(text, *w.ctx), c.exists);
    EXPECT_EQ(w.unlock(testing::kStrongPassword, text).error(), "密码错误或保险库损坏");
  }
  EXPECT_FALSE(fs::exists(base + "/data/vaults/passwd"));
  EXPECT_FALSE(fs::exists(base + "/data/vaults/passwd.enc"));
  EXPECT_EQ(testing::read_text(base + "/etc/passwd"), "root:x:0:0");

  // Creating with U+0000 writes nothing, neither the cut name nor the whole one.
  EXPECT_EQ(w.create(testing::kStrongPassword, std::string("a\0b.enc", 7)).error(), "创建保险库失败");
  EXPECT_EQ(w.create(testing::kStrongPassword, base + std::string("/etc/a\0b.enc", 12)).error(), "创建保险库失败");
  EXPECT_FALSE(fs::exists(base + "/etc/a"));
  EXPECT_FALSE(fs::exists(base + "/data/vaults"));

  // The bare name of an older version's vault in the current folder still moves over.
  testing::SessionWorld older;
  ASSERT_TRUE(older.create(testing::kStrongPassword, "old.enc"));
  fs::copy_file(older.file("old.enc"), base + "/cwd/old.enc");
  EXPECT_TRUE(vault_exists("old.enc", *w.ctx));
  ASSERT_TRUE(w.unlock(testing::kStrongPassword, "old.enc"));
  EXPECT_TRUE(fs::exists(w.file("old.enc")));
  EXPECT_TRUE(fs::exists(base + "/cwd/old.enc"));
}

namespace {

constexpr std::string_view kSomeUuid = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";

std::string temp_name(const std::string& target_name, std::string_view uuid = kSomeUuid) {
  return "." + target_name + ".txn-" + std::string(uuid) + ".tmp";
}

// Every file below `folder` (recursively) whose name marks a temporary file of ours.
std::vector<std::string> temp_files_below(const std::string& folder) {
  std::vector<std::string> found;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.find(".txn-") != std::string::npos) found.push_back(it->path().string());
  }
  return found;
}

}  // namespace

// Temporary files that stopped saves leave behind go at the next unlock: those of this vault's
// file, its ".previous", its anchor and its device-store entries; nothing else.
TEST_F(SessionCommandsTest, UnlockRemovesOnlyOurOwnLeftoverTemporaryFiles) {
  ASSERT_TRUE(w.create());
  ASSERT_TRUE(w.unlock());
  ASSERT_TRUE(save_vault(w.state, *w.ctx));
  ASSERT_TRUE(lock_vault(w.state));
  const VaultFile file = w.envelope();
  const std::string vaults = w.dir.path() + "/data/vaults";
  const std::string anchor = rollback_anchor_path(w.file(), file.vault_id);
  const std::string anchors = platform::parent_folder(anchor);
  const std::string config = w.dir.path() + "/data/config";
  const std::string entries = config + "/device-security";
  const std::string ours_hex = hex_encode(sha256(text_bytes(file.vault_id)));
  const std::string other_hex = hex_encode(sha256(text_bytes("another-vault")));
  const std::string anchor_name = platform::file_name(anchor);

  const std::vector<std::string> ours = {
      vaults + "/" + temp_name("vault.enc"),
      vaults + "/" + temp_name("vault.enc.previous"),
      vaults + "/" + temp_name("vault.enc", "00000000-0000-4000-8000-000000000000"),
      anchors + "/" + temp_name(anchor_name),
      anchors + "/" + temp_name(anchor_name + ".previous"),
      entries + "/" + temp_name("drafts-" + ours_hex + ".dpapi"),
      entries + "/" + temp_name("sync-state-" + ours_hex + ".dpapi.previous"),
      config + "/" + temp_name("remote-unlock-devices.json"),
      config + "/" + temp_name("remote-unlock-devices.json.previous"),
  };
  const std::vector<std::string> others = {
      vaults + "/" + temp_name("other.enc"),
      vaults + "/" + temp_name("vault.enc.bak"),
      vaults + "/" + temp_name("vault.enc", "not-a-uuid"),
      vaults + "/" + temp_name("vault.enc", "0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9"),
      vaults + "/" + temp_name("vault.enc").substr(1),
      vaults + "/" + temp_name("vault.enc") + ".keep",
      vaults + "/notes.txt",
      anchors + "/" + temp_name("someone-else.anchor"),
      entries + "/" + temp_name("drafts-" + other_hex + ".dpapi"),
      entries + "/" + temp_name("-" + ours_hex + ".dpapi"),
      config + "/" + temp_name("settings.json"),
  };
  fs::create_directories(anchors);
  fs::create_directories(entries);
  for (const auto& path : ours) testing::write_file_text(path, "left over");
  for (const auto& path : others) testing::write_file_text(path, "not ours");
  const std::string folder_of_our_name = vaults + "/" + temp_name("vault.enc", "11111111-2222-4333-8444-555555555555");
  fs::create_directories(folder_of_our_name);

  // A refused unlock removes nothing.
  EXPECT_FALSE(w.unlock(kWrong));
  for (const auto& path : ours) EXPECT_TRUE(fs::exists(path)) << path;

  ASSERT_TRUE(w.unlock());
  for (const auto& path : ours) EXPECT_FALSE(fs::exists(path)) << path;
  for (const auto& path : others) EXPECT_EQ(testing::read_text(path), "not ours") << path;
  EXPECT_TRUE(fs::is_directory(folder_of_our_name));
}

namespace {

using Kind = StoppingFileOps::Kind;

struct StopPoint {
  int op;
  bool after;
  std::size_t partial;
};

}  // namespace

// Saves killed at a point chosen exactly (each file operation of a save, before and after it,
// flushes, links and renames among them, and seeded points inside writes): the vault always
// opens whole with its old or its new content, and after the next unlock no temporary file of
// ours is left.
TEST_F(SessionCommandsTest, KilledSavesLeaveTheOldOrTheNewVaultAndTheUnlockTidiesUp) {
  ASSERT_TRUE(w.create());
  ASSERT_TRUE(w.unlock());
  w.with_session([](VaultSession& s) { s.data.notification_settings.telegram_chat_id = "0"; });
  // One save recorded, to learn its file operations.
  StoppingFileOps recorder;
  w.ctx->env.files = &recorder;
  ASSERT_TRUE(save_vault(w.state, *w.ctx));
  w.ctx->env.files = &platform::system_file_ops();
  const std::vector<Kind> kinds = recorder.kinds;
  const std::vector<std::size_t> sizes = recorder.sizes;
  for (Kind needed : {Kind::sync, Kind::sync_folder, Kind::link, Kind::rename, Kind::write_all})
    EXPECT_NE(std::find(kinds.begin(), kinds.end(), needed), kinds.end()) << static_cast<int>(needed);

  std::vector<StopPoint> points;
  for (int op = 1; op <= static_cast<int>(kinds.size()); ++op) {
    points.push_back({op, false, 0});
    points.push_back({op, true, 0});
  }
  // Inside writes, at reproducible places: a fixed list of seeds.
  std::vector<int> writes;
  for (std::size_t i = 0; i < kinds.size(); ++i)
    if (kinds[i] == Kind::write_all) writes.push_back(static_cast<int>(i) + 1);
  for (std::uint32_t seed : {11u, 23u, 37u, 41u, 53u, 67u, 79u, 83u, 97u, 101u, 113u, 127u}) {
    std::mt19937 random(seed);
    const int op = writes[std::uniform_int_distribution<std::size_t>(0, writes.size() - 1)(random)];
    const std::size_t size = sizes[static_cast<std::size_t>(op) - 1];
    points.push_back({op, false, std::uniform_int_distribution<std::size_t>(0, size)(random)});
  }

  const std::string folder = w.dir.path() + "/data";
  int round = 0;
  int stopped = 0;
  for (const StopPoint& point : points) {
    SCOPED_TRACE("op " + std::to_string(point.op) + (point.after ? " after" : " before") + ", partial " +
                 std::to_string(point.partial));
    const std::string old_marker = std::to_string(round);
    const std::string new_marker = std::to_string(++round);
    close_kept_work_database();  // the child opens its own
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      StoppingFileOps stopping;
      stopping.stop_at = point.op;
      stopping.after = point.after;
      stopping.partial = point.partial;
      w.ctx->env.files = &stopping;
      w.with_session([&](VaultSession& s) { s.data.notification_settings.telegram_chat_id = new_marker; });
      ::_exit(save_vault(w.state, *w.ctx) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, WUNTRACED), child);
    if (WIFSTOPPED(status)) {
      ++stopped;
      ::kill(child, SIGKILL);
      ASSERT_EQ(::waitpid(child, &status, 0), child);
    } else {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }

    // The file in place opens whole and holds one of the two versions.
    const std::string marker = w.stored().notification_settings.telegram_chat_id;
    EXPECT_TRUE(marker == old_marker || marker == new_marker) << marker;
    ASSERT_TRUE(lock_vault(w.state));
    ASSERT_TRUE(w.unlock());
    EXPECT_EQ(temp_files_below(folder), std::vector<std::string>{});
    // The next child starts from what is on disk now.
    round = std::stoi(marker);
  }
  EXPECT_EQ(stopped, static_cast<int>(points.size()));
}

TEST(WindowsHello, UnavailableAndTheConfirmationFallsBackToUserPresence) {
  EXPECT_EQ(*windows_hello_check(), "device_not_present");
  EXPECT_EQ(verify_windows_hello().error(), "windows_hello_unavailable");
  platform::FakeUserPresence yes, no(fail(Error(platform::kConfirmationCanceled)));
  EXPECT_TRUE(confirm_with_windows_security(yes));
  EXPECT_EQ(confirm_with_windows_security(no).error(), "windows_security_confirmation_canceled");
  EXPECT_EQ(yes.calls + no.calls, 2);
  // The process's own context has no prompt yet: it fails closed.
  StoreContext ctx;
  EXPECT_EQ(confirm_with_windows_security(*ctx.presence).error(), "windows_security_confirmation_unavailable");
}

}  // namespace
}  // namespace tessaryn::vault
