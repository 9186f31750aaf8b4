/*
 * Drives the server backup operations (upload, retry of a pending backup, first backup, list,
 * prune and restore) against a fake server and compares what they answer with the local file, the
 * saved document and the requests the server recorded. Faults and marks are set up before the call
 * under test, so an assertion afterwards shows what that call did to them. Tests and table rows
 * build their own device, so nothing carries over from one to the next. The restore tests share a
 * fixture that starts with two backups already uploaded.
 */
#include "sync/backups.hpp"

#include <gtest/gtest.h>


#include <string>

#include "common/encoding.hpp"
#include "support/files.hpp"
#include "support/json.hpp"
#include "sync/install.hpp"
#include "sync/merge_base.hpp"
#include "sync/sync_test_support.hpp"
#include "vault/store/vault_file_io.hpp"

namespace tessaryn::sync {
namespace {

using vault::VaultSession;
// Hands over the fake server's own current code, so an error seen by a test comes from the fault
// or server state it arranged. The Result is passed on unopened because the failure tests need its
// error.
Result<ServerSyncBackup> back_up(SyncedDevice& d) {
  return server_sync_upload_backup(d.world.state, d.server.code(), *d.world.ctx, d.env);
}

// Matches the end of the path, which keeps the two backup endpoints apart: a path ending in
// "/backups/old" does not end in "/backups". The matches are copies in recorded order, so back()
// is the latest one.
std::vector<fakes::RecordedRequest> requests_to(SyncedDevice& d, std::string_view method, std::string_view tail) {
  std::vector<fakes::RecordedRequest> out;
  for (auto& r : d.server.sync_requests())
    if (r.method == method && r.path.ends_with(tail)) out.push_back(r);
  return out;
}

TEST(ServerBackupUpload, StoresABackupThatIsTheCurrentVersion) {
  SyncedDevice d;
  // The count is set before the upload so that the DELETE body checked below can be traced to this
  // setting.
  d.world.with_session([](VaultSession& s) { s.data.backup_settings.remote.keep_latest = 5; });
  auto got = back_up(d);
  ASSERT_TRUE(got) << got.error();
  const std::string local = read_file_text(d.world.file());
  // Compared inside EXPECT_TRUE, because EXPECT_EQ would print both whole files on a mismatch.
  EXPECT_TRUE(d.current_bytes() == local);
  ASSERT_EQ(d.served()->backups.size(), 1u);
  EXPECT_EQ(got->id, d.served()->backups[0].id);
  EXPECT_FALSE(got->schema_rollout_waiting);
  const auto s = d.settings();
  EXPECT_EQ(s.status, "synced");
  // The recorded hash is taken over the bytes of the vault file, not over its decrypted content.
  EXPECT_EQ(s.last_sync_hash, vault::hex_digest32(text_bytes(local)));
  EXPECT_FALSE(s.backup_upload_token.empty());
  // Pruned with the remote target's count; the backup body carries no expected generation.
  const auto pruned = requests_to(d, "DELETE", "/backups/old");
  ASSERT_EQ(pruned.size(), 1u);
  // Comparing the whole object also fails the test if the body gains another member.
  EXPECT_EQ(Json::parse(pruned[0].body), (Json{{"keep_latest", 5}}));
  EXPECT_FALSE(Json::parse(requests_to(d, "POST", "/backups").at(0).body).contains("expected_previous_generation"));
  // Two things are checked: that the load worked, and that it found a merge base. The upload has
  // to leave one behind.
  auto base = load_merge_base(d.world.device_store(), d.world.vault_id(), d.world.vault_key().span());
  ASSERT_TRUE(base && *base);
}

// The dividing line is the server's acceptance of the POST. A run that fails without it restores
// the earlier marks, while a 200 whose summary cannot be used leaves the backup pending, since the
// server may hold it already.
TEST(ServerBackupUpload, FailuresPutTheMarksBackOrLeaveTheBackupPending) {
  struct Row {
    const char* name;
    std::function<void(SyncedDevice&)> setup;
    std::string_view error;
    bool pending_after;  // false: the marks as they were
  };
  // The inner lambda captures status and body by value because it runs later, from the row, when
  // the arguments of this call are gone.
  const auto post_answer = [](int status, std::string body) {
    return [status, body](SyncedDevice& d) {
      d.fault(fakes::sync_endpoint::backups_post, "status", status, body);
    };
  };
  // The last two rows answer 200 and still fail: one has no "vault" member, and the other names a
  // current version with hash "x", which cannot be the digest of the uploaded file.
  const Row rows[] = {
      {"the POST fails", post_answer(500, "{}"), kUploadFailed, false},
      {"the server changed elsewhere", [](SyncedDevice& d) { d.seed("another device's file", 0); },
       kServerSyncConflict, false},
      {"the fetch is refused", [](SyncedDevice& d) {
         // An upload also fetches the server's current version, so a refused GET ends it with the
         // fetch's own error text.
         d.fault(fakes::sync_endpoint::vault_get, "status", 403, "{}");
       }, kFetchAuthFailed, false},
      {"no current version in the answer",
       post_answer(200, R"({"backup":{"id":"b","sha256_hash":"x","size_bytes":1,"version_tag":"t","created_at":"c"}})"),
       kSummaryMissing, true},
      {"another current version", post_answer(200, R"({"backup":{"id":"b","sha256_hash":"x","size_bytes":1,)"
                                                   R"("version_tag":"t","created_at":"c"},"vault":{"sha256_hash":"x",)"
                                                   R"("size_bytes":1,"version_tag":"t","updated_at":""}})"),
       kUploadSummaryMismatch, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    SyncedDevice d;
    // These starting marks differ from the ones a run writes, so restored marks can be told from
    // new ones. For example, "configured" must come back where a run would otherwise leave
    // "backup_pending".
    d.world.with_session([](VaultSession& s) {
      s.data.backup_settings.remote.last_backup_at = "2024-12-31T00:00:00Z";
      s.data.backup_settings.remote.pending = true;
      s.data.server_sync.status = "configured";
    });
    row.setup(d);
    auto got = back_up(d);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), row.error);
    const auto doc = d.world.doc();
    // Pending is true in both branches because it was true at the start. The status is what tells
    // a restored document from one left pending by the run.
    if (row.pending_after) {
      EXPECT_TRUE(doc.backup_settings.remote.pending);
      EXPECT_EQ(doc.server_sync.status, "backup_pending");
    } else {
      EXPECT_EQ(doc.backup_settings.remote.last_backup_at, "2024-12-31T00:00:00Z");
      EXPECT_TRUE(doc.backup_settings.remote.pending);
      EXPECT_EQ(doc.server_sync.status, "configured");
      // Zero requests is right for a run that stops before its POST; two would mean that a failed
      // POST was sent again.
      EXPECT_TRUE(requests_to(d, "POST", "/backups").size() <= 1u);
    }
  }
}

// Pruning comes after the backup is stored, so a 500 from it changes neither the successful answer
// nor the "synced" status.
TEST(ServerBackupUpload, APruningFailureStillAnswersTheBackup) {
  SyncedDevice d;
  d.fault(fakes::sync_endpoint::backups_delete_old, "status", 500, "{}");
  auto got = back_up(d);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(d.settings().status, "synced");
}

TEST(RetryPendingRemoteBackup, RunsOnlyWhenDueAndNeverAsksForACode) {
  // Sets the marks that make a retry due. The first block then spoils one condition at a time to
  // get "idle".
  const auto pending_on_change = [](VaultSession& s) {
    auto& remote = s.data.backup_settings.remote;
    remote.enabled = remote.automatic = remote.pending = true;
    remote.trigger = "on_change";
  };
  {
    SyncedDevice d;
    d.world.with_session([&](VaultSession& s) {
      pending_on_change(s);
      s.data.server_sync.automatic = true;
    });
    EXPECT_EQ(*retry_pending_remote_backup(d.world.state, *d.world.ctx, d.env), "idle");
    // Automatic sync is switched off again here, so the "interval" trigger alone accounts for the
    // second "idle".
    d.world.with_session([&](VaultSession& s) {
      s.data.server_sync.automatic = false;
      s.data.backup_settings.remote.trigger = "interval";
    });
    EXPECT_EQ(*retry_pending_remote_backup(d.world.state, *d.world.ctx, d.env), "idle");
    // Being idle also means that nothing was sent, not even a read.
    EXPECT_TRUE(d.server.sync_requests().empty());
  }
  {
    // Without a stored backup token the run needs a code it is not given.
    SyncedDevice d;
    d.world.with_session(pending_on_change);
    EXPECT_EQ(*retry_pending_remote_backup(d.world.state, *d.world.ctx, d.env), "pending");
    EXPECT_EQ(d.settings().status, "backup_pending");
  }
  {
    SyncedDevice d;
    // With the device authorised, the same retry that stayed pending above finishes without a
    // code.
    d.authorise_device();
    d.world.with_session(pending_on_change);
    d.world.add("待备份");
    // The marks are set again after the add, so the retry starts from them whatever the add did to
    // them.
    d.world.with_session(pending_on_change);
    EXPECT_EQ(*retry_pending_remote_backup(d.world.state, *d.world.ctx, d.env), "synced");
    EXPECT_TRUE(d.current_bytes() == read_file_text(d.world.file()));
    // A server copy changed elsewhere is not overwritten: the backup stays pending, and the
    // conflict is recorded as one, which no later retry runs against.
    d.world.add("又一条");
    d.world.with_session(pending_on_change);
    // Seeding after the local add means both sides have moved on since the last sync, which makes
    // this a conflict and not a plain upload.
    d.seed("another device's file", 0);
    EXPECT_EQ(*retry_pending_remote_backup(d.world.state, *d.world.ctx, d.env), "conflict");
    EXPECT_TRUE(d.current_bytes() == "another device's file");
    EXPECT_TRUE(d.world.doc().backup_settings.remote.pending);
    EXPECT_EQ(d.settings().status, "conflict");
    EXPECT_EQ(*retry_pending_remote_backup(d.world.state, *d.world.ctx, d.env), "idle");
  }
}

// The call attempts the backup itself, so the fault has to be armed first. The outcome is read
// from the saved document, which keeps the backup marked for later.
TEST(InitialBackup, AFailedFirstBackupStaysPending) {
  SyncedDevice d;
  d.fault(fakes::sync_endpoint::backups_post, "status", 500, "{}");
  d.world.with_session([&](VaultSession& s) { mark_initial_backup_pending(s, d.server.code(), *d.world.ctx, d.env); });
  const auto doc = d.world.doc();
  EXPECT_EQ(doc.server_sync.status, "initial_backup_pending");
  EXPECT_TRUE(doc.backup_settings.remote.pending);
  EXPECT_TRUE(doc.backup_settings.remote.enabled);
}

TEST(ServerBackupList, ListsAndPrunesWithANonNegativeCount) {
  SyncedDevice d;
  ASSERT_TRUE(back_up(d));
  // The added record gives the second backup content of its own.
  d.world.add("第二版");
  ASSERT_TRUE(back_up(d));
  auto listed = server_sync_list_backups(d.world.state, d.server.code(), *d.world.ctx, d.env);
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].id, d.served()->backups[0].id);

  // A negative count is raised to zero before it is sent: -3 becomes keep_latest 0, so both
  // backups go and the answer is 2.
  auto deleted = server_sync_delete_old_backups(d.world.state, -3, d.server.code(), *d.world.ctx, d.env);
  ASSERT_TRUE(deleted) << deleted.error();
  EXPECT_EQ(*deleted, 2);
  // Uploads prune as well, so back() is needed to pick the DELETE sent by this call.
  EXPECT_EQ(Json::parse(requests_to(d, "DELETE", "/backups/old").back().body), (Json{{"keep_latest", 0}}));

  d.fault(fakes::sync_endpoint::backups_get, "status", 429, "{}");
  EXPECT_EQ(server_sync_list_backups(d.world.state, d.server.code(), *d.world.ctx, d.env).error(), kFetchRateLimited);
}

