/*
 * Checks profile removal from the outside: each test puts vault files into a RemovalWorld, calls
 * verify() and looks at the error text, at the requests that reached the fake key service and at
 * the failure count of the unlock throttle. The world joins a vault session with a manual clock to
 * that fake service, so waits and network answers are under the test's control. Remote cases need
 * make_remote_vault() and removal_share_answer() to agree on one share, since the envelope is
 * sealed with it.
 */
#include "remote/profile_removal.hpp"

#include <gtest/gtest.h>

#include "common/encoding.hpp"
#include "remote/remote_test_support.hpp"
#include "vault/model/constructors.hpp"
#include "vault/store/session.hpp"
#include "vault/store/session_test_support.hpp"

namespace tessaryn::remote {
namespace {

using vault::testing::kStrongPassword;

constexpr std::string_view kRemovalReleasePath = "/keys/api/v1/vaults/unlock/release";

// Bytes 1, 2, up to 32. Both the envelope and the scripted answer take the share from here; if
// they differed, the right password would no longer open the remote vault.
std::vector<std::uint8_t> removal_share() {
  std::vector<std::uint8_t> share(32);
  for (std::size_t i = 0; i < share.size(); ++i) share[i] = static_cast<std::uint8_t>(i + 1);
  return share;
}

std::string removal_share_answer() {
  return R"({"server_share_version":1,"server_key_share":")" + base64_encode(removal_share()) + R"("})";
}

struct RemovalWorld {
  vault::testing::SessionWorld w;
  fakes::FakeServices fakes;
  // Built from `fakes`, so it must stay declared after it: members are initialised in declaration
  // order.
  KeyServiceEnv keys = testing::key_env_of(fakes);

  Status verify(std::string_view password, std::string_view path, bool remote = false, std::string_view account = "",
                std::string_view vault_id = "", std::string_view code = "") {
    const SecretString secret(password);
    return verify_profile_removal_credentials(w.state, {secret, path, remote, account, vault_id, code}, *w.ctx, keys);
  }
  std::uint64_t wait() { return vault::unlock_delay_remaining(w.state, w.clock).value(); }

