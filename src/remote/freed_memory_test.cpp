// The whole client road of a released share and of a device's sync tokens, from the HTTP answer
// to the record the caller drops, leaves no copy of them in the memory this thread frees.
#include <gtest/gtest.h>

#include "remote/device_requests.hpp"
#include "remote/release.hpp"
#include "remote/remote_test_support.hpp"
#include "support/freed_blocks.hpp"

namespace tessaryn::remote {
namespace {

using testing::RemoteWorld;
using testing::TrustedDeviceWorld;

// The form a service may write: every "/" escaped.
std::string escaped_slashes(std::string text) {
  // Each insert moves the slash to at + 1, so the search goes on from at + 2; a smaller step would
  // find the same slash again for ever. In "a/b" the slash is found at 1, the text becomes "a\/b"
  // and the search resumes at 3.
  for (std::size_t at = 0; (at = text.find('/', at)) != std::string::npos; at += 2) text.insert(at, "\\");
  return text;
}

// Runs the release twice, once with the share written plainly and once with its slashes escaped,
// since an escaped string has to be rebuilt while it is read.
TEST(AnswerSecrets, AReleasedShareLeavesNoCopyInFreedMemory) {
  RemoteWorld r;
  ASSERT_TRUE(r.create());
  const std::string vault_id = r.remote_vault_id();
  const auto credential = r.w.ctx->device_store(r.w.ctx->locations()).try_local_device_credential(vault_id);
  ASSERT_TRUE(credential);
  const std::string share = "Qk/9xT2+/mW4vR8z/Lp0aE7cN1s/uJ6yH3gF5dK0bZc=";
  for (const std::string& written : {share, escaped_slashes(share)}) {
    SCOPED_TRACE(written);
    r.fakes.script("POST", std::string(testing::kKeyApi) + "/v1/vaults/unlock/release",
                   {200, R"({"server_share_version":1,"server_key_share":")" + written +
                             R"(","client_ip":"127.0.0.1","client_region":"loopback","recent_attempts":[]})"});
    // Made before the watch starts, so that only the release itself is observed.
    const std::string code = r.code();
    // Two separate 16-character pieces are looked for, so a partial copy is noticed too. Both
    // contain a "/", so in the escaped round they match the decoded share, not the body as sent.
    tessaryn::testing::FreedBlockWatch watch({share.substr(0, 16), share.substr(22, 16)});
    watch.start();
    {
      auto released = release_remote_key_share(r.keys, "acct-1", vault_id, code, credential);
      ASSERT_TRUE(released) << released.error();
      EXPECT_TRUE(released->server_key_share == share);
    }
    // Shows that freed blocks really were searched; without this an idle watch would pass the next
    // check. Both run after the inner scope has destroyed the record.
    EXPECT_GT(watch.searched(), 0u);
    EXPECT_EQ(watch.found(), std::vector<std::string>{});
  }
}

TEST(AnswerSecrets, ADevicesSyncTokensLeaveNoCopyInFreedMemory) {
  TrustedDeviceWorld t;
  const std::string device_token = "v2.dev-1.ZGV2aWNlLXN5bmMtdG9rZW4tYm9keS0wMTIzNDU2Nzg5";
  const std::string backup_token = "v2.dev-1.YmFja3VwLXVwbG9hZC10b2tlbi1ib2R5LTAxMjM0NTY3";
  // The device token is repeated under a member that the record does not have, so a value the
  // reader skips must leave no copy either.
  t.fakes.script("POST", std::string(testing::kKeyApi) + "/v1/device-authorization/vaults/acct-1/v-1/credentials",
                 {200, R"({"device_sync_token":")" + device_token + R"(","backup_upload_token":")" + backup_token +
                           R"(","unknown":")" + device_token + R"("})"});
  const DeviceAuthorizationContext context = t.trusted_context();
  // Offset 9 skips "v2.dev-1.", the start both tokens share, so each piece belongs to one token
  // only.
  tessaryn::testing::FreedBlockWatch watch({device_token.substr(9, 20), backup_token.substr(9, 20)});
  watch.start();
  {
    auto tokens = request_device_sync_credentials(context);
    ASSERT_TRUE(tokens) << tokens.error();
    EXPECT_TRUE(tokens->device_sync_token == device_token);
    EXPECT_TRUE(tokens->backup_upload_token == backup_token);
  }
  EXPECT_GT(watch.searched(), 0u);
  EXPECT_EQ(watch.found(), std::vector<std::string>{});
}

}  // namespace
}  // namespace tessaryn::remote
