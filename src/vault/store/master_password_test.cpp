#include "vault/store/master_password.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/encoding.hpp"
#include "vault/store/app_lock.hpp"
#include "vault/store/session.hpp"
#include "vault/store/session_commands.hpp"
#include "vault/store/session_test_support.hpp"

namespace tessaryn::vault {
namespace {


constexpr std::string_view kShort = "主密码至少需要 12 个字符。建议使用 16 位以上或 5-6 个随机词。";
constexpr std::string_view kSpace = "主密码首尾不能包含空格。";
constexpr std::string_view kWeak = "主密码包含常见弱密码片段，请换成更随机的长口令。";
constexpr std::string_view kRepeat = "主密码重复字符太多，请使用更随机的内容。";
constexpr std::string_view kLow = "主密码强度不足：建议 16 位以上并混合大小写、数字、符号，或使用 5-6 个随机词。";

std::string problem_of(std::string_view password) {
  auto st = check_master_password_strength(password);
  return st ? std::string() : st.error();
}

TEST(MasterPasswordStrength, Rule) {
  struct Case {
    std::string_view password;
    std::string_view problem;
  };
  const Case cases[] = {
      {"Ab1!Ab1!Ab1", kShort},                // 11 bytes
      {" Ab1!Cd2@Ef3#", kSpace},              // white space checked before the fragments
      {"password-Ab1!Cd2@ ", kSpace},
      {"xxPaSsWoRd-Ab1!Cd2@", kWeak},         // any letter case
      {"Vault-CORVELUNE-2024", kWeak},
      {"aaaaaaaaaaaaaaaaaaaa", kRepeat},
      {"Ab1!Cd2@Ef3#", kLow},                 // 12-15 bytes: refused whatever the classes
      {"Ab1!Cd2@Ef3#Gh4", kLow},
      {"abcdefghijklmnop", kLow},             // 16 bytes, one class
      {"abcdefghijklmnopqrsT", ""},           // 20 bytes, two classes
      {"abcdefghijklmnop1!", ""},             // 18 bytes, three classes
      {"abcdefghijklmnopq1!", ""},
      {"amber cobalt drift lunar", ""},       // four words, 24 bytes
      {"lunar tide amber fox jam", ""},       // five words
      {"ab cd ef gh ij kl mn op", ""},        // no word over 2 bytes, but two classes at 23 bytes
      {"abcdefghijklmnopqrs", kLow},          // 19 bytes, one class
  };
  for (const Case& c : cases) EXPECT_EQ(problem_of(c.password), c.problem) << c.password;
}

// The page's own table of the rule: its fragments must be ours and every case must agree.
TEST(MasterPasswordStrength, AgreesWithTheFrontEndFixture) {
  const char* root = std::getenv("TESSARYN_SOURCE_DIR");
  ASSERT_NE(root, nullptr);
  std::ifstream in(std::string(root) + "/tests/fixtures/weak-password-fragments.json");
  ASSERT_TRUE(in);
  const nlohmann::json fixture = nlohmann::json::parse(in);
  std::vector<std::string> ours(weak_password_fragments().begin(), weak_password_fragments().end());
  EXPECT_EQ(fixture.at("fragments").get<std::vector<std::string>>(), ours);
  ASSERT_FALSE(fixture.at("cases").empty());
  for (const auto& c : fixture.at("cases")) {
    const std::string password = c.at("password").get<std::string>();
    EXPECT_EQ(problem_of(password), c.at("problem").get<std::string>()) << password;
  }
}

class ChangeMasterPasswordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(w.create());
    ASSERT_TRUE(w.unlock());  // generation 2
  }
  Status change(std::string_view current, std::string_view next, std::optional<std::string> code = std::nullopt) {
    return change_master_password(w.state, SecretString(current), SecretString(next), std::move(code), *w.ctx);
  }
  Status verify_in_session(std::string_view password) {
    Status st = ok();
    w.with_session([&](VaultSession& s) { st = verify_current_master_password(s, password, "", *w.ctx); });
    return st;
  }
  testing::SessionWorld w;
};

TEST_F(ChangeMasterPasswordTest, OldFailsNewWorksAndTheRekeyIsBookedForSync) {
  w.with_session([](VaultSession& s) {
    s.data.sync_metadata.security_epoch = 0;
    s.data.server_sync.automatic = true;
  });
  ASSERT_TRUE(change(kStrongPassword, kOtherStrongPassword));
  EXPECT_EQ(w.envelope().generation, 3u);
  w.with_session([](VaultSession& s) {
    EXPECT_EQ(s.data.sync_metadata.security_epoch, 2u);  // max(0, 1) + 1
    EXPECT_EQ(s.data.sync_metadata.security_operation_id.rfind("rekey-", 0), 0u);
    EXPECT_EQ(s.data.server_sync.status, "rekey_pending");
    EXPECT_TRUE(s.data.backup_settings.remote.pending);
  });
  EXPECT_EQ(verify_in_session(kStrongPassword).error(), "当前主密码不正确");
  EXPECT_TRUE(verify_in_session(kOtherStrongPassword));

  ASSERT_TRUE(lock_vault(w.state));
  EXPECT_FALSE(w.unlock(kStrongPassword));
  EXPECT_TRUE(w.unlock(kOtherStrongPassword));
}

