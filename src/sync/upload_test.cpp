/*
 * Drives the sync upload path against the fake server that each SyncedDevice carries. A test
 * prepares the local vault, the server's copy and any fault or rollout setting, then uploads, then
 * compares four things: the returned outcome, the POST bodies the server recorded, the copy it now
 * holds, and the sync settings kept in the session. Preparation has to come before the upload it
 * is meant to affect. Devices are built inside each test or loop pass, so no state carries over
 * between rows.
 */
#include "sync/upload.hpp"

#include <gtest/gtest.h>


#include <functional>
#include <string>

#include "common/encoding.hpp"
#include "support/files.hpp"
#include "support/json.hpp"
#include "sync/merge_base.hpp"
#include "sync/record.hpp"
#include "sync/sync_test_support.hpp"
#include "vault/store/vault_file_io.hpp"

namespace tessaryn::sync {
namespace {

using vault::VaultSession;
// Asks the server for its code on each call, so one test can upload several times from the same
// device. The Result is handed back unchecked because some tests expect an error.
Result<ServerSyncOutcome> upload_now(SyncedDevice& d, bool force) {
  return server_sync_upload(d.world.state, force, d.server.code(), *d.world.ctx, d.env);
}

// Every commit writes a new file, so the command can never find the server holding the local
// file already or the local file unchanged; the rule itself still has to hold.
TEST(UploadGuard, PassesOnlyWhenTheServerCopyIsKnown) {
  // The arguments after the copy are the local hash and the hash of the last sync. No copy at all
  // passes; otherwise the server's hash must equal one of the two. An unchanged local file
  // ("local", "local") does not help when the server holds something else, an empty last sync
  // matches nothing here, and the comparison is case-sensitive, so "SERVER" fails against
  // "server".
  const ServerCopy none{};
  const ServerCopy copy{true, "server", "t", 3, {}};
  EXPECT_TRUE(upload_guard_passes(none, "local", "base"));
  EXPECT_TRUE(upload_guard_passes(copy, "local", "server"));
  EXPECT_TRUE(upload_guard_passes(copy, "server", ""));
  EXPECT_FALSE(upload_guard_passes(copy, "local", "local"));
  EXPECT_FALSE(upload_guard_passes(copy, "local", ""));
  EXPECT_FALSE(upload_guard_passes(copy, "SERVER", ""));
}

// Another device's next version of this vault, on the service with its own generation.
void seed_sealed(SyncedDevice& d, const std::function<void(vault::VaultData&)>& edit) {
  // The generation is read back out of the sealed text, so the number the service reports for the
  // copy agrees with the one inside the file.
  const std::string text = d.world.sealed_copy_text(edit);
  d.seed(text, vault::read_vault_file(text)->generation);
}

// Follows one upload through every place that must agree afterwards: the local file, the server's
// copy, the outcome, the settings and the stored merge base.
TEST(ServerSyncUpload, AFirstUploadRecordsTheSyncAndTheBase) {
  SyncedDevice d;
  auto got = upload_now(d, false);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->status, "synced");
  EXPECT_EQ(got->message, "已上传本地加密 vault.enc 到自有服务器");
  // Read after the upload, not before: a commit writes a new file, and it is that file the server
  // must hold.
  const std::string local = read_file_text(d.world.file());
  ASSERT_TRUE(d.current());
  EXPECT_TRUE(d.current()->bytes == local);
  EXPECT_EQ(got->local_hash, d.file_digest());
  EXPECT_EQ(got->remote_hash, d.current()->sha256_hash);
  const auto settings = d.settings();
  EXPECT_EQ(settings.status, "synced");
  EXPECT_EQ(settings.last_sync_hash, d.file_digest());
  EXPECT_EQ(settings.remote_version, d.current()->version_tag);
  // The first upload knows no server generation; the body keeps its documented order.
  const Json body = Json::parse(d.posts().at(0).body);
  EXPECT_TRUE(body["expected_previous_generation"].is_null());
  EXPECT_EQ(body["sync_schema"], 1);
  EXPECT_EQ(body["rekey"], false);
  // Checked on the raw text: position 0 means ciphertext_base64 is the first member sent.
  EXPECT_EQ(d.posts().at(0).body.find("{\"ciphertext_base64\""), 0u);
  // Both sides hold the same document now: it is the merge base.
  auto base = load_merge_base(d.world.device_store(), d.world.vault_id(), d.world.vault_key().span());
  // Two separate conditions: the load succeeded, and it found a stored base.
  ASSERT_TRUE(base && *base);
  EXPECT_EQ((*base)->records.size(), d.world.doc().records.size());
}

// Runs each starting situation with and without force. Without force, a server copy that is not
// the last synced one gives a conflict, which is a successful Result with status "conflict"; only
// the refused fetch is an error.
TEST(ServerSyncUpload, TheGuardNeverOverwritesAServerCopyThatChangedElsewhere) {
  enum class Expect { uploaded, conflict, refused };
  struct Row {
    const char* name;
    std::function<void(SyncedDevice&)> setup;
    Expect plain;  // without force; with force every row uploads
  };
  // ASSERT_TRUE returns from this lambda only, so a failed first sync is reported but the row
  // still runs on.
  const auto synced_once = [](SyncedDevice& d) { ASSERT_TRUE(upload_now(d, false)); };
  const Row rows[] = {
      {"no server copy", [](SyncedDevice&) {}, Expect::uploaded},
      {"server holds the last sync, local changed", [&](SyncedDevice& d) {
         synced_once(d);
         d.world.add("本机新增");
       }, Expect::uploaded},
      {"server changed elsewhere", [&](SyncedDevice& d) {
         // After the sync the server's hash equals the last sync hash; seeding breaks that
         // equality. The local file being unchanged makes no difference, so this is a conflict
         // just like the row where both sides changed.
         synced_once(d);
         d.seed("another device's file", 0);
       }, Expect::conflict},
      {"both changed", [&](SyncedDevice& d) {
         synced_once(d);
         d.world.add("本机新增");
         d.seed("another device's file", 0);
       }, Expect::conflict},
      {"a foreign copy and no last sync", [](SyncedDevice& d) { d.seed("another device's file", 0); },
       Expect::conflict},
      {"the fetch is refused (403)", [](SyncedDevice& d) {
         // The seeded copy gives the row something that could be lost: a fetch that fails must not
         // be taken for "no server copy". With force the upload goes through despite the refused
         // fetch.
         d.seed("another device's file", 0);
         d.fault(fakes::sync_endpoint::vault_get, "status", 403, "{}");
       }, Expect::refused},
  };
  for (const auto& row : rows) {
    for (const bool force : {false, true}) {
      SCOPED_TRACE(std::string(row.name) + (force ? " (force)" : ""));
      SyncedDevice d;
      row.setup(d);
      // Taken after the setup, since a setup that syncs once has already posted. The later checks
      // compare against this count and not against zero.
      const auto posts_before = d.posts().size();
      const auto server_before = d.current();
      const std::string bytes_before = d.current_bytes();
      auto got = upload_now(d, force);
      const Expect expect = force ? Expect::uploaded : row.plain;
      if (expect == Expect::refused) {
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), kFetchAuthFailed);
      } else {
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(got->status, expect == Expect::uploaded ? "synced" : "conflict");
      }
      if (expect == Expect::uploaded) {
        EXPECT_TRUE(d.current()->bytes == read_file_text(d.world.file()));
      } else {
        // The decision must fall before anything is sent: no further POST, and the server's bytes
        // as they were.
        EXPECT_EQ(d.posts().size(), posts_before);
        EXPECT_TRUE(d.current_bytes() == bytes_before);
      }
      if (expect == Expect::conflict) {
        EXPECT_EQ(got->message, "发现冲突：本地和自有服务器都有变化，请明确选择覆盖方向");
        // Reading server_before is valid here because each row that expects a conflict has put a
        // copy on the server.
        EXPECT_EQ(got->remote_hash, server_before->sha256_hash);
        EXPECT_EQ(d.settings().status, "conflict");
      }
    }
  }
}

