/*
 * Runs the listing, opening and restoring of server vaults against fake sync and key services and
 * compares what is left behind. RemoteWorld is one device with those services, and RestoreWorld
 * adds a second device that reaches the same ones. A case seeds the fake with a file, scripts an
 * answer or adds a fault, runs the flow, and then looks at the returned text, the number of
 * requests sent, the throttle's failure count, the session or the files on disk. Request counts
 * are taken just before a refused call, so an unchanged count shows that the refusal came before
 * the network.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "remote/remote_test_support.hpp"
#include "remote/remote_session.hpp"
#include "remote/restore.hpp"
#include "remote/server_open.hpp"
#include "remote/vault_list.hpp"
#include "support/files.hpp"
#include "sync/credentials.hpp"
#include "sync/upload.hpp"
#include "vault/store/anchors.hpp"
#include "vault/store/key_header.hpp"
#include "vault/store/master_password.hpp"
#include "vault/store/session.hpp"

namespace tessaryn::remote {
namespace {

using testing::RemoteWorld;
using vault::testing::kStrongPassword;

// Tests append the percent-encoded account and "/vaults" to get the path the fake sees.
constexpr std::string_view kListPathPrefix = "/sync/api/v1/sync/accounts/";

// ---- the server vault list ----

Result<std::vector<RemoteVaultSummary>> list_on(RemoteWorld& r, std::string_view account, std::string_view code) {
  // The environment lookup is read from the context at call time, so a test can point the list at
  // another address by replacing getenv after the world was built.
  sync::SyncCallEnv call;
  call.env = r.w.ctx->model.getenv;
  return list_remote_server_vaults(account, code, call, r.w.ctx->model.getenv);
}

// Success becomes the text "listed" and a failure its restore code, so one comparison covers both
// in the tables below.
std::string listed_failure(RemoteWorld& r, std::string_view account, std::string_view code) {
  auto listed = list_on(r, account, code);
  return listed ? std::string("listed") : normalize_remote_restore_error(listed.error());
}

TEST(RemoteVaultList, AsksForTheAccountWithTheCodeAloneAndAnswersItsVaults) {
  RemoteWorld r;
  r.fakes.sync().seed_totp_secret("家庭", r.secret);
  r.fakes.sync().seed_file("家庭", "v-1", "file bytes", "tag-1", 3, r.fakes.clock().now_ms());
  // Blanks around the account and the code must be gone from the request: the path and the header
  // are compared with the bare values below.
  auto listed = list_on(r, " 家庭 ", " " + r.code() + " ");
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].account_id, "家庭");
  EXPECT_EQ((*listed)[0].vault_id, "v-1");
  // "file bytes" is 10 bytes long: 4 letters, a space and 5 letters.
  EXPECT_EQ((*listed)[0].size_bytes, 10u);
  EXPECT_EQ((*listed)[0].version_tag, "tag-1");
  const auto sent = r.fakes.requests().back();
  // The account's two characters are six UTF-8 bytes, E5 AE B6 and E5 BA AD, and each byte is
  // escaped on its own.
  EXPECT_EQ(sent.path, std::string(kListPathPrefix) + "%E5%AE%B6%E5%BA%AD/vaults");
  EXPECT_EQ(sent.header("x-totp-code"), r.code());
  // An empty header value here shows that the list is authorised by the code, with no sync token
  // beside it.
  EXPECT_EQ(sent.header("x-sync-token"), "");
  // Position 2 is right after the opening "[{", so this fixes account_id as the first member and
  // vault_id and sha256_hash as the next two.
  EXPECT_EQ(json::to_json_text(*listed).find("\"account_id\":\"家庭\",\"vault_id\":\"v-1\",\"sha256_hash\""), 2u);
}

TEST(RemoteVaultList, AnswersAndInputsMapToTheRestoreCodes) {
  RemoteWorld r;
  // The space in "a b" travels as %20, so the scripted path has to hold the encoded form to match.
  const std::string path = std::string(kListPathPrefix) + "a%20b/vaults";
  // An account the service does not know is "not found", not a wrong code.
  const std::pair<int, std::string_view> statuses[] = {
      {401, "remote_restore_auth_failed"}, {403, "remote_restore_auth_failed"}, {500, "remote_restore_auth_failed"},
      {404, "remote_restore_not_found"},
      // A service that cannot answer now (its database failing over) refused nothing: try again later.
      {502, "remote_restore_network_unavailable"}, {503, "remote_restore_network_unavailable"},
      {504, "remote_restore_network_unavailable"}};
  for (const auto& [status, expected] : statuses) {
    r.fakes.script("GET", path, {status, "{}"}, 1);
    EXPECT_EQ(listed_failure(r, "a b", "123456"), expected) << status;
  }
  struct BodyCase {
    std::string body, expected;
  };
  // An empty list is a valid answer, but a missing "vaults" member is not. An entry fails without
  // size_bytes or with -1, while a member the reader does not know is ignored.
  const std::vector<BodyCase> bodies = {
      {R"({"vaults":[]})", "listed"},
      {"{}", "remote_restore_failed"},
      {R"({"vaults":[{"account_id":"a","vault_id":"v","sha256_hash":"h","version_tag":"t","updated_at":"u"}]})",
       "remote_restore_failed"},
      {R"({"vaults":[{"account_id":"a","vault_id":"v","sha256_hash":"h","size_bytes":1,"version_tag":"t",)"
       R"("updated_at":"u","extra":true}]})",
       "listed"},
      {R"({"vaults":[{"account_id":"a","vault_id":"v","sha256_hash":"h","size_bytes":-1,"version_tag":"t",)"
       R"("updated_at":"u"}]})",
       "remote_restore_failed"},
  };
  for (const BodyCase& c : bodies) {
    r.fakes.script("GET", path, {200, c.body}, 1);
    EXPECT_EQ(listed_failure(r, "a b", "123456"), c.expected) << c.body;
  }
  // From here the input itself is refused: codes of five and seven characters, one with a letter,
  // and an account of blanks. The count must not move, since none of them may reach the service.
  const auto sent = r.fakes.requests().size();
  for (const std::string_view code : {"12345", "1234567", "12345a"})
    EXPECT_EQ(listed_failure(r, "a b", code), "remote_restore_failed") << code;
  EXPECT_EQ(listed_failure(r, "  ", "123456"), "remote_restore_failed");
  EXPECT_EQ(r.fakes.requests().size(), sent);
}

TEST(RemoteVaultList, NoAnswerIsTheNetwork) {
  RemoteWorld r;
  auto settings = r.fakes.environment();
  // Nothing listens on this port, so the connection fails without any HTTP status. The other
  // settings keep their values.
  settings["TESSARYN_SYNC_URL"] = "http://127.0.0.1:" + std::to_string(fakes::closed_loopback_port()) + "/sync";
  r.w.ctx->model.getenv = tessaryn::testing::settings_lookup(settings);
  EXPECT_EQ(listed_failure(r, "alice", "123456"), "remote_restore_network_unavailable");
}

// ---- opening from the server ----

TEST(RemoteServerOpen, OpensWithoutAFileAndItsChangesWaitForTheUpload) {
  // Follows one session from opening through a local save to the upload that makes it replaceable.
  RemoteWorld r;
  ASSERT_TRUE(r.w.create());
  // The local vault's own bytes are seeded as the server's copy, so the same password opens both,
  // and the local file can later be compared with them.
  const std::string bytes = tessaryn::testing::read_file_text(r.w.file());
  r.fakes.sync().seed_totp_secret("acct-1", r.secret);
  r.fakes.sync().seed_file("acct-1", "vault-1", bytes, "tag-1", 1, r.fakes.clock().now_ms());
  // Taken before the opening and compared after it, to show that the folder gained no file.
  const auto before = vault::testing::folder_names(std::filesystem::path(r.w.file()).parent_path().string());

  const SecretString password(kStrongPassword);
  const std::string code = r.code();
  auto opened = unlock_remote_server_vault(r.w.state, {password, "", " acct-1 ", "vault-1", code, false, ""}, *r.w.ctx,
                                           r.keys);
  ASSERT_TRUE(opened) << opened.error();
  // With remote unlock off the password alone opens the vault, so the key service is not asked.
  EXPECT_TRUE(testing::key_requests_all(r.fakes).empty());
  r.w.with_session([](vault::VaultSession& s) {
    EXPECT_EQ(s.path, "remote://acct-1/vault-1");
    EXPECT_TRUE(s.remote_ephemeral);
    EXPECT_FALSE(s.dirty);
    EXPECT_EQ(s.data.server_sync.remote_version, "tag-1");
  });
  EXPECT_EQ(vault::testing::folder_names(std::filesystem::path(r.w.file()).parent_path().string()), before);

  // Saving such a session succeeds but just marks it dirty: the local file keeps its old bytes,
  // and the changes exist in memory until the upload.
  ASSERT_TRUE(vault::save_vault(r.w.state, *r.w.ctx));
  r.w.with_session([](vault::VaultSession& s) { EXPECT_TRUE(s.dirty); });
  EXPECT_EQ(tessaryn::testing::read_file_text(r.w.file()), bytes);
  // Nothing replaces it until the server has the changes.
  EXPECT_EQ(r.w.unlock().error(), vault::kRemoteEphemeralUnsynced);
  // The upload clears the dirty flag, and that is what lets the ordinary unlock below replace the
  // session.
  auto uploaded = sync::server_sync_upload_remote_session(r.w.state, false, r.code(), *r.w.ctx,
                                                          sync::sync_env_for(*r.w.ctx));
  ASSERT_TRUE(uploaded) << uploaded.error();
  r.w.with_session([](vault::VaultSession& s) { EXPECT_FALSE(s.dirty); });
  ASSERT_TRUE(r.w.unlock());
}

// The service answers with the newest file under the header a password change on this device
// replaced: it opens with the old password, and is refused with its own text.
TEST(RemoteServerOpen, TheNewestFileUnderTheReplacedHeaderIsRefused) {
  RemoteWorld r;
  ASSERT_TRUE(r.w.create());
  ASSERT_TRUE(r.w.unlock());
  ASSERT_TRUE(vault::save_vault(r.w.state, *r.w.ctx));
  // Read before the password change, because the old header members are taken from this text.
  const std::string before = tessaryn::testing::read_file_text(r.w.file());
  ASSERT_TRUE(vault::change_master_password(r.w.state, SecretString(kStrongPassword),
                                            SecretString(vault::testing::kOtherStrongPassword), std::nullopt,
                                            *r.w.ctx));
  nlohmann::json spliced = nlohmann::json::parse(tessaryn::testing::read_file_text(r.w.file()));
  const nlohmann::json old = nlohmann::json::parse(before);
  // These four members come from the older file and the rest stays new. The old password therefore
  // still unwraps the key and the refusal has to come from the header check, not from a failed
  // decryption.
  for (const char* member : {"salt", "kdf_params", "wrapping_nonce", "wrapped_vault_key"}) spliced[member] = old[member];
  // Locked first, so that the missing session at the end shows the refused opening installed none.
  ASSERT_TRUE(vault::lock_vault(r.w.state));
  r.fakes.sync().seed_totp_secret("acct-1", r.secret);
  r.fakes.sync().seed_file("acct-1", "vault-1", spliced.dump(2), "tag-1", 1, r.fakes.clock().now_ms());

  const SecretString password(kStrongPassword);
  auto opened = unlock_remote_server_vault(r.w.state, {password, "", "acct-1", "vault-1", r.code(), false, ""},
                                           *r.w.ctx, r.keys);
  ASSERT_FALSE(opened);
  // This text reaches the caller as it is, where many other failures of the same call become the
  // general one.
  EXPECT_EQ(opened.error(), vault::kOlderKeyHeaderFromServer);
  EXPECT_FALSE(r.w.has_session());
}

TEST(RemoteServerOpen, InputAndTransportFailuresSendNothingAndCountNothing) {
  RemoteWorld r;
  const SecretString password(kStrongPassword);
  // Varies the fields that decide a refusal before the network: account, sync code, the remote
  // switch and the remote code. The sync token stays empty throughout.
  auto open = [&](std::string_view account, std::string_view sync_code, bool remote, std::string_view remote_code) {
    auto opened = unlock_remote_server_vault(r.w.state, {password, "", account, "vault-1", sync_code, remote, remote_code},
                                             *r.w.ctx, r.keys);
    return opened ? std::string("opened") : opened.error();
  };
  // An empty account, a blank sync code, and a blank remote code with remote unlock on. The last
  // would be no error with the switch off, as the wrong-size case below shows by passing an empty
  // one.
  EXPECT_EQ(open("", "123456", false, ""), kGeneralUnlockFailure);
  EXPECT_EQ(open("acct-1", "   ", false, ""), kGeneralUnlockFailure);
  EXPECT_EQ(open("acct-1", "123456", true, " "), kGeneralUnlockFailure);
  EXPECT_TRUE(r.fakes.requests().empty());

  ASSERT_TRUE(r.w.create());
  r.fakes.sync().seed_totp_secret("acct-1", r.secret);
  r.fakes.sync().seed_file("acct-1", "vault-1", tessaryn::testing::read_file_text(r.w.file()), "t", 1,
                           r.fakes.clock().now_ms());
  // Unlike the cases above, this one does send a request. The download fails its check before the
  // password is tried, so the throttle still stands at 0.
  fakes::SyncFault wrong;
  wrong.kind = "wrong_size";
  r.fakes.sync().add_fault(std::string(fakes::sync_endpoint::vault_get), wrong);
  EXPECT_EQ(open("acct-1", r.code(), false, ""), kGeneralUnlockFailure);
  EXPECT_EQ(r.w.state.unlock_throttle.lock().value()->failures, 0u);
  EXPECT_FALSE(r.w.has_session());
}

// ---- restore onto a second device ----

// A second data root beside the first, with the same services.
struct SecondDevice {
  vault::testing::SessionWorld w;
  // Sharing the lookup sends both devices to the same fake services, while each has its own
  // context and state.
  explicit SecondDevice(RemoteWorld& first) { w.ctx->model.getenv = first.w.ctx->model.getenv; }
};

// Device one creates a remote-assisted vault (its first backup puts it on the sync service);
// device two holds a credential the key service trusts for it.
struct RestoreWorld : RemoteWorld {
  // The base class is built before this member, so *this can already be handed over as a
  // RemoteWorld.
  SecondDevice two{*this};
  std::string remote_id;

  // Prepares both ends of the second device's authorisation; a restore needs the two to match.
  RestoreWorld() {
    EXPECT_TRUE(create());
    remote_id = remote_vault_id();
    const LocalDeviceCredential device = testing::test_device_credential();
    auto held = fakes.key_service().vault("acct-1");
    // The key service gets the public half under the device id, and the private half goes into
    // device two's store below. The changed record takes effect when it is put back.
    held->devices[device.device_id] = device.device_public_key;
    fakes.key_service().put_vault(*held);
    // Stored under the remote vault id, because the credential is looked up by vault and not by
    // account.
    EXPECT_TRUE(two.w.ctx->device_store(two.w.ctx->locations())
                    .upsert_local_device_credential(remote_id, LocalDeviceCredential{device.device_id, device.device_name,
                                                                                     device.device_public_key,
                                                                                     device.device_private_key.clone()}));
  }
  // The input holds a reference and views, so the password, the code and the path must live until
  // the call returns. One code serves both the sync server and the key service.
  std::string restore(std::string_view path = "restored.enc", std::string_view password = kStrongPassword) {
    const SecretString secret(password);
    const std::string typed = code();
    auto restored =
        restore_remote_server_vault(two.w.state, {secret, path, "acct-1", remote_id, typed, typed}, *two.w.ctx, keys);
    return restored ? std::string("restored") : restored.error();
  }
};

TEST(RemoteVaultRestore, WritesTheServersFileAndAnchorThenUnlocksThere) {
  RestoreWorld r;
  auto held = r.fakes.sync().account("acct-1");
  // Makes sure the first backup did reach the server, since the comparison below reads through
  // these without checking again.
  ASSERT_TRUE(held && held->vaults.count(r.remote_id) && held->vaults.at(r.remote_id).current);
  ASSERT_EQ(r.restore(), "restored");
  const std::string path = r.two.w.file("restored.enc");
  // The restored file must equal the server's bytes exactly, not be a fresh encryption of the same
  // document.
  EXPECT_EQ(tessaryn::testing::read_file_text(path), held->vaults.at(r.remote_id).current->bytes);
  EXPECT_TRUE(std::filesystem::exists(vault::rollback_anchor_path(path, r.remote_id)));
  r.two.w.with_session([&](vault::VaultSession& s) {
    // The restored vault is an ordinary synced one, in contrast to an opening from the server,
    // which sets remote_ephemeral.
    EXPECT_FALSE(s.remote_ephemeral);
    EXPECT_EQ(s.data.remote_unlock.status, "verified");
    EXPECT_EQ(s.data.server_sync.status, "synced");
  });

  // The session is closed so that the next unlock has to work from the restored file and its
  // anchor.
  ASSERT_TRUE(vault::lock_vault(r.two.w.state));
  r.next_step();
  const SecretString password(kStrongPassword);
  const std::string code = r.code();
  auto unlocked = unlock_remote_assisted_vault(r.two.w.state, {password, "restored.enc", "acct-1", r.remote_id, code},
                                               *r.two.w.ctx, r.keys);
  ASSERT_TRUE(unlocked) << unlocked.error();
  // Another restore onto the same file is refused before any request.
  const auto sent = r.fakes.requests().size();
  // The path is taken now. The unchanged count shows that this is found out before either service
  // is asked.
  EXPECT_EQ(r.restore(), "remote_restore_target_exists");
  EXPECT_EQ(r.fakes.requests().size(), sent);
}

// A remote-assisted vault opens only by this road: its unlock runs the clean-up every way of
// opening a vault runs, so the copies interrupted writes left do not pile up.
TEST(RemoteVaultRestore, TheRemoteUnlockRemovesWhatInterruptedWritesLeft) {
  RestoreWorld r;
  ASSERT_EQ(r.restore(), "restored");
  ASSERT_TRUE(vault::lock_vault(r.two.w.state));
  const std::string path = r.two.w.file("restored.enc");
  // The name is a dot, the vault's file name, ".txn-", an id and ".tmp", in the vault's own
  // folder. It is written after the restore, so its removal can be credited to the unlock.
  const std::string leftover =
      (std::filesystem::path(path).parent_path() / ".restored.enc.txn-0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9.tmp").string();
  tessaryn::testing::write_file_text(leftover, "a partial encrypted copy");
  r.next_step();
  const SecretString password(kStrongPassword);
  const std::string code = r.code();
  auto unlocked = unlock_remote_assisted_vault(r.two.w.state, {password, "restored.enc", "acct-1", r.remote_id, code},
                                               *r.two.w.ctx, r.keys);
  ASSERT_TRUE(unlocked) << unlocked.error();
  EXPECT_FALSE(std::filesystem::exists(leftover));
}

TEST(RemoteVaultRestore, ATamperedDownloadWritesNothing) {
  for (const std::string kind : {"wrong_size", "wrong_hash"}) {
    // A new world for each kind, so neither the fault nor a file from the first round can affect
    // the second.
    RestoreWorld r;
    fakes::SyncFault tamper;
    tamper.kind = kind;
    r.fakes.sync().add_fault(std::string(fakes::sync_endpoint::vault_get), tamper);
    // Both faults end in the same code, and neither may leave a file or a session on the second
    // device.
    EXPECT_EQ(r.restore(), "remote_restore_ciphertext_invalid") << kind;
    EXPECT_FALSE(std::filesystem::exists(r.two.w.file("restored.enc")));
    EXPECT_FALSE(r.two.w.has_session());
  }
}

TEST(RemoteVaultRestore, AFailedAnchorLeavesNoFileSoARetryWorks) {
  RestoreWorld r;
  // The folder may not exist yet on a device that has restored nothing, and the blocker needs it.
  std::filesystem::create_directories(std::filesystem::path(r.two.w.file()).parent_path());
  // A plain file sits where a folder is needed, so the anchor cannot be written although the vault
  // file can.
  const std::string blocker = (std::filesystem::path(r.two.w.file()).parent_path() / ".tessaryn-security").string();
  tessaryn::testing::write_file_text(blocker, "not a folder");
  EXPECT_EQ(r.restore(), "remote_restore_storage_failed");
  EXPECT_FALSE(std::filesystem::exists(r.two.w.file("restored.enc")));
  std::filesystem::remove(blocker);
  // Uses the same path again: a file left by the first try would make this answer
  // "remote_restore_target_exists".
  EXPECT_EQ(r.restore(), "restored");
}

TEST(RemoteVaultRestore, AWrongPasswordCountsAndARefusedReleaseDoesNot) {
  RestoreWorld r;
  // The share was released and the password then failed to open the vault, so this is the one
  // failure that counts here.
  EXPECT_EQ(r.restore("restored.enc", vault::testing::kOtherStrongPassword), "remote_restore_master_password_invalid");
  EXPECT_EQ(r.two.w.state.unlock_throttle.lock().value()->failures, 1u);
  // The right password is used from here on, and the key service refuses. A 500 reads as failed
  // authorisation and a 503 as an unreachable service, and the count stays at 1 through both.
  r.fakes.script("POST", "/keys/api/v1/vaults/unlock/release", {500, "{}"}, 1);
  EXPECT_EQ(r.restore(), "remote_restore_auth_failed");
  EXPECT_EQ(r.two.w.state.unlock_throttle.lock().value()->failures, 1u);
  r.fakes.script("POST", "/keys/api/v1/vaults/unlock/release", {503, "{}"}, 1);
  EXPECT_EQ(r.restore(), "remote_restore_network_unavailable");
  EXPECT_EQ(r.two.w.state.unlock_throttle.lock().value()->failures, 1u);
  EXPECT_FALSE(std::filesystem::exists(r.two.w.file("restored.enc")));
}

TEST(RemoteVaultRestore, AFirstGenerationFileWhoseDerivationFailsCountsAsAWrongPassword) {
  RestoreWorld r;
  // The server's copy replaced by a first-generation file whose key-derivation parameters no
  // derivation accepts: opening fails after the share was released, like a wrong password.
  const auto share = base64_decode(r.fakes.key_service().vault("acct-1")->server_key_share);
  ASSERT_TRUE(share);
  vault::VaultFile v1 = testing::first_generation_remote_file(R"({"vault_id":"doc-1"})", *share, r.remote_id);
  // Changed after the file was built: it still reads as a vault and fails when the key is derived.
  v1.kdf_params.time_cost = 0;
  const WipedString text = vault::write_vault_file_text(v1);
  // Takes the place of the copy the first backup put on the server for this vault.
  r.fakes.sync().seed_file("acct-1", r.remote_id, std::string(text.data(), text.size()), "tag-v1", 9,
                           r.fakes.clock().now_ms());
  EXPECT_EQ(r.restore(), "remote_restore_master_password_invalid");
  EXPECT_EQ(r.two.w.state.unlock_throttle.lock().value()->failures, 1u);
  EXPECT_FALSE(std::filesystem::exists(r.two.w.file("restored.enc")));

  // Opening it from the server counts the same way.
  ASSERT_TRUE(vault::lock_vault(r.w.state));
  const SecretString password(kStrongPassword);
  const std::string code = r.code();
  EXPECT_EQ(unlock_remote_server_vault(r.w.state, {password, "", "acct-1", r.remote_id, code, true, code}, *r.w.ctx,
                                       r.keys)
                .error(),
            kGeneralUnlockFailure);
  EXPECT_EQ(r.w.state.unlock_throttle.lock().value()->failures, 1u);
}

TEST(RemoteVaultRestore, UnusableLocksHaveTheServerFlowsCodesAndReachTheCallerMasked) {
  RestoreWorld r;
  const Clock& clock = *r.two.w.ctx->env.clock;
  // A poisoned lock stands for one that can no longer be used. The same lock gives two texts,
  // depending on whether the server flow's texts are passed in.
  r.two.w.state.unlock_throttle.lock()->poison();
  EXPECT_EQ(check_unlock_attempt(r.two.w.state, clock, kServerFlowLockTexts).error(), kUnlockStateUnavailableCode);
  EXPECT_EQ(check_unlock_attempt(r.two.w.state, clock).error(), kUnlockStateUnavailable);
  const auto sent = r.fakes.requests().size();
  // Neither flow shows its inner code to the caller: the restore answers its general failure and
  // the opening the general unlock failure. The throttle is checked first, so no request goes out.
  EXPECT_EQ(r.restore(), "remote_restore_failed");
  const SecretString password(kStrongPassword);
  const std::string code = r.code();
  EXPECT_EQ(unlock_remote_server_vault(r.two.w.state, {password, "", "acct-1", r.remote_id, code, true, code},
                                       *r.two.w.ctx, r.keys)
                .error(),
            kGeneralUnlockFailure);
  EXPECT_EQ(r.fakes.requests().size(), sent);

  // Device one's session lock this time, as the throttle was the one spoiled on device two.
  r.w.state.session.lock()->poison();
  // Stays false: the finishing step must not run when the session cannot be installed, or it would
  // reset the throttle for a vault that is not open.
  bool finished = false;
  const auto finish = [&](vault::VaultSession&) -> Result<WipedString> {
    finished = true;
    return WipedString();
  };
  EXPECT_EQ(install_unlocked_session(r.w.state, vault::VaultSession{}, *r.w.ctx, finish, kServerFlowLockTexts).error(),
            kVaultSessionUnavailable);
  EXPECT_EQ(install_unlocked_session(r.w.state, vault::VaultSession{}, *r.w.ctx, finish).error(), kVaultStateUnavailable);
  EXPECT_FALSE(finished);
}

TEST(RemoteVaultRestore, ADeviceWithoutACredentialAsksNoService) {
  RestoreWorld r;
  // Undoes what the RestoreWorld constructor stored, while the key service still knows the device.
  // The restore looks for the credential before its download; an opening from the server looks for
  // it after.
  ASSERT_TRUE(r.two.w.ctx->device_store(r.two.w.ctx->locations()).remove_local_device_credential(r.remote_id));
  const auto sent = r.fakes.requests().size();
  EXPECT_EQ(r.restore(), "remote_restore_device_not_authorized");
  EXPECT_EQ(r.fakes.requests().size(), sent);
}

TEST(RemoteServerOpen, ARemoteAssistedVaultOpensWithTheReleasedShare) {
  RestoreWorld r;
  // Creating the vault leaves device one to be locked first, so the session seen below comes from
  // the opening.
  ASSERT_TRUE(vault::lock_vault(r.w.state));
  const SecretString password(kStrongPassword);
  const std::string code = r.code();
  auto opened = unlock_remote_server_vault(r.w.state, {password, "", "acct-1", r.remote_id, code, true, code}, *r.w.ctx,
                                           r.keys);
  ASSERT_TRUE(opened) << opened.error();
  // One opening asks for one release, with no second request behind it.
  EXPECT_EQ(testing::key_requests_to(r.fakes, "/v1/vaults/unlock/release").size(), 1u);
  const vault::VaultData doc = r.doc();
  EXPECT_EQ(doc.remote_unlock.status, "verified");
  // No credential is given to the merge: this device's attempt is only "a bound device".
  ASSERT_FALSE(doc.login_history.empty());
  // The Chinese text is the general name for a bound device. It appears instead of this device's
  // own name because the merge is given a null credential.
  EXPECT_EQ(doc.login_history.front().device_name, "已绑定设备");
  r.w.with_session([&](vault::VaultSession& s) {
    EXPECT_EQ(s.path, "remote://acct-1/" + r.remote_id);
    EXPECT_TRUE(s.remote_ephemeral);
  });
}

TEST(RemoteVaultRestore, NeitherOpeningNorRestoringReplacesAnUnsyncedRemoteSession) {
  RestoreWorld r;
  r.two.w.ctx->env.new_kdf_params = vault::testing::kCheapKdf;
  ASSERT_TRUE(r.two.w.create("Correct-Horse-Battery-9", "local.enc"));
  ASSERT_TRUE(r.two.w.unlock("Correct-Horse-Battery-9", "local.enc"));
  // The flags are set by hand on a local session, which is enough to make it look like a remote
  // one with changes not yet uploaded.
  r.two.w.with_session([](vault::VaultSession& s) {
    s.remote_ephemeral = true;
    s.dirty = true;
  });
  const auto sent = r.fakes.requests().size();
  // Both flows hand this text through unchanged, so the caller learns that an upload is due.
  EXPECT_EQ(r.restore(), vault::kRemoteEphemeralUnsynced);
  const SecretString password(kStrongPassword);
  const std::string code = r.code();
  EXPECT_EQ(unlock_remote_server_vault(r.two.w.state, {password, "", "acct-1", r.remote_id, code, true, code},
                                       *r.two.w.ctx, r.keys)
                .error(),
            vault::kRemoteEphemeralUnsynced);
  // Both refusals come before any request, and the session with its unsaved changes is still there
  // afterwards.
  EXPECT_EQ(r.fakes.requests().size(), sent);
  EXPECT_TRUE(r.two.w.has_session());
}

}  // namespace
}  // namespace tessaryn::remote