TEST_F(ChangeMasterPasswordTest, RefusalsInOrderChangeNothing) {
  const auto on_disk = testing::read_text(w.file());
  auto hash = hash_app_lock_password(kOtherStrongPassword, *w.ctx);
  w.with_session([&](VaultSession& s) { s.data.app_lock = {true, std::string(hash->view())}; });
  // The application-lock clash is found before the (wrong) current password is tried.
  EXPECT_EQ(change("not the password", kOtherStrongPassword).error(), "新主密码不能与应用锁密码相同");
  EXPECT_EQ(change(kStrongPassword, "weak").error(), kShort);
  EXPECT_EQ(change("not the password", "Yet-Another-Phrase-88").error(), "当前主密码不正确");
  w.with_session([](VaultSession& s) { s.remote_ephemeral = true; });
  EXPECT_EQ(change(kStrongPassword, "weak").error(), "remote_ephemeral_read_only");
  w.with_session([](VaultSession& s) { s.remote_ephemeral = false; });
  EXPECT_EQ(testing::read_text(w.file()), on_disk);
  EXPECT_TRUE(verify_in_session(kStrongPassword));
}

TEST_F(ChangeMasterPasswordTest, AFailureAfterTheKeySwitchKeepsTheOldPassword) {
  SyncMetadata meta_before;
  w.with_session([&](VaultSession& s) { meta_before = s.data.sync_metadata; });

  // Before the write: the replica id cannot be had (its entry is not UTF-8).
  std::string vault_id;
  w.with_session([&](VaultSession& s) { vault_id = s.data.vault_id; });
  const DeviceStore store = w.ctx->device_store(w.ctx->locations());
  const auto replica_entry = *store.device_secure_store_path(kSyncReplicaEntry, vault_id);
  const std::uint8_t not_utf8[] = {0xff, 0xfe};
  ASSERT_TRUE(store.write_device_secure_blob(replica_entry, not_utf8));
  EXPECT_EQ(change(kStrongPassword, kOtherStrongPassword).error(), "sync_replica_secure_store_failed");
  EXPECT_TRUE(verify_in_session(kStrongPassword));
  ASSERT_TRUE(store.remove_device_secure_blob(replica_entry));

  // The write itself fails.
  testing::FailingFileOps failing(testing::FailingFileOps::Step::rename, 1);
  w.ctx->env.files = &failing;
  EXPECT_EQ(change(kStrongPassword, kOtherStrongPassword).error(), "保存保险库失败");
  w.ctx->env.files = &platform::system_file_ops();
  EXPECT_TRUE(verify_in_session(kStrongPassword));
  EXPECT_EQ(verify_in_session(kOtherStrongPassword).error(), "当前主密码不正确");
  w.with_session([&](VaultSession& s) {
    EXPECT_EQ(s.data.sync_metadata, meta_before);
    EXPECT_NE(s.data.server_sync.status, "rekey_pending");
  });

  // The next ordinary save writes an envelope the old password opens.
  ASSERT_TRUE(save_vault(w.state, *w.ctx));
  ASSERT_TRUE(lock_vault(w.state));
  EXPECT_TRUE(w.unlock(kStrongPassword));
}

TEST_F(ChangeMasterPasswordTest, RemoteAssistedVaultsNeedTheCodeAndTheShare) {
  // Turn the session into a remote-assisted one with a known share.
  std::vector<std::uint8_t> share(32, 7);
  w.with_session([&](VaultSession& s) {
    auto remote = create_remote_assisted_envelope("{}", testing::bytes_of(kStrongPassword), share, s.file.vault_id, 1,
                                                  w.ctx->env);
    s.file = std::move(remote->envelope);
    s.vault_key = std::move(remote->vault_key);
    s.data.remote_unlock.enabled = true;
    s.data.remote_unlock.server_url = "https://keys.example.invalid";
    s.data.remote_unlock.account_id = "acct";
    s.data.remote_unlock.vault_id = s.file.vault_id;
  });
  int releases = 0;
  bool service_up = true;
  w.ctx->hooks.remote_unlock.release_key_share = [&](const RemoteUnlockSettings&, std::string_view code,
                                       const std::optional<LocalDeviceCredential>&) -> Result<ReleasedKeyShare> {
    ++releases;
    EXPECT_EQ(code, "123456");  // trimmed
    if (!service_up) return fail("remote_unlock_unavailable");
    return ReleasedKeyShare{1, base64_encode_secret(share)};
  };
  auto verify = [&](std::string_view password, std::string_view code) {
    Status st = ok();
    w.with_session([&](VaultSession& s) { st = verify_current_master_password(s, password, code, *w.ctx); });
    return st;
  };
  EXPECT_EQ(verify("", "123456").error(), "请输入当前主密码");
  EXPECT_EQ(verify(kStrongPassword, "12345").error(), "高级安全保险箱需要 Google Authenticator 6 位验证码");
  EXPECT_EQ(releases, 0);
  EXPECT_TRUE(verify(kStrongPassword, " 123456 "));
  EXPECT_EQ(verify(kOtherStrongPassword, "123456").error(), "当前主密码不正确");
  service_up = false;
  EXPECT_EQ(verify(kStrongPassword, "123456").error(), "Google 验证失败或远程授权服务不可用");
  EXPECT_EQ(change(kStrongPassword, kOtherStrongPassword, "123456").error(), "Google 验证失败或远程授权服务不可用");
  EXPECT_EQ(change(kStrongPassword, kOtherStrongPassword, std::nullopt).error(),
            "修改高级安全保险箱主密码需要 Google Authenticator 6 位验证码");
  service_up = true;
  ASSERT_TRUE(change(kStrongPassword, kOtherStrongPassword, "123456"));
  EXPECT_TRUE(verify(kOtherStrongPassword, "123456"));
}

}  // namespace
}  // namespace tessaryn::vault
