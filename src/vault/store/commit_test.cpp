/*
 * Runs commits against a vault file on disk and compares what the file stores, what the session
 * holds and how many backups the hook was asked for. Faults are brought in around the code under
 * test: file operations that fail at a rename, a file or folder placed where the commit needs the
 * opposite, or a hook that refuses. The table of due times needs no vault and calls
 * automatic_backup_due directly. A test that swaps the file operations sets the system ones back
 * before it goes on.
 */
#include "vault/store/commit.hpp"

#include <filesystem>
#include <utility>

#include <gtest/gtest.h>

#include "vault/store/anchors.hpp"
#include "vault/store/session_commands.hpp"
#include "vault/store/work_db.hpp"
#include "vault/store/session_test_support.hpp"

namespace tessaryn::vault {
namespace {

using namespace std::chrono;
namespace fs = std::filesystem;

// Each test starts from its own vault, already unlocked. A new envelope has generation 1 and the
// unlock leaves it at 2, so the first save in a test writes generation 3. A failed ASSERT in SetUp
// keeps the test body from running.
class CommitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(w.create());
    ASSERT_TRUE(w.unlock());  // generation 2
  }
  Status save() { return save_vault(w.state, *w.ctx); }
  // The session is lent to the callback, so the number is copied out of it.
  std::uint64_t session_generation() {
    std::uint64_t g = 0;
    w.with_session([&](VaultSession& s) { g = s.file.generation; });
    return g;
  }
  testing::SessionWorld w;
};

// Fills each part that DeviceLocalParts sets aside. The account_id and the remote backup_dir sit
// in the same structs but are not set aside, so they must reach the file: the blanking goes by
// member, not by struct.
TEST_F(CommitTest, TheFileLacksTheDeviceLocalPartsTheSessionKeeps) {
  w.with_session([](VaultSession& s) {
    VaultDraft draft;
    draft.id = "draft-1";
    draft.title = "half typed";
    s.data.drafts.push_back(draft);
    ServerSyncSettings& sync = s.data.server_sync;
    sync.backup_upload_token = "upload-token";
    sync.device_sync_token = "device-token";
    sync.remote_version = "v9";
    sync.remote_hash = "rh";
    sync.last_sync_at = "2025-01-01T00:00:00Z";
    sync.last_sync_hash = "lh";
    sync.status = "synced";
    sync.account_id = "acct";
    s.data.backup_settings.remote.last_backup_at = "2025-01-01T00:00:00Z";
    s.data.backup_settings.remote.pending = true;
    s.data.backup_settings.remote.backup_dir = "/keep/this";
  });
  ASSERT_TRUE(save());

  const VaultData stored = w.stored();
  EXPECT_TRUE(stored.drafts.empty());
  const ServerSyncSettings& sync = stored.server_sync;
  for (const std::string* member : {&sync.backup_upload_token, &sync.device_sync_token, &sync.remote_version,
                                    &sync.remote_hash, &sync.last_sync_at, &sync.last_sync_hash, &sync.status})
    EXPECT_EQ(*member, "");
  EXPECT_EQ(sync.account_id, "acct");
  EXPECT_EQ(stored.backup_settings.remote.last_backup_at, "");
  EXPECT_FALSE(stored.backup_settings.remote.pending);
  EXPECT_EQ(stored.backup_settings.remote.backup_dir, "/keep/this");

  // DeviceLocalParts has already put its values back when the text is sealed. The status stays
  // "synced" only because the remote target is not an enabled, automatic on_change one; a content
  // commit would otherwise turn it into "backup_pending".
  w.with_session([](VaultSession& s) {
    EXPECT_EQ(s.data.drafts.size(), 1u);
    EXPECT_EQ(s.data.server_sync.device_sync_token, "device-token");
    EXPECT_EQ(s.data.server_sync.status, "synced");
    EXPECT_TRUE(s.data.backup_settings.remote.pending);
  });
}