// The first POST sends null for the expected generation; the second must name the generation that
// the first one sent, which is now the server's. The added record gives the second upload a local
// change to carry.
TEST(ServerSyncUpload, TheExpectedGenerationComesFromASecondFormatCopy) {
  SyncedDevice d;
  ASSERT_TRUE(upload_now(d, false));
  d.world.add("再来一条");
  ASSERT_TRUE(upload_now(d, false));
  const Json second = Json::parse(d.posts().back().body);
  EXPECT_EQ(second["expected_previous_generation"], Json::parse(d.posts().front().body)["generation"]);
}

TEST(ServerSyncUpload, TheAnswerMustDescribeTheBytesSent) {
  // Each row starts from a correct summary and alters one member, so an error can only come from
  // that member.
  struct Row {
    const char* name;
    std::function<void(Json&)> spoil;
    std::string_view error;  // empty: accepted
  };
  const Row rows[] = {
      {"size one short", [](Json& v) { v["size_bytes"] = v["size_bytes"].get<std::int64_t>() - 1; }, kUploadSizeMismatch},
      {"another hash", [](Json& v) { v["sha256_hash"] = std::string(64, 'a'); }, kUploadSummaryMismatch},
      {"upper-case hash", [](Json& v) {
         // The same digest in capitals must be accepted. The cast to unsigned char is needed
         // because toupper is undefined for negative char values.
         std::string h = v["sha256_hash"];
         for (char& c : h) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         v["sha256_hash"] = h;
       }, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A memory-only session uploads its envelope as it stands, so the bytes are known first.
    SyncedDevice d;
    std::string text;
    // Marks the session as remote, without which the call below is refused, and copies the
    // envelope text out, since the WipedString ends with the callback.
    d.world.with_session([&](VaultSession& s) {
      s.remote_ephemeral = true;
      const WipedString t = vault::write_vault_file_text(s.file);
      text.assign(t.data(), t.size());
    });
    Json summary = {{"sha256_hash", vault::hex_digest32(text_bytes(text))}, {"size_bytes", text.size()},
                    {"version_tag", "t"}, {"updated_at", ""}};
    row.spoil(summary);
    // The POST itself answers 200, so a rejection comes from the summary alone.
    d.fault(fakes::sync_endpoint::vault_post, "status", 200, Json{{"vault", summary}}.dump());
    const auto before = d.settings();
    auto got = server_sync_upload_remote_session(d.world.state, false, d.server.code(), *d.world.ctx, d.env);
    if (row.error.empty()) {
      ASSERT_TRUE(got) << got.error();
      // The recorded hash is the digest of the text sent, also in the row where the answer spelled
      // it in capitals.
      EXPECT_EQ(d.settings().last_sync_hash, vault::hex_digest32(text_bytes(text)));
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), row.error);
      // An answer that does not match must leave no trace of a sync: the previous hash and status
      // stay.
      EXPECT_EQ(d.settings().last_sync_hash, before.last_sync_hash);
      EXPECT_EQ(d.settings().status, before.status);
    }
  }
}

