/*
 * Drives the remote-assisted unlock and the merge of the service's attempts against a RemoteWorld,
 * which joins vault state, a settable clock and a fake key service. An unlock test builds a vault,
 * locks it, then alters the file, its anchor, the device store or the service's answer, and
 * unlocks again. The error text alone does not settle a case: the tests also compare the failure
 * count, the session, the requests sent or the bytes on disk. Codes depend on the world's current
 * time step, so a test that has spent one moves on before the next. The merge tests need no world
 * and work on plain documents.
 */
#include "remote/remote_unlock.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/crypto.hpp"
#include "remote/remote_test_support.hpp"
#include "remote/store_hooks.hpp"
#include "support/files.hpp"
#include "sync_merge/recording.hpp"
#include "vault/codec/readers.hpp"
#include "vault/store/anchors.hpp"
#include "vault/store/commit.hpp"
#include "vault/store/key_header.hpp"
#include "vault/store/master_password.hpp"
#include "vault/store/session.hpp"
#include "vault/store/vault_file_io.hpp"

namespace tessaryn::remote {
namespace {

using testing::RemoteWorld;
using vault::testing::kStrongPassword;

constexpr std::string_view kUnlockReleasePath = "/keys/api/v1/vaults/unlock/release";

// Reads the count through the throttle's lock and returns a plain number, so no test holds that
// lock while the next unlock needs it.
std::uint32_t unlock_failures(RemoteWorld& r) { return r.w.state.unlock_throttle.lock().value()->failures; }

// The count carries over from one step to the next, so their order matters: three uncounted
// failures, five counted ones, a wait, then a success that clears the count.
TEST(RemoteAssistedUnlock, OnlyAReleasedShareThatDoesNotOpenCounts) {
  RemoteWorld r;
  ASSERT_TRUE(r.create());
  ASSERT_TRUE(vault::lock_vault(r.w.state));
  // A code the service refuses, and a release it cannot answer, count nothing.
  EXPECT_EQ(r.unlock("000000").error(), "remote_restore_auth_failed");
  // Scripted for a single answer, because the unlocks further down must reach the fake's own
  // release again.
  r.fakes.script("POST", std::string(kUnlockReleasePath), {500, "{}"}, 1);
  EXPECT_EQ(r.unlock(r.code()).error(), "remote_unlock_release_rejected");
  // A service that cannot answer now is unavailable, not a refusal.
  r.fakes.script("POST", std::string(kUnlockReleasePath), {503, "{}"}, 1);
  EXPECT_EQ(r.unlock(r.code()).error(), "remote_unlock_unavailable");
  EXPECT_EQ(unlock_failures(r), 0u);

  // The code is right and only the password is wrong, so the share is released and fails to open
  // the vault. That is the one kind of failure that counts.
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(r.unlock(r.code(), vault::testing::kOtherStrongPassword).error(), kGeneralUnlockFailure);
  // The clock has not moved since the fifth failure, so the whole 30 seconds are still left.
  EXPECT_EQ(vault::unlock_delay_remaining(r.w.state, r.w.clock).value(), 30u);
  // During the wait nothing goes to the service, even with the right password.
  const auto sent = testing::key_requests_all(r.fakes).size();
  // A wait gives the same text as a wrong password, so the unchanged number of requests is what
  // shows that the attempt stopped before the service.
  EXPECT_EQ(r.unlock(r.code()).error(), kGeneralUnlockFailure);
  EXPECT_EQ(testing::key_requests_all(r.fakes).size(), sent);
  // One second past the 30-second wait, the right password is accepted and takes the count from 5
  // back to 0.
  r.w.clock.advance(std::chrono::seconds(31));
  ASSERT_TRUE(r.unlock(r.code()));
  EXPECT_EQ(unlock_failures(r), 0u);
}

TEST(RemoteAssistedUnlock, WithoutThisDevicesCredentialNothingIsSent) {
  RemoteWorld r;
  ASSERT_TRUE(r.create());
  ASSERT_TRUE(vault::lock_vault(r.w.state));
  // The credential is stored under the remote vault id. Without it there is no key to sign the
  // challenge with, so the unlock has to end before its first request.
  ASSERT_TRUE(r.w.ctx->device_store(r.w.ctx->locations()).remove_local_device_credential(r.remote_vault_id()));
  const auto sent = testing::key_requests_all(r.fakes).size();
  EXPECT_EQ(r.unlock(r.code()).error(), "remote_restore_device_not_authorized");
  EXPECT_EQ(testing::key_requests_all(r.fakes).size(), sent);
  EXPECT_FALSE(r.w.has_session());
}

// No create() here: the service's vault, this device's credential and the file are planted by
// hand. They have to agree on "rv-1", on the share and on the device's public key, or the release
// or the opening fails.
TEST(RemoteAssistedUnlock, AFirstGenerationFileIsRewrittenWithItsCopyKeptAndReopens) {
  RemoteWorld r;
  const auto share = vault::testing::counting(0x40, 32);
  const LocalDeviceCredential device = testing::test_device_credential();
  fakes::FakeKeyVault held;
  held.account_id = "acct-1";
  held.vault_id = "rv-1";
  held.server_key_share = base64_encode(share);
  // The service checks codes against the world's own secret, which is what makes r.code() valid
  // for this planted vault.
  held.totp_secret = r.secret_base64();
  held.devices[device.device_id] = device.device_public_key;
  r.fakes.key_service().put_vault(held);
  ASSERT_TRUE(r.w.ctx->device_store(r.w.ctx->locations())
                  .upsert_local_device_credential("rv-1", LocalDeviceCredential{device.device_id, device.device_name,
                                                                                device.device_public_key,
                                                                                device.device_private_key.clone()}));
  // Nothing has made the vault's folder yet in this world, so it has to exist before the file is
  // written.
  std::filesystem::create_directories(std::filesystem::path(r.w.file()).parent_path());
  const WipedString text =
      vault::write_vault_file_text(testing::first_generation_remote_file(R"({"vault_id":"doc-1"})", share, "rv-1"));
  tessaryn::testing::write_file_text(r.w.file(), std::string_view(text.data(), text.size()));

  ASSERT_TRUE(r.unlock(r.code()));
  const vault::VaultFile rewritten = r.w.envelope();
  EXPECT_EQ(rewritten.format_version, 2u);
  EXPECT_EQ(rewritten.key_mode, vault::KeyMode::remote_assisted);
  // The kept copy's name goes on after this prefix, so the folder is searched instead of testing
  // one fixed path.
  bool copy_kept = false;
  for (const std::string& name : vault::testing::folder_names(std::filesystem::path(r.w.file()).parent_path().string()))
    copy_kept |= name.starts_with("vault.enc.v1-backup-");
  EXPECT_TRUE(copy_kept);
  // The document keeps its own id "doc-1", which is separate from the remote id "rv-1" used with
  // the service.
  EXPECT_EQ(r.doc().vault_id, "doc-1");
  // The first unlock read the old format; this one has to open the rewritten file with the same
  // password and share.
  ASSERT_TRUE(vault::lock_vault(r.w.state));
  ASSERT_TRUE(r.unlock(r.code()));
}

// A locked fast-forward installed a download, keeping the file it replaced as ".previous", and the
// download does not open (its generation relabelled above) or opens but was made beside that file
// (it lacks that file's change): the share the key service releases opens the replaced file, so
// the unlock puts it back and opens it, as the password-only unlock does.
TEST(RemoteAssistedUnlock, AFileALockedFastForwardReplacedGoesBackWhenTheDownloadDoesNotOpenOrWasMadeBesideIt) {
  // Marks the change that only the replaced file holds. Finding it after the unlock proves which
  // of the two files was opened.
  const vault::HlcStamp own_change{1'000, 1, "this-device"};
  struct Case {
    const char* name;
    vault::LockedDownloadRefusal why;
  };
  const Case cases[] = {
      {"relabelled above", vault::LockedDownloadRefusal::not_opened},
      {"made beside it", vault::LockedDownloadRefusal::lacks_local_changes},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RemoteWorld r;
    ASSERT_TRUE(r.create());
    const std::string path = r.w.file();
    r.w.with_session([&](vault::VaultSession& s) {
      s.data.sync_metadata.field_versions["/record_entities/own"] = own_change;
    });
    ASSERT_TRUE(vault::save_vault(r.w.state, *r.w.ctx));
    const std::string good = tessaryn::testing::read_file_text(path);
    const vault::VaultFile envelope = r.w.envelope();
    std::string bad;
    if (c.why == vault::LockedDownloadRefusal::not_opened) {
      // The generation is changed after sealing, so the file still parses but no longer opens.
      // With generation 3 in the good file, this one claims 8.
      nlohmann::json relabelled = nlohmann::json::parse(good);
      relabelled["generation"] = envelope.generation + 5;
      bad = relabelled.dump();
    } else {
      // Another device's next version of the file before this one: its own change, not this one's.
      r.w.with_session([&](vault::VaultSession& s) {
        // Sealing takes the session's own data, so that is swapped for the other device's and put
        // back at once, before the assertion, which would leave the lambda early.
        vault::VaultData kept = s.data;
        s.data.sync_metadata.field_versions.clear();
        // The stamp is later than this device's own (2'000 against 1'000), yet the own entry is
        // gone. Being newer is not enough for a download to be accepted.
        s.data.sync_metadata.field_versions["/record_entities/theirs"] = vault::HlcStamp{2'000, 1, "other-device"};
        auto sealed = vault::seal_vault_data(s, *r.w.ctx, envelope.generation + 4);
        s.data = std::move(kept);
        ASSERT_TRUE(sealed);
        const WipedString text = vault::write_vault_file_text(*sealed);
        bad.assign(text.data(), text.size());
      });
    }
    ASSERT_TRUE(vault::lock_vault(r.w.state));
    const auto bad_bytes = text_bytes(bad);
    const std::uint64_t installed_generation = vault::read_vault_file(bad)->generation;
    // Both downloads must look like an advance, or the case would test a rollback: from generation
    // 3 they stand at 8 and 7.
    ASSERT_GT(installed_generation, envelope.generation);
    // Together with the anchor written next, this leaves what a locked fast-forward leaves: the
    // download in place, the replaced file beside it and an anchor made from the download.
    ASSERT_TRUE(vault::install_synced_vault_file(path, bad_bytes, envelope.vault_id, installed_generation, r.w.ctx->env));
    ASSERT_TRUE(vault::write_rollback_anchor(path, *vault::read_vault_file(bad), vault::hex_digest32(bad_bytes),
                                             r.w.ctx->env));
    // The sync state's part: the file is the run's install, not opened yet; the refusal is noted.
    vault::SyncHooks& hooks = r.w.ctx->hooks.sync;
    // Answers with the replaced file's digest only for the exact bytes just installed. For any
    // other file the empty text says that no locked fast-forward put it there.
    hooks.locked_install_replaced = [&](std::string_view, std::string_view digest) -> std::string {
      return digest == vault::hex_digest32(bad_bytes) ? vault::hex_digest32(text_bytes(good)) : std::string();
    };
    // The real comparison of field versions is used, so the second case is decided by the missing
    // own entry and not by a canned answer.
    hooks.descends_from = [](const vault::SyncMetadata& side, const vault::SyncMetadata& ancestor) {
      return sync::descends_from(side, ancestor);
    };
    std::vector<vault::LockedDownloadRefusal> refusals;
    // The unlock reports which file it put back and why. Collecting the reasons lets the test
    // demand exactly one report, with the reason of this case.
    hooks.locked_download_refused = [&](std::string_view, std::string_view restored, vault::LockedDownloadRefusal why) {
      EXPECT_EQ(restored, vault::hex_digest32(text_bytes(good)));
      refusals.push_back(why);
    };

    auto unlocked = r.unlock(r.code());
    ASSERT_TRUE(unlocked) << unlocked.error();
    EXPECT_EQ(tessaryn::testing::read_file_text(path), good);
    EXPECT_EQ(r.doc().sync_metadata.field_versions.count("/record_entities/own"), 1u);
    EXPECT_EQ(refusals, std::vector<vault::LockedDownloadRefusal>{c.why});
    // The share did open the file that was put back, so the failed download is not held against
    // the password.
    EXPECT_EQ(unlock_failures(r), 0u);
    // The file put back has a lower generation than the download's anchor named, such as 3 against
    // 8. A second unlock works only if the first one also replaced that anchor.
    ASSERT_TRUE(vault::lock_vault(r.w.state));
    EXPECT_TRUE(r.unlock(r.code())) << "the file put back opens again under its own anchor";
  }
}

// Whoever can write the vault's folder puts an older copy back with the anchor folder removed,
// damages the file beside an older ".previous" that no locked fast-forward left, or puts a
// first-generation copy back: the remote-assisted unlock refuses each (a rollback with its own
// text), counts nothing, and moves nothing.
TEST(RemoteAssistedUnlock, RollbacksAndADamagedFileBesideAnOlderPreviousAreRefusedAndNothingMoves) {
  enum class Tamper { older_without_anchor_folder, damaged_beside_older, first_generation };
  struct Case {
    const char* name;
    Tamper tamper;
    std::string_view expected;
  };
  const Case cases[] = {
      {"older copy, anchor folder removed", Tamper::older_without_anchor_folder, kRollbackDetected},
      {"damaged file beside an older previous", Tamper::damaged_beside_older, vault::kRefusedDamagedFile},
      {"first-generation copy", Tamper::first_generation, kRollbackDetected},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RemoteWorld r;
    ASSERT_TRUE(r.create());
    const std::string path = r.w.file();
    // Each save is kept as text: saved[0] holds one added record and saved[1] both, so saved[1] is
    // the newest file and saved[0] a genuine older one.
    std::vector<std::string> saved;
    for (const char* title : {"第一条", "第二条"}) {
      r.w.with_session([&](vault::VaultSession& s) { s.data.records.emplace_back().title = title; });
      ASSERT_TRUE(vault::save_vault(r.w.state, *r.w.ctx));
      saved.push_back(tessaryn::testing::read_file_text(path));
    }
    // Read before the tampering, because the vault id is needed to find the anchor and the
    // generation to relabel above it.
    const vault::VaultFile latest = r.w.envelope();
    ASSERT_TRUE(vault::lock_vault(r.w.state));
    switch (c.tamper) {
      case Tamper::older_without_anchor_folder:
        // With the whole folder gone, no anchor names the newest generation. The unlock must still
        // call the older file a rollback and not take it as a vault seen for the first time.
        std::filesystem::remove_all(std::filesystem::path(vault::rollback_anchor_path(path, latest.vault_id)).parent_path());
        tessaryn::testing::write_file_text(path, saved[0]);
        break;
      case Tamper::damaged_beside_older: {
        // Looks like the refused download of the test above, with a file beside it that would
        // open. Here no hook names a locked fast-forward, so that file must not be put back.
        nlohmann::json relabelled = nlohmann::json::parse(saved[1]);
        relabelled["generation"] = latest.generation + 5;
        tessaryn::testing::write_file_text(path, relabelled.dump());
        tessaryn::testing::write_file_text(path + ".previous", saved[0]);
        break;
      }
      case Tamper::first_generation: {
        const WipedString text = vault::write_vault_file_text(
            testing::first_generation_remote_file("{}", vault::testing::counting(0x40, 32), latest.vault_id));
        tessaryn::testing::write_file_text(path, std::string_view(text.data(), text.size()));
        break;
      }
    }
    // Both files are read after the tampering and before the unlock, so the comparisons below show
    // changes made by the unlock alone.
    const std::string in_place = tessaryn::testing::read_file_text(path);
    const std::string beside = tessaryn::testing::read_file_text(path + ".previous");
    auto unlocked = r.unlock(r.code());
    ASSERT_FALSE(unlocked);
    EXPECT_EQ(unlocked.error(), c.expected);
    EXPECT_FALSE(r.w.has_session());
    EXPECT_EQ(unlock_failures(r), 0u);
    EXPECT_EQ(tessaryn::testing::read_file_text(path), in_place);
    EXPECT_EQ(tessaryn::testing::read_file_text(path + ".previous"), beside);
  }
}

// A password change re-wraps the same vault key: the header it replaced, spliced onto the newest
// file with an anchor that accepts it, still opens with the old password and the released share.
TEST(RemoteAssistedUnlock, TheReplacedPasswordsHeaderOnTheNewestFileIsRefusedAndSaysWhy) {
  RemoteWorld r;
  ASSERT_TRUE(r.create());
  const std::string path = r.w.file();
  ASSERT_TRUE(vault::save_vault(r.w.state, *r.w.ctx));
  const std::string before = tessaryn::testing::read_file_text(path);
  // change_master_password gets only the store context, so these hooks are its way to the key
  // service for the share.
  install_release_hooks(r.w.ctx->hooks.remote_unlock, std::make_shared<const KeyServiceEnv>(r.keys));
  r.next_step();  // the code that created it is spent
  auto changed = vault::change_master_password(r.w.state, SecretString(kStrongPassword),
                                               SecretString(vault::testing::kOtherStrongPassword), r.code(), *r.w.ctx);
  ASSERT_TRUE(changed) << changed.error();
  nlohmann::json spliced = nlohmann::json::parse(tessaryn::testing::read_file_text(path));
  const nlohmann::json old = nlohmann::json::parse(before);
  // These four members are what depends on the password; the ciphertext and the generation stay
  // the newest. As the vault key did not change, the old password unwraps it and the document
  // would open.
  for (const char* member : {"salt", "kdf_params", "wrapping_nonce", "wrapped_vault_key"}) spliced[member] = old[member];
  const std::string text = spliced.dump(2);
  ASSERT_TRUE(vault::lock_vault(r.w.state));
  tessaryn::testing::write_file_text(path, text);
  // The anchor is made from the spliced file itself, so the rollback check has nothing to object
  // to and the refusal has to come from the key header.
  ASSERT_TRUE(vault::write_rollback_anchor(path, *vault::read_vault_file(text), r.w.ctx->env));

  // The password change used up the current code, so time moves on before the unlock asks for
  // another release.
  r.next_step();
  auto unlocked = r.unlock(r.code());
  ASSERT_FALSE(unlocked);
  EXPECT_EQ(unlocked.error(), vault::kOlderKeyHeaderAtUnlock);
  EXPECT_FALSE(r.w.has_session());
  EXPECT_EQ(tessaryn::testing::read_file_text(path), text);
  EXPECT_EQ(unlock_failures(r), 0u);
}

// ---- the attempts merge ----

RemoteUnlockAttemptResponse merge_attempt(std::string id, std::optional<std::string> device, std::string ip,
                                          std::string at) {
  RemoteUnlockAttemptResponse a;
  a.request_id = std::move(id);
  a.device_id = std::move(device);
  a.ip = std::move(ip);
  a.created_at = std::move(at);
  // Set for each attempt, even the one given a reason code below, so the failure text expected
  // there comes from the reason code.
  a.success = true;
  return a;
}

// Traced by seconds: the history holds "seen" at :03 and the answer brings :05, :04, :02 and a
// second "seen" at :09. The repeated id is skipped, so the order becomes :05, :04, :03, :02; had
// it been merged, :09 would come first.
TEST(RemoteUnlockAttempts, EachAttemptIsNamedAndPlacedOnce) {
  vault::VaultData doc;
  doc.remote_unlock.account_id = "家庭";
  vault::LoginHistoryEntry known;
  known.id = "seen";
  known.occurred_at = "2025-01-01T00:00:03Z";
  doc.login_history.push_back(known);
  RemoteUnlockReleaseResponse answer;
  // The region is known only for the address this answer went to. An attempt from the same address
  // gets it, while one from elsewhere or with a blank address gets the "不可用" text.
  answer.client_ip = "203.0.113.9";
  answer.client_region = "上海";
  answer.recent_attempts = {merge_attempt("a-unbound", std::nullopt, "203.0.113.9", "2025-01-01T00:00:05Z"),
                            merge_attempt("a-other", "dev-9", "198.51.100.1", "2025-01-01T00:00:04Z"),
                            merge_attempt("a-own", "dev-1", " ", "2025-01-01T00:00:02Z"),
                            merge_attempt("seen", std::nullopt, "203.0.113.9", "2025-01-01T00:00:09Z")};
  answer.recent_attempts[1].failure_reason_code = "totp_invalid";
  const LocalDeviceCredential own = testing::test_device_credential();
  merge_remote_unlock_attempts(doc, answer, &own);

  struct Row {
    std::string id, device_id, device_name, ip, region, failure;
  };
  // The device name has three sources: no device id gives the unbound text, this device's id gives
  // its own name, and another id the generic bound text. The "seen" row shows an entry's defaults,
  // as the merge left it alone.
  const std::vector<Row> expected = {
      {"a-unbound", "unbound-device", "未绑定设备", "203.0.113.9", "上海", ""},
      {"a-other", "dev-9", "已绑定设备", "198.51.100.1", "不可用", "totp_invalid"},
      {"seen", "", "", "本机", "不可用", ""},
      {"a-own", "dev-1", own.device_name, "不可用", "不可用", ""},
  };
  ASSERT_EQ(doc.login_history.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const vault::LoginHistoryEntry& e = doc.login_history[i];
    EXPECT_EQ(e.id, expected[i].id);
    EXPECT_EQ(e.device_id, expected[i].device_id) << e.id;
    EXPECT_EQ(e.device_name, expected[i].device_name) << e.id;
    EXPECT_EQ(e.ip_address, expected[i].ip) << e.id;
    EXPECT_EQ(e.region, expected[i].region) << e.id;
    EXPECT_EQ(e.failure_code, expected[i].failure) << e.id;
    // The known entry was never given a mode or a vault name; the merged ones take theirs from the
    // release, with the account id as the name.
    if (e.id != "seen") {
      EXPECT_EQ(e.auth_mode, "master_remote_totp");
      EXPECT_EQ(e.vault_name, "家庭");
    }
  }
  // The same answer again changes nothing.
  const auto before = doc.login_history;
  // All four ids are in the history by now, so none is added and the order stays.
  merge_remote_unlock_attempts(doc, answer, &own);
  EXPECT_EQ(doc.login_history, before);
}

// 1000 old entries and two new ones make 1002, so the last two, old-998 and old-999, drop out. The
// old ones share one time, so only a stable sort makes old-997 the last.
TEST(RemoteUnlockAttempts, AFullHistoryKeepsTheNewestThousand) {
  vault::VaultData doc;
  for (int i = 0; i < 1000; ++i) {
    vault::LoginHistoryEntry e;
    e.id = "old-" + std::to_string(i);
    e.occurred_at = "2024-01-01T00:00:00Z";
    doc.login_history.push_back(e);
  }
  RemoteUnlockReleaseResponse answer;
  answer.recent_attempts = {merge_attempt("new-1", std::nullopt, "1.2.3.4", "2025-01-01T00:00:01Z"),
                            merge_attempt("new-2", std::nullopt, "1.2.3.4", "2025-01-01T00:00:00Z")};
  // Without a credential the merge still works; it just cannot recognise any attempt as this
  // device's own.
  merge_remote_unlock_attempts(doc, answer, nullptr);
  ASSERT_EQ(doc.login_history.size(), kLoginHistoryLimit);
  EXPECT_EQ(doc.login_history[0].id, "new-1");
  EXPECT_EQ(doc.login_history[1].id, "new-2");
  EXPECT_EQ(doc.login_history.back().id, "old-997");
}

}  // namespace
}  // namespace tessaryn::remote
