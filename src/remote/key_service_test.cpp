/*
 * Table tests for the key service's pure helpers: the three error maps, the two ways a request
 * body is written, the strict answer reader and the six-digit check. A row pairs one input with
 * the result expected of it, and the loops use EXPECT, so a wrong row is reported and the later
 * rows still run. No client is opened and no state is shared, so the tests can run in any order.
 * The same failure text may appear in more than one map's table with different results, because
 * each map serves a different command.
 */
#include "remote/key_service.hpp"

#include <gtest/gtest.h>

#include "remote/release.hpp"
#include "remote/service_checks.hpp"

namespace tessaryn::remote {
namespace {

// The unlock map has three outcomes: a listed code comes back unchanged, a bad challenge or device
// key becomes remote_restore_device_not_authorized, and what is left becomes the general text. For
// example, server_key_share_invalid is folded, so the user can't tell a bad share from a wrong
// password. The rollback row is a whole sentence containing kRollbackFragment, and it must survive
// in full.
TEST(RemoteUnlockErrorMap, KeepsTheServicesRefusalsAndFoldsTheRest) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"remote_unlock_unavailable", "remote_unlock_unavailable"},
      {"remote_restore_auth_failed", "remote_restore_auth_failed"},
      {"remote_restore_rate_limited", "remote_restore_rate_limited"},
      {"remote_unlock_release_invalid", "remote_unlock_release_invalid"},
      {"remote_unlock_release_rejected", "remote_unlock_release_rejected"},
      {"remote_unlock_challenge_unavailable", "remote_unlock_challenge_unavailable"},
      {"remote_unlock_release_input_invalid", "remote_unlock_release_input_invalid"},
      {"remote_restore_device_not_authorized", "remote_restore_device_not_authorized"},
      {"remote_unlock_challenge_invalid", "remote_restore_device_not_authorized"},
      {"remote_unlock_device_key_invalid", "remote_restore_device_not_authorized"},
      {"remote_ephemeral_unsynced", "remote_ephemeral_unsynced"},
      {"检测到保险箱版本回滚，请通过明确的恢复操作确认旧版本", "检测到保险箱版本回滚，请通过明确的恢复操作确认旧版本"},
      {"请等待 30 秒后再试", "密码错误或保险库损坏"},
      {"vault_file_migrate_failed", "密码错误或保险库损坏"},
      {"server_key_share_invalid", "密码错误或保险库损坏"},
      // Exact comparison: a code with something around it is not kept.
      {" remote_unlock_unavailable", "密码错误或保险库损坏"},
      {"", "密码错误或保险库损坏"},
  };
  // Streaming the input names the failing row, since the line number is the same for the whole
  // table.
  for (const auto& [failure, expected] : cases) EXPECT_EQ(normalize_remote_unlock_error(failure), expected) << failure;
}

// This map has no catch-all text: the general unlock failure and remote_unlock_init_rejected come
// back as they went in. The length, edge-space and common-fragment password messages become
// master_password_weak, while the repeated-character and strength messages keep their wording. An
// already sealed vault and an occupied name both end as remote_vault_name_occupied.
// remote_unlock_unavailable becomes remote_service_unavailable here, where the unlock map keeps
// it.
TEST(RemoteUnlockErrorMap, InitFailuresReachTheFrontEndsCodes) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"主密码至少需要 12 个字符。建议使用 16 位以上或 5-6 个随机词。", "master_password_weak"},
      {"主密码首尾不能包含空格。", "master_password_weak"},
      {"主密码包含常见弱密码片段，请换成更随机的长口令。", "master_password_weak"},
      {"主密码重复字符太多，请使用更随机的内容。", "主密码重复字符太多，请使用更随机的内容。"},
      {"主密码强度不足：建议 16 位以上并混合大小写、数字、符号，或使用 5-6 个随机词。",
       "主密码强度不足：建议 16 位以上并混合大小写、数字、符号，或使用 5-6 个随机词。"},
      {"/data/vault-2012.enc unreadable", "master_password_weak"},
      {"remote_unlock_unavailable", "remote_service_unavailable"},
      {"remote_vault_name_occupied", "remote_vault_name_occupied"},
      {"remote_unlock_init_totp_failed", "remote_totp_invalid"},
      {"remote_unlock_init_already_sealed", "remote_vault_name_occupied"},
      {"remote_unlock_init_rejected", "remote_unlock_init_rejected"},
      {"remote_unlock_totp_secret_invalid", "remote_unlock_totp_secret_invalid"},
      {"密码错误或保险库损坏", "密码错误或保险库损坏"},
      {"remote_ephemeral_unsynced", "remote_ephemeral_unsynced"},
      {"remote_unlock_registered_local_failed", "remote_unlock_registered_local_failed"},
  };
  for (const auto& [failure, expected] : cases) EXPECT_EQ(map_remote_unlock_init_error(failure), expected) << failure;
}