TEST(SyncVaultUpload, FallsBackToSchemaZeroOnlyForAPlainUpload) {
  struct Row {
    const char* name;
    std::uint32_t schema;
    std::uint64_t epoch;
    bool rekey;
    // 2 means the refused POST was followed by a schema 0 retry; 1 means the refusal was final.
    std::size_t posts;
    std::string_view error;  // empty: stored on the fall-back
  };
  const Row rows[] = {
      {"schema 1, epoch 1", 1, 1, false, 2, ""},
      {"schema 1, epoch 0 sent as 1", 1, 0, false, 2, ""},
      {"epoch 2", 1, 2, false, 1, kRolloutNotEnabled},
      {"schema 0", 0, 1, false, 1, kRolloutNotEnabled},
      {"re-key", 1, 1, true, 1, kRolloutWaitingForRekey},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    SyncedDevice d;
    // The first POST is refused as the server does while schema 1 is not released for the vault.
    d.fault(fakes::sync_endpoint::vault_post, "status", 426, R"({"error":"sync_schema_v1_rollout_not_enabled"})");
    const std::string text = read_file_text(d.world.file());
    const std::string digest = vault::hex_digest32(text_bytes(text));
    VaultUpload up;
    up.text = text;
    up.digest = digest;
    up.version_tag = "2025-01-01T09:30:00Z";
    const std::string code = d.server.code();
    up.totp_code = code;
    up.sync_schema = row.schema;
    up.security_epoch = row.epoch;
    up.rekey = row.rekey;
    const auto replica = [](std::string_view) -> Result<std::string> { return std::string("replica-1"); };
    // Calls the layer below the command directly, so that each row can choose schema, epoch and
    // re-key freely.
    auto got = upload_sync_vault(d.server.connection(), up, replica, d.env.call);
    const auto posts = d.posts();
    // Must stop the test on a mismatch, because posts[1] is read below.
    ASSERT_EQ(posts.size(), row.posts);
    if (row.error.empty()) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_TRUE(got->schema_rollout_waiting);
      const Json first = Json::parse(posts[0].body), second = Json::parse(posts[1].body);
      EXPECT_EQ(first["sync_schema"], 1);
      EXPECT_EQ(second["sync_schema"], 0);
      // The retry is the same operation under another schema, so it keeps the id. Its epoch is 1
      // for both accepted rows, including the one that asked for 0.
      EXPECT_EQ(second["operation_id"], first["operation_id"]);
      EXPECT_EQ(second["security_epoch"], 1);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), row.error);
    }
  }
}

