/*
 * Tests the second password from its hash strings up to the two commands that set it and unlock
 * with it. The first tests call the hash functions directly with fixed strings and with a hash
 * made here. The fixture's tests start from a created, unlocked vault and drive the commands
 * through short helpers, checking both the answers and what the session or the stored document
 * holds afterwards. Waiting times are tested by advancing the world's own clock, so no test
 * sleeps.
 */
#include "vault/store/app_lock.hpp"

#include <gtest/gtest.h>

#include "vault/store/session.hpp"
#include "vault/store/session_commands.hpp"
#include "vault/store/session_test_support.hpp"

namespace tessaryn::vault {
namespace {

using namespace std::chrono;

TEST(VerifyPasswordHash, AcceptsTheArgon2FamilyAsTheArgon2ToolWritesIt) {
  // echo -n pw | argon2 saltsaltsalt {-id,-i,-d} -v {13,10} -t 2 -k 64 -p 1 [-l 10] -e
  const char* strings[] = {
      "$argon2id$v=19$m=64,t=2,p=1$c2FsdHNhbHRzYWx0$sN2tKWFEnpbf9xeCdd0psxxTXQCuW3WhB9LfbLRD9zM",
      "$argon2i$v=19$m=64,t=2,p=1$c2FsdHNhbHRzYWx0$8oFKF1pqoZM8GdeVYopMYxwynegZB74r99IPWTDehr0",
      "$argon2d$v=19$m=64,t=2,p=1$c2FsdHNhbHRzYWx0$HLISBmuEMjTEHxG6f7o4Aek/aygOMT59sC506PHVeyg",
      "$argon2id$v=16$m=64,t=2,p=1$c2FsdHNhbHRzYWx0$lh2jFh9LZ1F0OxsAFBnUP1+gZNr2sT9erqB4NDm884w",
      "$argon2i$v=16$m=64,t=2,p=1$c2FsdHNhbHRzYWx0$65RGCjKIs2YRcpaXhhRyfqctUJG/FoBCcBDFeK5j6fM",
      "$argon2id$v=19$m=64,t=2,p=1$c2FsdHNhbHRzYWx0$S3oGQhEka69IiA",  // a 10-byte output
  };
  for (const char* phc : strings) {
    EXPECT_TRUE(verify_password_hash(phc, "pw")) << phc;
    // The changed case shows that a well-formed string alone is not enough: the password itself is
    // compared.
    EXPECT_FALSE(verify_password_hash(phc, "pW")) << phc;
  }
}

// The entries fail at different checks: too few parts, an unknown type, an unknown version, a
// missing cost, a short output, and costs above the limits. 4294967295 still fits 32 bits, so the
// memory limit refuses it and not the number parser.
TEST(VerifyPasswordHash, RefusesWhatDoesNotParseOrCostsTooMuch) {
  const char* strings[] = {
      "",
      "pw",
      "$argon2x$v=19$m=64,t=2,p=1$c2FsdHNhbHRzYWx0$sN2tKWFEnpbf9xeCdd0psxxTXQCuW3WhB9LfbLRD9zM",
      "$argon2id$v=18$m=64,t=2,p=1$c2FsdHNhbHRzYWx0$sN2tKWFEnpbf9xeCdd0psxxTXQCuW3WhB9LfbLRD9zM",
      "$argon2id$v=19$m=64,t=2$c2FsdHNhbHRzYWx0$sN2tKWFEnpbf9xeCdd0psxxTXQCuW3WhB9LfbLRD9zM",
      "$argon2id$v=19$m=64,t=2,p=1$c2FsdHNhbHRzYWx0$S3oGQhEka69I",  // 9 bytes
      "$argon2id$v=19$m=4294967295,t=2,p=1$c2FsdHNhbHRzYWx0$sN2tKWFEnpbf9xeCdd0psxxTXQCuW3WhB9LfbLRD9zM",
      "$argon2id$v=19$m=64,t=4000000,p=1$c2FsdHNhbHRzYWx0$sN2tKWFEnpbf9xeCdd0psxxTXQCuW3WhB9LfbLRD9zM",
  };
  for (const char* phc : strings) EXPECT_FALSE(verify_password_hash(phc, "pw")) << phc;
}

TEST(VerifyPasswordHash, OurOwnHashesCarryTheirParameters) {
  testing::SessionWorld w;
  w.ctx->app_lock_params = KdfParams{19'456, 2, 1};
  auto hash = hash_app_lock_password("lock-me-1", *w.ctx);
  ASSERT_TRUE(hash);
  // rfind from position 0 matches only at the start, so this tests the prefix. The costs set above
  // must appear in it, because verifying reads them from the string and not from the context.
  EXPECT_EQ(hash->view().rfind("$argon2id$v=19$m=19456,t=2,p=1$", 0), 0u);
  EXPECT_TRUE(verify_password_hash(hash->view(), "lock-me-1"));
  EXPECT_FALSE(verify_password_hash(hash->view(), "lock-me-2"));
}

// Each test gets its own world with the vault open and the interface not locked, which configuring
// needs. The helpers wrap plain text in SecretString and pass an empty remote code.
class AppLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(w.create());
    ASSERT_TRUE(w.unlock());
  }
  Result<WipedString> configure(bool enabled, std::string_view current, std::string_view app) {
    return configure_app_lock(w.state, enabled, SecretString(current), SecretString(app), "", *w.ctx);
  }
  Result<WipedString> unlock(std::string_view app) { return unlock_app_lock(w.state, SecretString(app), *w.ctx); }
  // Read under the throttle's own lock; the temporary guard is released at the end of the
  // statement.
  std::uint32_t failures() { return (*w.state.app_lock_throttle.lock())->failures; }
  testing::SessionWorld w;
};

TEST_F(AppLockTest, ConfigureChecksInOrderAndNeverAnswersTheHash) {
  struct Case {
    std::string_view current, app, problem;
  };
  // Each row passes the checks before the one it names. Six spaces would meet the minimum length,
  // so that row shows the space check comes first; the mixed-case rows show the list is compared
  // in lower case. The last row needs a master password that passes the other rules itself.
  const Case cases[] = {
      {"wrong master", "good-lock-1", "当前主密码不正确"},
      {"", "good-lock-1", "请输入当前主密码"},
      {kStrongPassword, "      ", "应用锁密码开头和结尾不能使用空格"},
      {kStrongPassword, " good-lock-1", "应用锁密码开头和结尾不能使用空格"},
      {kStrongPassword, "12345", "应用锁密码需要 6 至 64 位"},
      {kStrongPassword, std::string_view("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"), "应用锁密码需要 6 至 64 位"},
      {kStrongPassword, "PASSWORD", "应用锁密码过于简单，请换一个不容易猜到的密码"},
      {kStrongPassword, "Admin123", "应用锁密码过于简单，请换一个不容易猜到的密码"},
      {kStrongPassword, kStrongPassword, "应用锁密码不能与主密码相同"},
  };
  for (const Case& c : cases) EXPECT_EQ(configure(true, c.current, c.app).error(), c.problem) << c.app;
  // None of the refusals above may have switched the lock on.
  w.with_session([](VaultSession& s) { EXPECT_FALSE(s.data.app_lock.enabled); });

  // Six characters counted as characters, not bytes; a simple password plus one more passes.
  for (std::string_view app : {"锁锁锁锁锁锁", "password1"}) {
    auto answer = configure(true, kStrongPassword, app);
    ASSERT_TRUE(answer) << app;
    EXPECT_EQ(std::string(answer->data(), answer->size()), R"({"enabled":true})");
  }
  // The stored document holds the second password of the loop, so setting a lock again replaces
  // the earlier one.
  EXPECT_TRUE(verify_password_hash(w.stored().app_lock.password_hash, "password1"));

  // Switching off needs the master password too.
  EXPECT_EQ(configure(false, "wrong master", "").error(), "当前主密码不正确");
  // The refused attempt left the stored lock on.
  EXPECT_TRUE(w.stored().app_lock.enabled);
  auto off = configure(false, kStrongPassword, "");
  EXPECT_EQ(std::string(off->data(), off->size()), R"({"enabled":false})");
  EXPECT_EQ(w.stored().app_lock.password_hash, "");
}

TEST_F(AppLockTest, UnlockIsThrottledAndRecorded) {
  ASSERT_TRUE(configure(true, kStrongPassword, "app-secret-1"));
  // The right password is refused as well while the interface is open, and that does not count as
  // a failure.
  EXPECT_EQ(unlock("app-secret-1").error(), "app_lock_session_unavailable");  // not interface-locked
  EXPECT_EQ(failures(), 0u);

  ASSERT_EQ(lock_vault_session(w.state), true);
  // The fifth failure starts the wait, yet it is still answered as a wrong password; the wait
  // shows from the next attempt on.
  for (int i = 1; i <= 5; ++i) EXPECT_EQ(unlock("nope-nope").error(), "app_lock_invalid") << i;
  EXPECT_EQ(unlock("app-secret-1").error(), "app_lock_wait:30");
  w.clock.advance(seconds(12));
  // 30 - 12 = 18 seconds remain. The attempt is turned away before its password is checked, so the
  // count stays at 5.
  EXPECT_EQ(unlock("nope-nope").error(), "app_lock_wait:18");
  EXPECT_EQ(failures(), 5u);
  EXPECT_EQ(*app_lock_delay_remaining(w.state, w.clock), 18u);

  // 12 + 19 = 31 seconds, just past the wait of 30.
  w.clock.advance(seconds(19));
  auto view = unlock("app-secret-1");
  ASSERT_TRUE(view);
  EXPECT_EQ(std::string(view->data(), view->size()).find("password_hash"), std::string::npos);
  EXPECT_EQ(failures(), 0u);
  w.with_session([](VaultSession& s) {
    EXPECT_FALSE(s.interface_locked);
    // Five wrong attempts and one success make six entries, so at least one more must come from
    // before them. The newest entry is first: index 0 is the success, index 1 the last wrong
    // password.
    ASSERT_GE(s.data.login_history.size(), 7u);
    EXPECT_EQ(s.data.login_history[0].auth_mode, "app_lock");
    EXPECT_TRUE(s.data.login_history[0].success);
    EXPECT_EQ(s.data.login_history[1].failure_code, "invalid_secondary_password");
    EXPECT_FALSE(s.data.login_history[1].success);
  });
}

TEST_F(AppLockTest, AMasterUnlockWithTheSamePasswordDropsTheLock) {
  auto hash = hash_app_lock_password(kStrongPassword, *w.ctx);
  // Written straight into the session, because configure_app_lock refuses a password equal to the
  // master password.
  w.with_session([&](VaultSession& s) { s.data.app_lock = {true, std::string(hash->view())}; });
  ASSERT_TRUE(save_vault(w.state, *w.ctx));
  // Closes the vault itself and not just the interface, so the next unlock takes the master
  // password and has to drop the lock.
  ASSERT_TRUE(lock_vault(w.state));
  ASSERT_TRUE(w.unlock());
  w.with_session([](VaultSession& s) {
    EXPECT_FALSE(s.data.app_lock.enabled);
    EXPECT_EQ(s.data.app_lock.password_hash, "");
  });
}

}  // namespace
}  // namespace tessaryn::vault