// Three unreachable codes, from the unlock, the list and the challenge, share
// remote_restore_network_unavailable, and the two rejected codes share remote_restore_auth_failed.
// A remote_restore_ prefix is not enough to be kept: remote_restore_identity_required is folded
// into remote_restore_failed. So is a known code with a leading space, since nothing is trimmed.
TEST(RemoteUnlockErrorMap, RestoreFailuresKeepTheirCodesAndFoldTheRest) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"remote_restore_not_found", "remote_restore_not_found"},
      {"remote_restore_target_exists", "remote_restore_target_exists"},
      {"remote_restore_ciphertext_invalid", "remote_restore_ciphertext_invalid"},
      {"remote_restore_master_password_invalid", "remote_restore_master_password_invalid"},
      {"remote_restore_credential_store_failed", "remote_restore_credential_store_failed"},
      {"remote_ephemeral_unsynced", "remote_ephemeral_unsynced"},
      {"remote_unlock_unavailable", "remote_restore_network_unavailable"},
      {"remote_vault_list_unavailable", "remote_restore_network_unavailable"},
      {"remote_unlock_challenge_unavailable", "remote_restore_network_unavailable"},
      {"remote_unlock_release_rejected", "remote_restore_auth_failed"},
      {"remote_vault_list_rejected", "remote_restore_auth_failed"},
      {"remote_restore_identity_required", "remote_restore_failed"},
      {"remote_vault_list_invalid", "remote_restore_failed"},
      {"密码错误或保险库损坏", "remote_restore_failed"},
      {"unlock_delay_30", "remote_restore_failed"},
      {" remote_restore_not_found", "remote_restore_failed"},
  };
  for (const auto& [failure, expected] : cases) EXPECT_EQ(normalize_remote_restore_error(failure), expected) << failure;
}

// Byte order puts capitals first: 'Z' is 0x5A and 'a' is 0x61, so "Zeta" is written before
// "account_id". Inside "nested", "a" moves ahead of "b". Only object members are sorted; the array
// stays [true,"x"], because the order of its elements carries meaning.
TEST(KeyServiceBodies, FreeObjectsAreSortedByteWiseAtEveryDepth) {
  // nlohmann takes a braced list for an object only when each element is a two-item list starting
  // with a string. {true, "x"} is therefore an array, while the list of "b" and "a" pairs around
  // it is an object.
  const nlohmann::json body = {{"vault_id", "v"}, {"account_id", "a"}, {"Zeta", 1},
                               {"nested", {{"b", nullptr}, {"a", {true, "x"}}}}, {"device_id", "d"}};
  EXPECT_EQ(std::string_view(sorted_json_text(body)),
            R"({"Zeta":1,"account_id":"a","device_id":"d","nested":{"a":[true,"x"],"b":null},"vault_id":"v"})");
}

// A typed record is written by its own field order, not sorted: totp_code comes third here, where
// sorted_json_text would put challenge_id second. Optionals left unset are written as null instead
// of being dropped, so the body has the same keys in each request.
TEST(KeyServiceBodies, RecordsKeepDeclarationOrderAndWriteNulls) {
  RemoteUnlockReleaseRequest release;
  release.account_id = "acct";
  release.vault_id = "vid";
  release.totp_code = "123456";
  EXPECT_EQ(std::string_view(json::to_json_text(release)),
            R"({"account_id":"acct","vault_id":"vid","totp_code":"123456","device_id":null,)"
            R"("challenge_id":null,"device_signature":null,"recovery_device":null})");
}