// Both devices meet a vault whose schema 1 is not released. A plain upload falls back and
// succeeds, while a pending re-key must stay pending after a single POST.
TEST(ServerSyncUpload, ARolloutWaitAndAReKeyWaitAreRecorded) {
  SyncedDevice waiting;
  waiting.server.fakes.sync().set_rollout("acct-1", "vault-1", false, 0);
  auto fallback = upload_now(waiting, false);
  ASSERT_TRUE(fallback) << fallback.error();
  EXPECT_EQ(fallback->message, "新同步协议等待放行；已继续使用兼容同步");
  EXPECT_EQ(waiting.settings().status, "schema_rollout_waiting");

  SyncedDevice rekey;
  rekey.server.fakes.sync().set_rollout("acct-1", "vault-1", false, 0);
  // This status is what turns the next ordinary upload into a re-key.
  rekey.world.with_session([](VaultSession& s) { s.data.server_sync.status = "rekey_pending"; });
  auto held = upload_now(rekey, false);
  ASSERT_TRUE(held) << held.error();
  EXPECT_EQ(held->status, "rekey_pending");
  EXPECT_EQ(held->message, kRekeyWaitingMessage);
  EXPECT_EQ(rekey.settings().status, "rekey_pending");
  ASSERT_EQ(rekey.posts().size(), 1u);
  const std::string id = Json::parse(rekey.posts()[0].body)["operation_id"];
  EXPECT_EQ(id.rfind("rekey-", 0), 0u);
  // "rekey-" takes 6 characters, leaving 48 for the rest of the id.
  EXPECT_EQ(id.size(), 54u);
  // The same device at the same epoch sends the same id again.
  ASSERT_TRUE(upload_now(rekey, false));
  EXPECT_EQ(Json::parse(rekey.posts()[1].body)["operation_id"], id);
}

// Whether the vault becomes read-only depends on the copy found on the server: the first device's
// copy confirms the upgrade, the second's does not and gives an error. Force keeps the conflict
// guard from ending either upload early.
TEST(ServerSyncUpload, AnUpgradeOverANewerSchemaCopyMakesTheVaultReadOnly) {
  SyncedDevice d;
  seed_sealed(d, [](vault::VaultData&) {});
  d.server.fakes.sync().set_rollout("acct-1", "vault-1", true, 2);
  auto got = upload_now(d, true);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->status, "sync_schema_read_only");
  EXPECT_EQ(got->message, "云端保险箱已使用新同步协议；当前 Linux 版本进入只读，请升级或等待放行。");
  EXPECT_GT(got->remote_generation, 0u);
  EXPECT_EQ(d.settings().status, "sync_schema_read_only");
  // Counted before the refused add, to show that the error also left the document untouched.
  const auto records = d.world.doc().records.size();
  auto added = vault::add_record(d.world.state, d.world.input("只读时新增"), d.world.content);
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error(), kSyncSchemaReadOnly);
  EXPECT_EQ(d.world.doc().records.size(), records);

  SyncedDevice old;
  // Schema version 0 inside the sealed copy contradicts the server's claim of a newer schema.
  seed_sealed(old, [](vault::VaultData& doc) { doc.sync_metadata.schema_version = 0; });
  old.server.fakes.sync().set_rollout("acct-1", "vault-1", true, 2);
  auto unconfirmed = upload_now(old, true);
  ASSERT_FALSE(unconfirmed);
  EXPECT_EQ(unconfirmed.error(), kUpgradeConfirmationFailed);
}

TEST(ServerSyncUploadRemoteSession, UploadsTheSealedEnvelopeAndSealsAgain) {
  // A session not marked remote_ephemeral is turned away by this entry point.
  SyncedDevice plain;
  EXPECT_EQ(server_sync_upload_remote_session(plain.world.state, false, plain.server.code(), *plain.world.ctx,
                                              plain.env)
                .error(),
            kNotRemoteSession);

  SyncedDevice d;
  vault::VaultFile sent;
  d.world.with_session([&](VaultSession& s) {
    s.remote_ephemeral = true;
    s.dirty = true;
    // Copied before the upload because the session's file is replaced during it; the copy is what
    // the server must end up with.
    sent = s.file;
  });
  auto got = server_sync_upload_remote_session(d.world.state, false, d.server.code(), *d.world.ctx, d.env);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->message, "远程临时会话已上传服务器，本地仍不保留下载副本");
  const WipedString sent_text = vault::write_vault_file_text(sent);
  EXPECT_TRUE(d.current()->bytes == std::string(sent_text.data(), sent_text.size()));
  d.world.with_session([&](VaultSession& s) {
    EXPECT_FALSE(s.dirty);
    // The session was sealed once more after sending: had generation 4 gone out, the session would
    // now hold 5. The server still has the earlier envelope.
    EXPECT_EQ(s.file.generation, sent.generation + 1);
    EXPECT_EQ(s.data.server_sync.status, "remote_ephemeral_synced");
  });
}

}  // namespace
}  // namespace tessaryn::sync
