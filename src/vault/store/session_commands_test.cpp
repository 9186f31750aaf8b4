#include "vault/store/session_commands.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "vault/store/app_lock.hpp"
#include "vault/store/session.hpp"
#include "vault/store/session_test_support.hpp"

namespace tessaryn::vault {
namespace {

using namespace std::chrono;
using testing::kOtherStrongPassword;
using testing::kStrongPassword;
namespace fs = std::filesystem;

constexpr std::string_view kWrong = "Wrong-Password-Guess-77";

class SessionCommandsTest : public ::testing::Test {
 protected:
  testing::SessionWorld w;
  std::uint32_t unlock_failures() { return (*w.state.unlock_throttle.lock())->failures; }
};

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

  fs::copy_file(w.file() + ".previous", w.file(), fs::copy_options::overwrite_existing);
  EXPECT_EQ(w.unlock().error(), "密码错误或保险库损坏");
  EXPECT_FALSE(w.has_session());

  testing::write_text(w.file(), "{\"not\":\"a vault\"}");
  EXPECT_EQ(w.unlock().error(), "密码错误或保险库损坏");
  EXPECT_EQ(w.unlock("x", "missing.enc").error(), "密码错误或保险库损坏");
  EXPECT_EQ(unlock_failures(), 0u);
}

TEST_F(SessionCommandsTest, FailureAfterInstallLeavesNoSession) {
  ASSERT_TRUE(w.create());
  // The work database cannot be opened: a file stands where its folder belongs.
  fs::remove_all(w.dir.path() + "/data/workdb");
  testing::write_text(w.dir.path() + "/data/workdb", "blocker");
  EXPECT_EQ(w.unlock().error(), "密码错误或保险库损坏");
  EXPECT_FALSE(w.has_session());
  fs::remove(w.dir.path() + "/data/workdb");

  // The device check fails after the session was installed.
  w.ctx->hooks.remote_unlock.check_device_on_unlock = [](VaultState&) -> Result<std::optional<WipedString>> {
    return fail("remote_restore_device_not_authorized");
  };
  EXPECT_EQ(w.unlock().error(), "remote_restore_device_not_authorized");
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