  // A second-generation remote-assisted vault file opened by the password and removal_share().
  std::string make_remote_vault() {
    const std::string path = w.file("remote.enc");
    // A test may call this without w.create() before it, so the directory may not exist yet.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    // The share version 1 is the one removal_share_answer() reports.
    auto made = vault::create_remote_assisted_envelope(R"({"vault_id":"rv"})", vault::testing::bytes_of(kStrongPassword),
                                                       removal_share(), "rv", 1, w.ctx->env);
    EXPECT_TRUE(made);
    EXPECT_TRUE(vault::write_vault_file_atomic(path, made->envelope, w.ctx->env));
    return path;
  }
};

TEST(ProfileRemoval, ALocalVaultWithTheRightPasswordMayGo) {
  RemovalWorld r;
  ASSERT_TRUE(r.w.create());
  EXPECT_TRUE(r.verify(kStrongPassword, "vault.enc"));
  // A local vault is proved by its password alone, with no request to the key service.
  EXPECT_TRUE(testing::key_requests_all(r.fakes).empty());
  EXPECT_EQ(r.verify("", "vault.enc").error(), "vault_profile_removal_password_required");
}

TEST(ProfileRemoval, FiveWrongPasswordsWaitThirtySecondsAndRefuseEvenTheRightOne) {
  RemovalWorld r;
  ASSERT_TRUE(r.w.create());
  // Three spaces are not an empty password: they are tried as they stand and count as a wrong one.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(r.verify("   ", "vault.enc").error(), kProfileRemovalAuthFailed);
  EXPECT_EQ(r.wait(), 30u);
  EXPECT_EQ(r.verify(kStrongPassword, "vault.enc").error(), kProfileRemovalAuthFailed);
  // One second past the 30 second wait.
  r.w.clock.advance(std::chrono::seconds(31));
  EXPECT_TRUE(r.verify(kStrongPassword, "vault.enc"));
  // Still 5: the try refused during the wait added nothing, and the success after it did not reset
  // the count.
  EXPECT_EQ(r.w.state.unlock_throttle.lock().value()->failures, 5u);
}

TEST(ProfileRemoval, FailuresThatAreNoWrongPasswordCountNothing) {
  RemovalWorld r;
  ASSERT_TRUE(r.w.create());
  const std::string remote = r.make_remote_vault();
  fakes::FakeAnswer refused{503, "{}"};
  r.fakes.script("POST", std::string(kRemovalReleasePath), refused, 10);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(r.verify(kStrongPassword, "missing.enc").error(), kProfileRemovalAuthFailed);
    // A remote-assisted file goes remote even when the caller says it is not; bad inputs send nothing.
    EXPECT_EQ(r.verify(kStrongPassword, remote, false, "acct", "rv", "12345").error(), kProfileRemovalAuthFailed);
    EXPECT_EQ(r.verify(kStrongPassword, remote, false, " ", "rv", "123456").error(), kProfileRemovalAuthFailed);
    // The one call of the round with complete input, so the only one that reaches the service and
    // gets the 503.
    EXPECT_EQ(r.verify(kStrongPassword, remote, true, "acct", "rv", "123456").error(), kProfileRemovalAuthFailed);
  }
  // Five rounds with one request each; the missing file, the five-digit code and the blank account
  // id stop before the network.
  EXPECT_EQ(testing::key_requests_all(r.fakes).size(), 5u);
  EXPECT_EQ(r.wait(), 0u);
  EXPECT_EQ(r.w.state.unlock_throttle.lock().value()->failures, 0u);
}

TEST(ProfileRemoval, ARemoteVaultOpensWithTheReleasedShare) {
  RemovalWorld r;
  const std::string remote = r.make_remote_vault();
  r.fakes.script("POST", std::string(kRemovalReleasePath), {200, removal_share_answer()}, 2);
  // The padded ids and code must be trimmed before release_remote_key_share, which sends them as
  // given; the body below shows them bare.
  EXPECT_TRUE(r.verify(kStrongPassword, remote, false, " acct ", " rv ", " 123456 "));
  const auto sent = testing::key_requests_all(r.fakes);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].body.find(R"("account_id":"acct","vault_id":"rv","totp_code":"123456")"), std::string::npos);
  // The share with a wrong password: a failed unlock.
  EXPECT_EQ(r.verify("Wrong-Password-Here-1", remote, true, "acct", "rv", "123456").error(), kProfileRemovalAuthFailed);
  // The successful check before it left the count at 0, so the wrong password makes it 1.
  EXPECT_EQ(r.w.state.unlock_throttle.lock().value()->failures, 1u);
}

TEST(ProfileRemoval, ALocalVaultNeverPassesTheRemotePath) {
  RemovalWorld r;
  ASSERT_TRUE(r.w.create());
  r.fakes.script("POST", std::string(kRemovalReleasePath), {200, removal_share_answer()});
  // Password and share answer are both good, yet the caller's remote flag on a local file is
  // refused, not ignored.
  EXPECT_EQ(r.verify(kStrongPassword, "vault.enc", true, "acct", "rv", "123456").error(), kProfileRemovalAuthFailed);
}

TEST(ProfileRemoval, LeavesTheUnlockedVaultAlone) {
  RemovalWorld r;
  ASSERT_TRUE(r.w.create());
  ASSERT_TRUE(r.w.create(kStrongPassword, "other.enc"));
  ASSERT_TRUE(r.w.unlock());
  // Opens a second vault file while a session is active; the session must still be there
  // afterwards.
  EXPECT_TRUE(r.verify(kStrongPassword, "other.enc"));
  EXPECT_TRUE(r.w.has_session());
}

}  // namespace
}  // namespace tessaryn::remote