// The three saves give 3, 4 and 5. One that fails before the replacement keeps 5 in the session
// and the old bytes on disk, and the retry seals 5 + 1 = 6, so the failed attempt uses up no
// number.
TEST_F(CommitTest, EverySaveRaisesTheGenerationByOneAndAFailedWriteNone) {
  for (std::uint64_t expected = 3; expected <= 5; ++expected) {
    ASSERT_TRUE(save());
    EXPECT_EQ(w.envelope().generation, expected);
    EXPECT_EQ(session_generation(), expected);
  }
  const auto on_disk = testing::read_text(w.file());
  testing::FailingFileOps failing(testing::FailingFileOps::Step::rename, 1);
  w.ctx->env.files = &failing;
  EXPECT_EQ(save().error(), "保存保险库失败");
  // Shows that the save failed at the injected rename and not for some earlier reason.
  EXPECT_TRUE(failing.fired());
  EXPECT_EQ(testing::read_text(w.file()), on_disk);
  EXPECT_EQ(session_generation(), 5u);

  // The context holds a plain pointer and outlives the local `failing`, so the pointer is set back
  // before the test ends.
  w.ctx->env.files = &platform::system_file_ops();
  ASSERT_TRUE(save());
  EXPECT_EQ(w.envelope().generation, 6u);
}

// The failure comes after the file is in place. write_vault_to_disk gives the session the envelope
// before it reports the anchor's error, so both sides stand at 3. Had the session stayed at 2, the
// next save would seal a second generation 3 with other content.
TEST_F(CommitTest, AnAnchorFailureAfterTheReplacementStillMovesTheSessionOn) {
  const std::string security = w.dir.path() + "/data/vaults/.tessaryn-security";
  fs::remove_all(security);
  testing::write_file_text(security, "blocker");  // the anchor's folder cannot be made
  EXPECT_EQ(save().error(), "保存保险库失败");
  EXPECT_EQ(w.envelope().generation, 3u);  // the file was replaced
  EXPECT_EQ(session_generation(), 3u);

  fs::remove(security);
  ASSERT_TRUE(save());
  EXPECT_EQ(w.envelope().generation, 4u);  // not a second generation 3
  ASSERT_TRUE(lock_vault(w.state));
  EXPECT_TRUE(w.unlock());
}

TEST(AutomaticBackup, WhenItIsDue) {
  const auto now = testing::at_utc(2025, 5, 1, 12, 0, 0);
  struct Case {
    bool enabled, automatic;
    std::string trigger;
    std::uint32_t interval;
    std::string last;
    bool due;
  };
  // Columns follow the struct, with the interval in minutes, and the commit kind is left at
  // content. With an interval of 60, a backup at 11:30:00 is 30 minutes old and waits. A blank or
  // unreadable time counts as no backup yet and is due, while a time one second ahead gives a
  // negative age and waits.
  const Case cases[] = {
      {false, true, "on_change", 60, "", false},
      {true, false, "on_change", 60, "", false},
      {true, true, "on_change", 60, "2025-05-01T11:59:59Z", true},
      {true, true, "weekly", 60, "2025-05-01T11:59:59Z", true},  // anything but interval: every commit
      {true, true, "interval", 0, "2025-05-01T11:59:01Z", false},  // 0 behaves as 1 minute: 59 s
      {true, true, "interval", 0, "2025-05-01T11:59:00Z", true},   // 60 s
      {true, true, "interval", 60, "2025-05-01T11:30:00Z", false},
      {true, true, "interval", 60, "  ", true},
      {true, true, "interval", 60, "yesterday", true},
      {true, true, "interval", 60, "2025-05-01T12:00:01Z", false},  // in the future
  };
  for (const Case& c : cases) {
    BackupAutomationTarget t;
    t.enabled = c.enabled;
    t.automatic = c.automatic;
    t.trigger = c.trigger;
    t.interval_minutes = c.interval;
    t.last_backup_at = c.last;
    EXPECT_EQ(automatic_backup_due(t, now), c.due) << c.trigger << " " << c.interval << " " << c.last;
  }
}