// Starts with two backups on the server: the first lacks the added record, and the second matches
// the local file. Restoring first_id is therefore a real change, while restoring the newest backup
// is not.
struct RestoreCase : SyncedDevice {
  std::string first_id, first_bytes;
  RestoreCase() {
    auto first = back_up(*this);
    // EXPECT is used because the fatal ASSERT macros return from the enclosing function, which a
    // constructor does not allow.
    EXPECT_TRUE(first);
    first_id = first->id;
    first_bytes = read_file_text(world.file());
    world.add("备份之后新增");
    EXPECT_TRUE(back_up(*this));
  }
  Result<ServerSyncOutcome> restore(std::string_view id) {
    return server_sync_download_backup(world.state, id, "", server.code(), *world.ctx, env);
  }
};

TEST(ServerBackupRestore, AnOlderBackupBecomesTheNextLocalVersion) {
  RestoreCase r;
  const auto before = r.world.envelope();
  // The first backup was taken before one record was added, so n records here must become n - 1
  // after the restore.
  const std::size_t records_before = r.world.doc().records.size();
  auto got = r.restore(r.first_id);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->status, "restored_backup");
  EXPECT_EQ(got->message, "已恢复选中的远程历史版本");
  // The backup's content under a new generation: the anchor never moves back.
  const auto after = r.world.envelope();
  EXPECT_GT(after.generation, before.generation);
  EXPECT_EQ(r.world.stored().records.size(), records_before - 1);
  EXPECT_EQ(r.world.doc().records.size(), records_before - 1);
  EXPECT_EQ(got->local_hash, vault::hex_digest32(text_bytes(read_file_text(r.world.file()))));
  // The server has not seen it: the local file is a change since the last sync, and an upload
  // without force takes it there.
  EXPECT_NE(r.settings().last_sync_hash, got->local_hash);
  ASSERT_TRUE(server_sync_upload(r.world.state, false, r.server.code(), *r.world.ctx, r.env));
  EXPECT_TRUE(r.current_bytes() == read_file_text(r.world.file()));
}