// Each refused row breaks one rule for the two-boolean record: a key missing, repeated, null or of
// the wrong type, or text that isn't exactly one object. An unknown key is skipped whatever it
// holds, so the service can add members without breaking this reader.
TEST(KeyServiceReaders, AreStrictAboutTheRecordAndIgnoreUnknownKeys) {
  struct Case {
    std::string_view body;
    bool valid;
  };
  const Case cases[] = {
      {R"({"available":true,"occupied":false})", true},
      {R"({"available":true,"occupied":false,"extra":{"x":[1]}})", true},
      {R"({"available":true})", false},                                  // missing
      {R"({"available":true,"available":false,"occupied":false})", false},  // repeated
      {R"({"available":null,"occupied":false})", false},                 // null
      {R"({"available":"true","occupied":false})", false},               // text for a boolean
      {R"({"available":true,"occupied":false} {})", false},              // trailing value
      {R"([true,false])", false},                                        // not an object
      {"", false},
      {"<html>", false},
  };
  for (const auto& c : cases) {
    // The second argument is the text that a failed read returns; it is the same for a missing key
    // and for a body that isn't JSON.
    auto read = json::read_answer<RemoteVaultNameStatus>(c.body, "invalid");
    EXPECT_EQ(static_cast<bool>(read), c.valid) << c.body;
    if (!read) {
      EXPECT_EQ(read.error(), "invalid");
    }
  }
}

// The version must fit 32 unsigned bits: 4294967295 is 2^32 - 1 and is read, while 4294967296 and
// -1 are refused instead of wrapping. client_ip and recent_attempts may be left out, but an
// explicit null fails the whole answer.
TEST(KeyServiceReaders, ReleaseAnswerOptionalsMayBeMissingButNotNull) {
  struct Case {
    std::string_view body;
    bool valid;
  };
  // The same share member is spliced into the rows, so the member under test decides the result;
  // one row leaves it out to show that it is required.
  const std::string share = R"("server_key_share":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=")";
  // This attempt has no device_id or failure_reason_code. The last row of the table gives both as
  // null and is valid too, so within an attempt these two may be absent or null, unlike ip, whose
  // null is refused.
  const std::string attempt_ok = R"({"request_id":"r","success":false,"ip":"1.2.3.4","created_at":"t"})";
  // The second text is the expected verdict, "1" for readable and "0" for refused; both columns
  // are strings because the bodies are joined at run time.
  const std::string cases_text[][2] = {
      {"{\"server_share_version\":3," + share + "}", "1"},
      {"{\"server_share_version\":4294967295," + share + "}", "1"},
      {"{\"server_share_version\":4294967296," + share + "}", "0"},
      {"{\"server_share_version\":-1," + share + "}", "0"},
      {"{" + share + "}", "0"},
      {R"({"server_share_version":1})", "0"},
      {"{\"server_share_version\":1," + share + ",\"client_ip\":null}", "0"},
      {"{\"server_share_version\":1," + share + ",\"recent_attempts\":null}", "0"},
      {"{\"server_share_version\":1," + share + ",\"recent_attempts\":[" + attempt_ok + "]}", "1"},
      {"{\"server_share_version\":1," + share +
           R"(,"recent_attempts":[{"request_id":"r","success":true,"ip":null,"created_at":"t"}]})",
       "0"},
      {"{\"server_share_version\":1," + share +
           R"(,"recent_attempts":[{"request_id":"r","device_id":null,"failure_reason_code":null,"success":true,"ip":"i","created_at":"t"}]})",
       "1"},
  };
  for (const auto& c : cases_text) {
    auto read = json::read_answer<RemoteUnlockReleaseResponse>(c[0], "remote_unlock_release_invalid");
    EXPECT_EQ(static_cast<bool>(read), c[1] == "1") << c[0];
  }
  // Members that were left out must read as empty values, so callers can use them without asking
  // whether the service sent them.
  auto full = json::read_answer<RemoteUnlockReleaseResponse>("{\"server_share_version\":7," + share + "}", "x");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->server_share_version, 7u);
  EXPECT_EQ(full->client_ip, "");
  EXPECT_EQ(full->client_region, "");
  EXPECT_TRUE(full->recent_attempts.empty());
}

// Space is dropped at the ends only, so "123 456" fails. Full-width digits fail as well: each
// takes three bytes in UTF-8, so the six of them are 18 bytes and none is an ASCII digit.
TEST(KeyServiceCodes, SixDigitsAfterTrimmingOnly) {
  const std::pair<std::string_view, bool> cases[] = {
      {"123456", true}, {"  123456 \n", true}, {"12345", false},  {"1234567", false},
      {"12a456", false}, {"123 456", false},  {"１２３４５６", false}, {"", false},
  };
  for (const auto& [code, ok] : cases) EXPECT_EQ(is_six_digit_code(code), ok) << code;
}

}  // namespace
}  // namespace tessaryn::remote