TEST_F(CommitTest, BackupsFollowSuccessfulCommitsOnly) {
  int backups = 0;
  w.ctx->hooks.backups.create_versioned_backup = [&](const std::string& path, const std::string&, std::uint32_t) {
    EXPECT_EQ(path, w.file());
    ++backups;
    return ok();
  };
  w.with_session([](VaultSession& s) {
    s.data.backup_settings.local.enabled = true;
    s.data.backup_settings.local.automatic = true;
    s.data.backup_settings.local.trigger = "interval";
    s.data.backup_settings.local.interval_minutes = 10;
  });
  ASSERT_TRUE(save());
  ASSERT_TRUE(save());  // within the interval: it sees the time the first one set
  EXPECT_EQ(backups, 1);
  // A commit notes the backup time in the session after its file is written, so the first save's
  // time reaches the disk with the second save.
  EXPECT_EQ(w.stored().backup_settings.local.last_backup_at, "2025-01-01T09:30:00Z");

  // Ten minutes is exactly the interval, which is enough to be due. The failed save returns before
  // the backup step and leaves last_backup_at alone, so the retry is still due.
  w.clock.advance(minutes(10));
  testing::FailingFileOps failing(testing::FailingFileOps::Step::rename, 1);
  w.ctx->env.files = &failing;
  EXPECT_FALSE(save());
  EXPECT_EQ(backups, 1);
  w.ctx->env.files = &platform::system_file_ops();
  ASSERT_TRUE(save());
  EXPECT_EQ(backups, 2);
  // persist_vault_now never backs up.
  w.clock.advance(minutes(10));
  // Another full interval has passed, so commit_vault_change would make a third backup here.
  w.with_session([&](VaultSession& s) { ASSERT_TRUE(persist_vault_now(s, *w.ctx)); });
  EXPECT_EQ(backups, 2);
}

// A commit refused before its file is in place puts the remote backup's marks back; one refused
// after it (the anchor, the work database) keeps them, since the new content on disk waits for
// its backup.
TEST(CommitRefusal, TheRemoteMarksStayOnceTheFileIsWritten) {
  enum class Fault { file, anchor, work_database };
  struct Row {
    const char* name;
    Fault fault;
    bool file_written;
  };
  for (const Row& row : {Row{"the file", Fault::file, false}, Row{"the anchor", Fault::anchor, true},
                         Row{"the work database", Fault::work_database, true}}) {
    SCOPED_TRACE(row.name);
    // A world for each row, since the anchor and database faults leave their blockers behind.
    testing::SessionWorld w;
    ASSERT_TRUE(w.create());
    ASSERT_TRUE(w.unlock());
    w.with_session([](VaultSession& s) {
      // An enabled, automatic on_change target with no conflict is the case in which
      // mark_remote_backup_pending sets its marks.
      s.data.backup_settings.remote = {true, true, "on_change", 60, 30, "", "", false};
      s.data.server_sync.status = "synced";
    });
    const auto on_disk = testing::read_text(w.file());
    testing::FailingFileOps failing(testing::FailingFileOps::Step::rename, 1);
    const std::string security = w.dir.path() + "/data/vaults/.tessaryn-security";
    std::string workdb;
    w.with_session([&](VaultSession& s) {
      workdb = work_database_path(w.ctx->locations().data_dir, s.path).string();
    });
    switch (row.fault) {
      case Fault::file: w.ctx->env.files = &failing; break;
      case Fault::anchor:
        fs::remove_all(security);
        testing::write_file_text(security, "blocker");  // the anchor's folder cannot be made
        break;
      case Fault::work_database:
        fs::remove(workdb);
        fs::create_directories(workdb + "/blocker");  // no database can be opened there
        break;
    }
    EXPECT_FALSE(save_vault(w.state, *w.ctx));
    w.ctx->env.files = &platform::system_file_ops();
    EXPECT_EQ(testing::read_text(w.file()) != on_disk, row.file_written);
    w.with_session([&](VaultSession& s) {
      // The commit tells the outcomes apart by the session's generation: still 2 after the file
      // fault, so RemoteMarks puts both values back; 3 after the other two, so the marks stay.
      EXPECT_EQ(s.data.backup_settings.remote.pending, row.file_written);
      EXPECT_EQ(s.data.server_sync.status, row.file_written ? "backup_pending" : "synced");
    });
  }
}