TEST(ServerBackupRestore, RefusalsInstallNothing) {
  struct Row {
    const char* name;
    // The id is computed from the built fixture, because first_id exists only then; the same call
    // lets a row arm its fault.
    std::function<std::string(RestoreCase&)> id;  // after any setup
    std::string_view error;
  };
  const Row rows[] = {
      {"a blank id", [](RestoreCase&) { return std::string(" \t"); }, kBackupIdRequired},
      {"an unknown id", [](RestoreCase&) { return std::string("nope"); }, kFetchNotFound},
      {"an id of dots", [](RestoreCase&) { return std::string(" .. "); }, kFetchNotFound},
      {"an empty backup", [](RestoreCase& r) {
         r.fault(fakes::sync_endpoint::backup_get, "status", 200,
                 R"({"ciphertext_base64":"","sha256_hash":"x","size_bytes":0,"version_tag":"t"})");
         return r.first_id;
       }, kBackupEmpty},
      {"a spoiled backup", [](RestoreCase& r) {
         r.fault(fakes::sync_endpoint::backup_get, "wrong_hash");
         return r.first_id;
       }, kCiphertextHashMismatch},
      {"a failed local copy over an unsynced change", [](RestoreCase& r) {
         // The unsynced record makes the restore take a local copy before it replaces the file.
         // When that copy fails, the hook's error is returned and the record survives.
         r.world.add("未同步的修改");
         r.world.ctx->hooks.backups.create_versioned_backup = [](const std::string&, const std::string&,
                                                                 std::uint32_t) -> Status { return fail("本地备份失败"); };
         return r.first_id;
       }, "本地备份失败"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    RestoreCase r;
    // This has to run before the file and the request count are noted, since a row may add a
    // record or arm a fault.
    const std::string id = row.id(r);
    const std::string file = read_file_text(r.world.file());
    const auto requests = r.server.sync_requests().size();
    auto got = r.restore(id);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), row.error);
    EXPECT_TRUE(read_file_text(r.world.file()) == file);
    // The blank id and the id of dots are refused locally, so the request count must not move,
    // although the dots give the same error as an unknown id.
    if (row.error == kBackupIdRequired || id == " .. ") {
      EXPECT_EQ(r.server.sync_requests().size(), requests);
    }
  }
}

// The fixture's second upload left the local file equal to the newest backup. Restoring that one
// is a success with status "unchanged", and the file keeps its bytes.
TEST(ServerBackupRestore, TheBackupThatIsTheLocalFileIsNotInstalled) {
  RestoreCase r;
  const std::string latest = r.served()->backups.back().id;
  const std::string file = read_file_text(r.world.file());
  auto got = r.restore(latest);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->status, "unchanged");
  EXPECT_EQ(got->message, "本地已经是选中的远程历史版本，已拒绝重复覆盖");
  EXPECT_TRUE(read_file_text(r.world.file()) == file);
}

}  // namespace
}  // namespace tessaryn::sync