// With both targets on on_change, a health_only commit must touch neither, and one content commit
// must serve both: a hook call for the local one, the pending mark for the remote one.
TEST_F(CommitTest, HealthOnlyCommitsTakeNoOnChangeBackupButKeepTheInterval) {
  int backups = 0;
  w.ctx->hooks.backups.create_versioned_backup = [&](const std::string&, const std::string&, std::uint32_t) {
    ++backups;
    return ok();
  };
  auto commit = [&](CommitKind kind) {
    w.with_session([&](VaultSession& s) { ASSERT_TRUE(commit_vault_change(s, *w.ctx, kind)); });
  };
  w.with_session([](VaultSession& s) {
    s.data.backup_settings.local = {true, true, "on_change", 60, 30, "", "", false};
    s.data.backup_settings.remote = {true, true, "on_change", 60, 30, "", "", false};
  });
  commit(CommitKind::health_only);
  EXPECT_EQ(backups, 0);
  w.with_session([](VaultSession& s) {
    EXPECT_FALSE(s.data.backup_settings.remote.pending);
    EXPECT_NE(s.data.server_sync.status, "backup_pending");
  });
  commit(CommitKind::content);
  EXPECT_EQ(backups, 1);
  w.with_session([](VaultSession& s) {
    EXPECT_TRUE(s.data.backup_settings.remote.pending);
    EXPECT_EQ(s.data.server_sync.status, "backup_pending");
    // An interval backup is due by time, whatever the commit changed.
    s.data.backup_settings.local.trigger = "interval";
    // The content commit has just recorded a time; without it the interval counts as due at once.
    s.data.backup_settings.local.last_backup_at.clear();
  });
  commit(CommitKind::health_only);
  EXPECT_EQ(backups, 2);
}

// The local target would be due, so a count of 0 shows that the commit returned before the backup
// step. The envelope is sealed in memory as 2 + 1 = 3, and `dirty` records that the file does not
// have it.
TEST_F(CommitTest, ARemoteEphemeralSessionOnlyReplacesItsEnvelope) {
  int backups = 0;
  w.ctx->hooks.backups.create_versioned_backup = [&](const std::string&, const std::string&, std::uint32_t) {
    ++backups;
    return ok();
  };
  const auto on_disk = testing::read_text(w.file());
  w.with_session([&](VaultSession& s) {
    s.remote_ephemeral = true;
    s.data.backup_settings.local = {true, true, "on_change", 60, 30, "", "", false};
    ASSERT_TRUE(commit_vault_change(s, *w.ctx));
    EXPECT_TRUE(s.dirty);
    EXPECT_EQ(s.file.generation, 3u);
  });
  EXPECT_EQ(testing::read_text(w.file()), on_disk);
  EXPECT_EQ(backups, 0);
}

TEST_F(CommitTest, AWorkCopyIsWrittenAloneWithoutTheVaultsAnchorDatabaseOrBackup) {
  int backups = 0;
  w.ctx->hooks.backups.create_versioned_backup = [&](const std::string&, const std::string&, std::uint32_t) {
    ++backups;
    return ok();
  };
  const std::string copy = (fs::path(w.file()).parent_path() / ".tessaryn-sync-work.tmp").string();
  fs::copy_file(w.file(), copy);
  const std::string anchor = rollback_anchor_path(w.file(), w.envelope().vault_id);
  const auto anchor_before = testing::read_text(anchor);
  const auto live_before = testing::read_text(w.file());
  VaultFile written;
  w.with_session([&](VaultSession& s) {
    VaultSession work = clone_session(s);
    // One exchange points the clone at the copied file and keeps the live path in work_copy_of.
    work.work_copy_of = std::exchange(work.path, copy);
    work.data.backup_settings.local = {true, true, "on_change", 60, 30, "", "", false};
    ASSERT_TRUE(commit_vault_change(work, *w.ctx));
    EXPECT_EQ(work.file.generation, s.file.generation + 1);
    written = work.file;
  });
  EXPECT_EQ(w.envelope(".tessaryn-sync-work.tmp").generation, written.generation);
  EXPECT_EQ(testing::read_text(w.file()), live_before);
  EXPECT_EQ(testing::read_text(anchor), anchor_before);
  EXPECT_FALSE(fs::exists(work_database_path(w.ctx->locations().data_dir, copy)));
  EXPECT_EQ(backups, 0);
}

TEST_F(CommitTest, HookFailuresStopTheCommitBeforeAnythingIsWritten) {
  const auto on_disk = testing::read_text(w.file());
  w.ctx->hooks.sync.record_changes = [](VaultSession&, const EntityTexts*) -> Status { return fail("sync_schema_read_only"); };
  EXPECT_EQ(save().error(), "sync_schema_read_only");
  // Cleared so that the second save gets past the recording to mirror_settings, which runs after
  // the stamping but before the seal.
  w.ctx->hooks.sync.record_changes = {};
  w.ctx->hooks.sync.mirror_settings = [](const VaultData&) -> Status { return fail("device_secure_store_failed"); };
  EXPECT_EQ(save().error(), "device_secure_store_failed");
  EXPECT_EQ(testing::read_text(w.file()), on_disk);
}

}  // namespace
}  // namespace tessaryn::vault
