/*
 * Runs the backup functions against real files in temporary folders, in two layers. The first
 * calls the core functions through Folder, a fixture with one sealed vault file and an environment
 * whose clock and file operations a test can replace. The second runs the commands through
 * Unlocked, a live session whose hooks lead its commits and unlocks back into the same core
 * functions and one shared entry cache. Faults are provoked by swapping env.files once the setup
 * is done, and file names and texts are then compared with what was there before. Restore tests
 * tell old content from new by the local keep count, 7 in the backup and 9 in the vault.
 */
#include "import_export/backups.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "common/crypto.hpp"
#include "common/encoding.hpp"
#include "common/uuid.hpp"
#include "vault/model/document.hpp"
#include "vault/store/anchors.hpp"
#include "vault/store/commit.hpp"
#include "vault/store/key_header.hpp"
#include "vault/store/master_password.hpp"
#include "vault/store/session_test_support.hpp"

namespace tessaryn::import_export {
namespace {

namespace fs = std::filesystem;
using vault::testing::at_utc;
using vault::testing::bytes_of;
using vault::testing::FailingFileOps;
using vault::testing::folder_names;
using vault::testing::has_temp_file;
using vault::testing::read_text;
using vault::testing::SessionWorld;
using vault::testing::TempDir;
using vault::testing::TestEnv;
using vault::testing::write_file_text;
using Step = FailingFileOps::Step;

// Lower case, with 4 opening the third group and 8 the fourth, so it passes as a version 4 UUID;
// the name tests break one of these properties at a time.
constexpr std::string_view kUuid = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";

// A small valid vault file of the given vault id, sealed with the test's cheap costs.
std::string vault_text(std::string_view vault_id, std::string_view document = R"({"n":1})") {
  // The envelope is built in an environment of its own, so a call made after a fixture's file
  // operations were replaced does not use up the fault they are counting towards.
  TestEnv t;
  auto built = vault::create_local_envelope(document, bytes_of("pw"), vault_id, t.env).value();
  return vault::write_vault_file_json(built.envelope);
}

// Joins the bare file names with a space after each one, which is enough for a substring search to
// tell whether a backup is listed.
std::string names_in(const std::vector<EncryptedBackupEntry>& entries) {
  std::string out;
  for (const auto& e : entries) out += fs::path(e.path).filename().string() + " ";
  return out;
}

// Checks none of its parts, so a test can pass a malformed time or UUID and get a name wrong in
// just that place.
std::string backup_name(std::string_view stem, std::string_view time, std::string_view uuid = kUuid) {
  return std::string(stem) + "-" + std::string(time) + "-" + std::string(uuid) + ".enc";
}

// Masks off the file type bits, leaving a value such as 0600 that compares directly. A failed stat
// fails the test and, with the struct zeroed, answers 0.
mode_t mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

TEST(BackupNames, StemOfTheVaultFile) {
  // For "/data/vaults/my vault.old.enc" the folder and the last extension go, leaving "my
  // vault.old", and the space and the dot become hyphens. Each character gives one hyphen, not
  // each byte: "a保b" becomes "a-b" although 保 takes three bytes. ".enc" counts as a stem without
  // an extension, so its dot becomes a hyphen that is then trimmed, giving "enc".
  const struct {
    std::string path;
    std::string stem;
  } cases[] = {
      {"vault.enc", "vault"},           {"/data/vaults/my vault.old.enc", "my-vault-old"},
      {"保险库.enc", "vault"},          {"..", "vault"},
      {".enc", "enc"},                  {"a..b.enc", "a--b"},
      {"dir/a保b.enc", "a-b"},          {"dir/", "vault"},
      {"\xff\xfe.enc", "vault"},        {"-Work_2-.enc", "Work_2"},
      {"archive.tar.enc", "archive-tar"}, {"noext", "noext"},
  };
  for (const auto& c : cases) EXPECT_EQ(backup_file_stem(c.path), c.stem) << c.path;
}

TEST(BackupNames, OnlyTheExactBackupNameOfTheStem) {
  const std::string good = backup_name("vault", "20250101-093000.250");
  // Most refused names differ from the good one in a single place, so each row pins one part of
  // the pattern: the extension's case, the stem, the milliseconds, a digit of the date, the UUID's
  // case, version and variant, and anything before or after the name.
  const struct {
    std::string name;
    bool accepted;
  } cases[] = {
      {good, true},
      {"/some/folder/" + good, true},
      {"vault-notes.txt", false},
      {backup_name("vault", "20250101-093000.250").substr(0, good.size() - 3) + "ENC", false},
      {"vault-x.ENC", false},
      {backup_name("vault-2", "20250101-093000.250"), false},  // another vault's stem with the prefix
      {backup_name("vault", "20250101-093000"), false},        // no milliseconds
      {backup_name("vault", "2025010a-093000.250"), false},
      {backup_name("vault", "20250101-093000.250", "0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9"), false},
      {backup_name("vault", "20250101-093000.250", "0f1e2d3c-4b5a-1978-8695-a4b3c2d1e0f9"), false},  // version 1
      {backup_name("vault", "20250101-093000.250", "0f1e2d3c-4b5a-4978-c695-a4b3c2d1e0f9"), false},  // variant
      {good + ".previous", false},
      {"." + good + ".txn-" + std::string(kUuid) + ".tmp", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_vault_backup_file(c.name, "vault"), c.accepted) << c.name;
  // The name refused above for the stem "vault" is accepted here for its own stem, which shows
  // that the stem is matched whole and not as a prefix.
  EXPECT_TRUE(is_vault_backup_file(backup_name("vault-2", "20250101-093000.250"), "vault-2"));
}

TEST(BackupNames, Folder) {
  // None of these paths exists, so the folder is worked out from the text alone. A setting of
  // spaces and tabs counts as empty, and a vault path without a folder gives a relative backup
  // folder.
  EXPECT_EQ(backup_folder("/v/vault.enc", ""), "/v/vault-backups");
  EXPECT_EQ(backup_folder("/v/vault.enc", " \t "), "/v/vault-backups");
  EXPECT_EQ(backup_folder("/vault.enc", ""), "/vault-backups");
  EXPECT_EQ(backup_folder("vault.enc", ""), "vault-backups");
  EXPECT_EQ(backup_folder("/v/vault.enc", "  /elsewhere/b  "), "/elsewhere/b");
}

// A vault file in a temporary folder and the environment that backs it up.
struct Folder {
  // Members are initialised in the order they are declared, so the temporary folder has to come
  // before the paths built from it, and the text before the constructor body that writes it.
  TempDir dir;
  TestEnv t;
  std::string vault = dir / "vault.enc";
  std::string backups = dir / "vault-backups";
  std::string text = vault_text("vault-a");

  Folder() { write_file_text(vault, text); }

  // The empty folder setting selects "vault-backups" beside the vault file, the path that the
  // member backups holds. The default of 30 is more than these tests ever make, so nothing is
  // pruned unless a test passes a smaller count.
  Result<EncryptedBackupEntry> backup(std::uint64_t keep = 30, BackupEntryCache* cache = nullptr) {
    return create_versioned_backup_core(vault, "", keep, t.env, cache);
  }
  // Backups at 09:30:00.250 + i minutes.
  std::vector<std::string> backups_at_minutes(int count) {
    // Collected oldest first: with a count of 5, index 0 is the 09:30 backup and index 4 the 09:34
    // one. The clock stays at the last minute used, so a test that needs a later backup sets it
    // again.
    std::vector<std::string> names;
    for (int i = 0; i < count; ++i) {
      t.clock.set(at_utc(2025, 1, 1, 9, 30 + i, 0, 250));
      auto made = backup();
      EXPECT_TRUE(made) << made.error();
      names.push_back(fs::path(made->path).filename().string());
    }
    return names;
  }
  Result<std::vector<EncryptedBackupEntry>> list(BackupEntryCache* cache = nullptr) {
    // The id has to equal the one the fixture's text was sealed with, or the second-generation
    // backups would be left out as another vault's.
    return list_encrypted_backups_core(vault, "", "vault-a", t.env, cache);
  }
};

TEST(VersionedBackup, CopyOfTheVaultFileWithItsDigest) {
  Folder f;
  auto made = f.backup();
  ASSERT_TRUE(made) << made.error();
  // The UUID differs on each run, so it is taken from the result and the rest of the name is
  // checked around it. A UUID of 36 characters and ".enc" make up the last 40, hence the start at
  // size minus 40 and the length of 36.
  EXPECT_EQ(made->path, f.backups + "/" + backup_name("vault", "20250101-093000.250", made->path.substr(made->path.size() - 40, 36)));
  EXPECT_EQ(read_text(made->path), f.text);
  EXPECT_EQ(made->size_bytes, f.text.size());
  EXPECT_EQ(made->blake3_hash, hex_encode(blake3_hash(bytes_of(f.text))));
  // Backups are readable and writable by the owner alone, and the folder made for them can be
  // entered by the owner alone.
  EXPECT_EQ(mode_of(made->path), 0600u);
  EXPECT_EQ(mode_of(f.backups), 0700u);
  EXPECT_FALSE(has_temp_file(f.backups));
  // created_at is the file's modification time, in the offset form.
  EXPECT_NE(made->created_at.find("+00:00"), std::string::npos) << made->created_at;
}

TEST(VersionedBackup, FrozenClockStillGivesDistinctNames) {
  Folder f;
  // The clock is not moved between the two calls, so both names carry the same millisecond and
  // only their UUIDs keep them apart.
  auto a = f.backup(), b = f.backup();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->path, b->path);
  EXPECT_EQ(folder_names(f.backups).size(), 2u);
  auto listed = f.list();
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 2u);
}

TEST(VersionedBackup, PruningKeepsTheNewOneAndTheNewestByNameTime) {
  // A keep count of 0 is raised to 1, so its expected result is the same as that of 1: the new
  // backup alone.
  for (const std::uint64_t keep : {0u, 1u, 3u}) {
    SCOPED_TRACE(keep);
    Folder f;
    const auto earlier = f.backups_at_minutes(5);
    // The oldest recovery point copied in again later: a fresh modification time must not keep it.
    fs::last_write_time(f.backups + "/" + earlier[0], fs::file_time_type::clock::now() + std::chrono::hours(1));
    f.t.clock.set(at_utc(2025, 1, 1, 10, 0, 0));
    auto made = f.backup(keep);
    ASSERT_TRUE(made) << made.error();
    std::set<std::string> expected{fs::path(made->path).filename().string()};
    // The new backup takes one of the kept places. With a keep count of 3 the loop runs for 1 and
    // 2 and adds earlier[4] and earlier[3], the two newest; with 0 or 1 it does not run.
    for (std::uint64_t i = 1; i < std::max<std::uint64_t>(keep, 1); ++i) expected.insert(earlier[5 - i]);
    EXPECT_EQ(folder_names(f.backups), expected);
  }
}

TEST(VersionedBackup, TheNewBackupIsKeptWhateverItsNameSorts) {
  Folder f;
  f.backups_at_minutes(2);
  // The new name now sorts as the oldest of the three. Pruning by name order alone would delete
  // the backup just made and report success for a file that is gone.
  f.t.clock.set(at_utc(2024, 6, 1, 0, 0, 0));  // the clock went back
  auto made = f.backup(1);
  ASSERT_TRUE(made);
  EXPECT_EQ(folder_names(f.backups), std::set<std::string>{fs::path(made->path).filename().string()});
}

TEST(VersionedBackup, OtherFilesAndOtherVaultsAreNeverListedOrDeleted) {
  Folder f;
  fs::create_directories(f.backups);
  // The backup-like names carry times in 2020, older than any backup made below, so they would be
  // the first deleted if retention counted them.
  const std::pair<std::string, std::string> strangers[] = {
      {"vault-notes.txt", "notes"},
      {"vault-x.ENC", f.text},
      // vault-2.enc's backup in the shared folder, even with this vault's content
      {backup_name("vault-2", "20200101-000000.000"), vault_text("vault-a")},
      // 保险库.enc's backup: the same stem, another vault
      {backup_name("vault", "20200101-000000.001", "11111111-2222-4333-8444-555555555555"), vault_text("vault-other")},
      // a proper name, but not an envelope
      {backup_name("vault", "20200101-000000.002", "66666666-7777-4888-9999-aaaaaaaaaaaa"), "date,title\n"},
  };
  for (const auto& [name, content] : strangers) write_file_text(f.backups + "/" + name, content);
  // A directory can carry a perfect backup name too. It must be neither listed nor removed, and it
  // must not take up a kept place.
  fs::create_directory(f.backups + "/" + backup_name("vault", "20200101-000000.003"));  // a folder

  // Each round keeps one backup, so the second and third delete their predecessor while the
  // strangers stay where they are.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(f.backup(1));
  std::set<std::string> names = folder_names(f.backups);
  // Erasing must remove exactly one name, which proves that the stranger survived and at the same
  // time takes it out of the count that follows.
  for (const auto& [name, content] : strangers) EXPECT_EQ(names.erase(name), 1u) << name;
  EXPECT_EQ(names.size(), 2u);  // the folder named like a backup, and the one backup kept
  auto listed = f.list();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
}

TEST(VersionedBackup, FirstGenerationBackupsCarryNoIdAndCount) {
  Folder f;
  fs::create_directories(f.backups);
  // Built by hand with the vault id left empty. The salt, nonce and ciphertext are filler that
  // only has to pass the envelope check, since listing a backup does not decrypt it.
  vault::VaultFile v1;
  v1.format = "corvelune-vault";
  v1.version = 1;
  v1.kdf = "argon2id";
  v1.kdf_params = {64, 1, 1};
  v1.cipher = "xchacha20poly1305";
  v1.salt = base64_encode(std::vector<std::uint8_t>(32, 1));
  v1.nonce = base64_encode(std::vector<std::uint8_t>(24, 2));
  v1.ciphertext = base64_encode(std::vector<std::uint8_t>(40, 3));
  ASSERT_TRUE(vault::check_vault_envelope(v1));
  write_file_text(f.backups + "/" + backup_name("vault", "20200101-000000.000"), vault::write_vault_file_json(v1));
  // The listing asks for the id "vault-a", and the file is still counted because there is no id in
  // it to contradict that.
  auto listed = f.list();
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 1u);
}

TEST(VersionedBackup, RefusalsWriteNothing) {
  Folder f;
  // A path that exists but names a folder is answered like a missing file.
  EXPECT_EQ(create_versioned_backup_core(f.dir.path(), "", 3, f.t.env).error(), kVaultFileMissing);
  EXPECT_EQ(create_versioned_backup_core(f.dir / "missing.enc", "", 3, f.t.env).error(), kVaultFileMissing);
  write_file_text(f.vault, "{\"format\":\"something else\"}");
  EXPECT_EQ(f.backup().error(), kVaultFileUnusable);
  // The source is checked before anything is created, so a refused vault file does not even leave
  // an empty backup folder behind.
  EXPECT_FALSE(fs::exists(f.backups));
  // An ordinary file stands where a parent folder would have to be, so "blocker/sub" cannot be
  // created. The valid vault text is put back next, so that the folder is the only reason left for
  // a refusal.
  write_file_text(f.dir / "blocker", "");
  write_file_text(f.vault, f.text);
  EXPECT_EQ(create_versioned_backup_core(f.vault, f.dir / "blocker/sub", 3, f.t.env).error(), kBackupFolderCreateFailed);
}

TEST(VersionedBackup, FaultAtEveryCopyStepLeavesNoFile) {
  // read_file 1 is the vault file; 2 is the read-back of the copy.
  const struct {
    // Which occurrence of the step fails, counted from 1 over the calls made through the replaced
    // file operations.
    Step step;
    int nth;
  } cases[] = {{Step::create_new, 1}, {Step::write_all, 1}, {Step::sync, 1},   {Step::close, 1},
               {Step::read_file, 2},  {Step::rename_no_replace, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "step " << static_cast<int>(c.step));
    Folder f;
    // A first backup is made with working file operations, so the folder already exists and the
    // comparison also shows that the failed attempt leaves an earlier backup alone.
    ASSERT_TRUE(f.backup());
    const auto before = folder_names(f.backups);
    FailingFileOps ops(c.step, c.nth);
    f.t.env.files = &ops;
    EXPECT_EQ(f.backup().error(), kCopyFailed);
    // Without this check a case would prove nothing if the copy no longer went through the step it
    // names.
    EXPECT_TRUE(ops.fired());
    EXPECT_EQ(folder_names(f.backups), before);
  }
}

TEST(BackupListing, FoldersThatAreNotThere) {
  Folder f;
  auto missing = f.list();
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->empty());
  // No backup has been made yet, so the path is still free for a file. Something that is not a
  // folder lists nothing, the same as a missing one, instead of giving an error.
  write_file_text(f.backups, "a file where the folder would be");
  auto file = f.list();
  ASSERT_TRUE(file);
  EXPECT_TRUE(file->empty());
}

TEST(BackupListing, UnreadableFolder) {
  // The superuser is not held back by permission bits, so the listing would succeed and the
  // expected error could not arise.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every folder";
  Folder f;
  ASSERT_TRUE(f.backup());
  fs::permissions(f.backups, fs::perms::none);
  auto listed = f.list();
  // The permissions come back before the result is looked at, so a failed expectation does not
  // leave a folder that cannot be cleaned up.
  fs::permissions(f.backups, fs::perms::owner_all);
  EXPECT_EQ(listed.error(), kBackupFolderUnreadable);
}

// The system's file operations, counting the whole-file reads.
class CountingReads final : public platform::FileOps {
 public:
  int reads = 0;
  // Counts the call and then hands it to the real implementation, so results stay the same and
  // only the number of whole-file reads is observed.
  Result<WipedBytes> read_file(const std::string& p, std::size_t max) override {
    ++reads;
    return FileOps::read_file(p, max);
  }
};

TEST(BackupListing, CacheReadsOnlyNewOrChangedFiles) {
  Folder f;
  BackupEntryCache cache;
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(f.backup(30, &cache));
  // Installed only after the four backups are made, so their own reads of the vault file and of
  // the copies are not counted.
  CountingReads counting;
  f.t.env.files = &counting;
  auto first = f.list(&cache);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size(), 4u);
  EXPECT_EQ(counting.reads, 0);  // every backup was read by the prune listing after it was made

  // An empty cache must read all four files, which shows that the zero above came from the cache
  // and not from reads that bypass the counter.
  BackupEntryCache cold;
  ASSERT_TRUE(f.list(&cold));
  EXPECT_EQ(counting.reads, 4);

  // A file replaced under the same name (another vault's content now) is read again and dropped.
  const std::string victim = (*first)[1].path;
  // Written under another name and renamed into place, so the victim's name now leads to a
  // different inode. The stamp then differs even if size and times should match. The ".new" name
  // does not have the backup form.
  write_file_text(victim + ".new", vault_text("vault-other"));
  fs::rename(victim + ".new", victim);
  counting.reads = 0;
  auto again = f.list(&cache);
  ASSERT_TRUE(again);
  // The other three stamps are unchanged and are answered from the cache; the replaced file costs
  // one read and is then left out for its vault id.
  EXPECT_EQ(counting.reads, 1);
  EXPECT_EQ(again->size(), 3u);
  EXPECT_EQ(names_in(*again).find(fs::path(victim).filename().string()), std::string::npos);
}

TEST(BackupCopy, ExistingTargetIsKeptAsPrevious) {
  Folder f;
  // The folder "out" does not exist yet, so the first copy also shows that missing target folders
  // are created.
  const std::string target = f.dir / "out/copy.enc";
  auto first = write_backup_copy(f.vault, target, f.t.env);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(mode_of(target), 0600u);
  // The vault's content changes between the two copies, so the target and its previous file can be
  // told apart afterwards.
  write_file_text(f.vault, vault_text("vault-a", R"({"n":2})"));
  ASSERT_TRUE(write_backup_copy(f.vault, target, f.t.env));
  EXPECT_EQ(read_text(target), read_text(f.vault));
  EXPECT_EQ(read_text(target + ".previous"), f.text);
  EXPECT_EQ(write_backup_copy(f.vault, f.vault, f.t.env).error(), kSameSourceAndTarget);
  EXPECT_EQ(write_backup_copy(f.dir / "none.enc", target, f.t.env).error(), kVaultFileUnreadable);
  write_file_text(f.dir / "notes.csv", "a,b\n");
  // The file can be read, so this is not the unreadable case: the copy fails because its text is
  // no vault envelope, before the target is replaced.
  EXPECT_EQ(write_backup_copy(f.dir / "notes.csv", target, f.t.env).error(), kCopyFailed);
  EXPECT_EQ(read_text(target), read_text(f.vault));
  EXPECT_FALSE(has_temp_file(f.dir / "out"));
}

TEST(BackupCopy, FaultAtEveryStepLeavesTheTargetAlone) {
  // Unlike a versioned backup, this copy may replace its target. The link step belongs to keeping
  // the old file as the previous one and the rename to installing the new one, so a fault in
  // either must still leave the old text under the target's name.
  const struct {
    Step step;
    int nth;
  } cases[] = {{Step::make_folders, 1}, {Step::create_new, 1}, {Step::write_all, 1}, {Step::sync, 1},
               {Step::close, 1},        {Step::read_file, 2},  {Step::link, 1},      {Step::rename, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "step " << static_cast<int>(c.step));
    Folder f;
    const std::string target = f.dir / "copy.enc";
    // The old target is plain text, not a vault file: only the new content has to be a valid
    // envelope.
    write_file_text(target, "the old copy");
    FailingFileOps ops(c.step, c.nth);
    f.t.env.files = &ops;
    write_file_text(f.vault, vault_text("vault-a", R"({"n":3})"));
    EXPECT_FALSE(write_backup_copy(f.vault, target, f.t.env));
    EXPECT_TRUE(ops.fired());
    EXPECT_EQ(read_text(target), "the old copy");
    EXPECT_FALSE(has_temp_file(f.dir.path()));
  }
}

// ---- the commands, over an unlocked vault ----

struct Unlocked : SessionWorld {
  BackupEntryCache cache;
  Unlocked() {
    // The hooks go in before the vault is created and unlocked, because an unlock already calls
    // the clean-up hook. They capture this object and share its cache, and they read the
    // environment when called, so file operations a test swaps in later apply to them too.
    ctx->hooks.backups.create_versioned_backup = [this](const std::string& path, const std::string& dir,
                                                        std::uint32_t keep) -> Status {
      auto made = create_versioned_backup_core(path, dir, keep, ctx->env, &cache);
      if (!made) return fail(made.error());
      return ok();
    };
    ctx->hooks.backups.remove_interrupted_backups = [this](const std::string& path, const std::string& dir) {
      remove_interrupted_backups(path, dir, *ctx->env.files);
    };
    EXPECT_TRUE(create());
    EXPECT_TRUE(unlock());
  }
  std::string backups() const { return (fs::path(file()).parent_path() / "vault-backups").string(); }
  // A folder that was never created counts as no backups. Otherwise every name in it is counted,
  // leftover temporary files included.
  std::size_t backup_count() const {
    std::error_code ec;
    return fs::exists(backups(), ec) ? folder_names(backups()).size() : 0;
  }
  // Changes only the document held by the session; the file on disk keeps its old settings until a
  // commit follows.
  void set_local(std::string trigger) {
    with_session([&](vault::VaultSession& s) {
      auto& local = s.data.backup_settings.local;
      local.enabled = local.automatic = true;
      local.trigger = std::move(trigger);
    });
  }
  Status commit(vault::CommitKind kind) {
    Status st = ok();
    with_session([&](vault::VaultSession& s) { st = vault::commit_vault_change(s, *ctx, kind); });
    return st;
  }
  // The vault id that names the anchor is read from the file on disk, so this works with or
  // without a session. The raw text is returned, enough to show that the anchor did not change.
  std::string anchor() const { return *read_text(vault::rollback_anchor_path(file(), envelope().vault_id)); }
  // A copy of the vault file as it is now, which a save then makes the older generation.
  std::string older_backup() {
    // The copy lies outside the backup folder, so it is not counted or pruned there. The name is
    // fixed: a second call overwrites the first copy, and a path kept from the earlier call then
    // holds the newer content.
    const std::string backup = dir / "older.enc";
    write_file_text(backup, *read_text(file()));
    EXPECT_TRUE(vault::save_vault(state, *ctx));
    return backup;
  }
};

TEST(BackupCommands, CommitStepBacksUpContentButNotHealthOnlyChanges) {
  Unlocked w;
  w.set_local("on_change");
  ASSERT_TRUE(w.commit(vault::CommitKind::health_only));
  EXPECT_EQ(w.backup_count(), 0u);
  ASSERT_TRUE(w.commit(vault::CommitKind::content));
  EXPECT_EQ(w.backup_count(), 1u);
  w.with_session([](vault::VaultSession& s) { EXPECT_FALSE(s.data.backup_settings.local.last_backup_at.empty()); });

  // A due interval backup is made by any commit, health-only ones too.
  Unlocked iw;
  // The first commit finds a backup due because none has been made yet. The second comes with the
  // clock unmoved, so the interval has not passed and the count stays at 1.
  iw.set_local("interval");
  ASSERT_TRUE(iw.commit(vault::CommitKind::health_only));
  EXPECT_EQ(iw.backup_count(), 1u);
  ASSERT_TRUE(iw.commit(vault::CommitKind::health_only));
  EXPECT_EQ(iw.backup_count(), 1u);
}

TEST(BackupCommands, CreateListAndGuards) {
  Unlocked w;
  // Blank and empty settings lead to the same default folder, so the listing below, called with an
  // empty one, finds this backup.
  auto made = create_versioned_backup(w.state, "  ", *w.ctx, &w.cache);
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(read_text(made->path), read_text(w.file()));
  auto listed = list_encrypted_backups(w.state, "", *w.ctx, &w.cache);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front(), *made);

  // Two separate guards are checked in turn. Here the session still exists and only the interface
  // is locked; after lock_vault the session itself is gone and the message changes.
  w.with_session([](vault::VaultSession& s) { s.interface_locked = true; });
  EXPECT_EQ(list_encrypted_backups(w.state, "", *w.ctx, &w.cache).error(), "应用界面已锁定");
  ASSERT_TRUE(vault::lock_vault(w.state));
  EXPECT_EQ(create_versioned_backup(w.state, "", *w.ctx, &w.cache).error(), "保险库未解锁");
  EXPECT_EQ(export_encrypted_backup(w.state, w.dir / "x.enc", *w.ctx).error(), "保险库未解锁");
}

TEST(BackupCommands, Export) {
  Unlocked w;
  const std::string target = w.dir / "exports/copy.enc";
  fs::create_directories(w.dir / "exports");
  write_file_text(target, "an older export");
  auto exported = export_encrypted_backup(w.state, target, *w.ctx);
  ASSERT_TRUE(exported) << exported.error();
  EXPECT_EQ(read_text(target), read_text(w.file()));
  EXPECT_EQ(read_text(target + ".previous"), "an older export");
  EXPECT_EQ(exported->blake3_hash, hex_encode(blake3_hash(bytes_of(*read_text(target)))));
  // Exporting onto the vault file itself is refused, as the copy would otherwise set the live file
  // aside as its own previous version.
  EXPECT_EQ(export_encrypted_backup(w.state, w.file(), *w.ctx).error(), kSameSourceAndTarget);
}

TEST(BackupCommands, RestoreRefusalsChangeNothing) {
  Unlocked w;
  const std::string vault_id = w.envelope().vault_id;
  const std::string good = w.dir / "good.enc";
  // A backup that would restore without trouble. The rows that use it differ only in the vault
  // path, so their refusal comes from the path and not from the backup.
  write_file_text(good, *read_text(w.file()));

  // Another vault, the same key material nowhere near.
  SessionWorld other;
  ASSERT_TRUE(other.create());
  const std::string other_backup = w.dir / "other.enc";
  write_file_text(other_backup, *read_text(other.file()));

  // One ciphertext character changed.
  vault::VaultFile flipped = w.envelope();
  // Swapping between A and B guarantees a real change and keeps the text valid base64, so the
  // envelope check still passes and the failure comes from authentication.
  flipped.data_ciphertext[10] = flipped.data_ciphertext[10] == 'A' ? 'B' : 'A';
  write_file_text(w.dir / "flipped.enc", vault::write_vault_file_json(flipped));

  // Opens with the key, but what it holds is no vault document.
  w.with_session([&](vault::VaultSession& s) {
    // Sealed with the session's own key, so decryption succeeds and the refusal has to come from
    // the next stage: the content is a JSON array, not a document.
    auto sealed = vault::reseal_vault_envelope(s.file, s.vault_key.span(), "[1,2,3]", w.ctx->env);
    write_file_text(w.dir / "not-a-document.enc", vault::write_vault_file_json(*sealed));
  });
  write_file_text(w.dir / "export.csv", "name,url,username,password\n");
  // The same bytes as the session's vault file under another path: equal content does not make it
  // the session's file.
  write_file_text(w.dir / "elsewhere.enc", *read_text(w.file()));

  const struct {
    std::string backup;
    std::string vault_path;
    std::string_view error;
  } cases[] = {
      {w.dir / "export.csv", "vault.enc", kBackupNotAVault},
      {other_backup, "vault.enc", kBackupOfOtherVault},
      {w.dir / "flipped.enc", "vault.enc", kBackupAuthenticationFailed},
      {w.dir / "not-a-document.enc", "vault.enc", kBackupDocumentUnusable},
      {w.dir / "missing.enc", "vault.enc", kBackupMissing},
      {good, w.dir / "elsewhere.enc", kVaultFileUnusable},
      {good, "other-name.enc", kVaultFileUnusable},
  };
  // Taken once, before all the cases. The rows share one session, so a case that changed the file,
  // the anchor or the previous file would also show up in those after it.
  const std::string file_before = *read_text(w.file());
  const auto previous_before = read_text(w.file() + ".previous");
  const std::string anchor_before = w.anchor();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.backup + " -> " + c.vault_path);
    EXPECT_EQ(restore_encrypted_backup(w.state, c.backup, c.vault_path, *w.ctx).error(), c.error);
    EXPECT_EQ(read_text(w.file()), file_before);
    EXPECT_EQ(w.anchor(), anchor_before);
    EXPECT_TRUE(w.has_session());
    EXPECT_EQ(read_text(w.file() + ".previous"), previous_before);
  }
  // Comes last because the flag stays set on the session. The backup and path are a pair that
  // would otherwise restore, and the refusal keeps the session open.
  w.with_session([](vault::VaultSession& s) { s.remote_ephemeral = true; });
  EXPECT_EQ(restore_encrypted_backup(w.state, good, "vault.enc", *w.ctx).error(), kRemoteEphemeralReadOnly);
  EXPECT_TRUE(w.has_session());
}

// The content a test can tell apart: the local target's keep count.
std::uint32_t keep_count(Unlocked& w) {
  std::uint32_t keep = 0;
  w.with_session([&](vault::VaultSession& s) { keep = s.data.backup_settings.local.keep_latest; });
  return keep;
}

// A backup holding keep count 7, then the vault moved on to keep count 9.
std::string backup_then_change(Unlocked& w) {
  w.with_session([](vault::VaultSession& s) { s.data.backup_settings.local.keep_latest = 7; });
  EXPECT_TRUE(w.commit(vault::CommitKind::content));
  // At this point the file holds 7. It is copied and saved again, and the change to 9 is committed
  // after that, so the backup is at least two saves behind the vault it will be restored into.
  const std::string backup = w.older_backup();
  w.with_session([](vault::VaultSession& s) { s.data.backup_settings.local.keep_latest = 9; });
  EXPECT_TRUE(w.commit(vault::CommitKind::content));
  return backup;
}

TEST(BackupCommands, RestoreCommitsTheOlderContentAsANewGenerationAndLocks) {
  Unlocked w;
  const std::string backup = backup_then_change(w);
  const std::uint64_t newer = w.envelope().generation;
  const std::string newer_text = *read_text(w.file());
  // The test means something only if the backup really is of an older generation; otherwise
  // restoring it would not have to move the generation forward.
  ASSERT_LT(vault::read_vault_file(*read_text(backup))->generation, newer);

  // The full path here; the refusals above pass the bare name an unlock takes.
  auto restored = restore_encrypted_backup(w.state, backup, w.file(), *w.ctx);
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_EQ(read_text(w.file() + ".previous"), newer_text);
  // The answer describes the vault file as rewritten by the restore, not the backup it came from:
  // its size and digest belong to the newly sealed text.
  EXPECT_EQ(restored->path, w.file());
  EXPECT_EQ(restored->size_bytes, read_text(w.file())->size());
  EXPECT_EQ(restored->blake3_hash, hex_encode(blake3_hash(bytes_of(*read_text(w.file())))));
  EXPECT_FALSE(w.has_session());
  ASSERT_TRUE(w.unlock());
  EXPECT_GT(w.envelope().generation, newer) << "the anchor never moves back";
  EXPECT_EQ(keep_count(w), 7u);

  // The next save and a second restore work as the first did.
  w.with_session([](vault::VaultSession& s) { s.data.backup_settings.local.keep_latest = 11; });
  ASSERT_TRUE(w.commit(vault::CommitKind::content));
  // The same backup is restored again after its content was committed once and changed to 11. Its
  // generation is even further behind by now, and that must not matter.
  ASSERT_TRUE(restore_encrypted_backup(w.state, backup, "vault.enc", *w.ctx));
  ASSERT_TRUE(w.unlock());
  EXPECT_EQ(keep_count(w), 7u);
}

// A master-password change re-wraps the same vault key, so a backup under the header it replaced
// still opens in the session: its content may come from whoever knows the replaced password.
TEST(BackupCommands, ABackupUnderTheHeaderAPasswordChangeReplacedIsNotRestored) {
  Unlocked w;
  // Copied before the password change, so it is sealed under the header that the change is about
  // to replace.
  const std::string before = w.older_backup();
  ASSERT_TRUE(vault::change_master_password(w.state, SecretString(vault::testing::kStrongPassword),
                                            SecretString(vault::testing::kOtherStrongPassword), std::nullopt, *w.ctx));
  const std::string newest = *read_text(w.file());
  nlohmann::json spliced = nlohmann::json::parse(newest);
  const nlohmann::json old = nlohmann::json::parse(*read_text(before));
  // Joins the newest file's data with the replaced header: these four members are what the
  // password and the wrapped vault key depend on. The rest, the generation included, stays that of
  // the newest file, so a check of the generation alone would let it through.
  for (const char* member : {"salt", "kdf_params", "wrapping_nonce", "wrapped_vault_key"}) spliced[member] = old[member];
  const std::string spliced_backup = w.dir / "spliced.enc";
  write_file_text(spliced_backup, spliced.dump(2));

  for (const std::string& backup : {before, spliced_backup}) {
    SCOPED_TRACE(backup);
    auto restored = restore_encrypted_backup(w.state, backup, w.file(), *w.ctx);
    ASSERT_FALSE(restored);
    EXPECT_EQ(restored.error(), vault::kOlderKeyHeaderInBackup);
    // The refusal comes before any write: the file is compared whole and the session stays open.
    EXPECT_EQ(*read_text(w.file()), newest);
    EXPECT_TRUE(w.has_session());
  }

  // A backup made after the change restores, and keeps the epoch of the header it is sealed under.
  const std::string after = w.older_backup();
  ASSERT_TRUE(restore_encrypted_backup(w.state, after, w.file(), *w.ctx));
  // The restore must not bring the replaced password back, so the old one is tried before the new
  // one.
  EXPECT_FALSE(w.unlock(vault::testing::kStrongPassword));
  ASSERT_TRUE(w.unlock(vault::testing::kOtherStrongPassword));
  w.with_session([](vault::VaultSession& s) { EXPECT_EQ(s.data.sync_metadata.security_epoch, 2u); });
}

// A kill before and after every file step of a restore: the vault then opens with the password
// and holds the old or the restored content, and a later restore still works.
TEST(BackupCommands, RestoreKilledAtAnyFileStepLeavesAVaultThatOpens) {
  using Stopping = vault::testing::StoppingFileOps;
  // Runs the restore in a child stopped at file step `stop_at` (0: never), killed there; answers
  // how many file steps the child had made.
  auto run_child = [](Unlocked& w, const std::string& backup, int stop_at, bool after) -> int {
    Stopping stopping;
    stopping.stop_at = stop_at;
    stopping.after = after;
    // The child works on its own copy of the session in memory while sharing the files on disk.
    // Killing it therefore leaves the parent's session untouched and the vault files exactly as
    // the interrupted step left them.
    const pid_t child = ::fork();
    if (child == 0) {
      w.ctx->env.files = &stopping;
      (void)restore_encrypted_backup(w.state, backup, "vault.enc", *w.ctx);
      ::_exit(static_cast<int>(std::min<std::size_t>(stopping.kinds.size(), 250)));
    }
    int status = 0;
    // WUNTRACED makes the wait return when the child stops, not only when it ends; without it the
    // parent would wait forever for a child that is stopped and cannot go on.
    if (::waitpid(child, &status, WUNTRACED) != child) return -1;
    if (WIFSTOPPED(status)) {
      ::kill(child, SIGKILL);
      (void)::waitpid(child, &status, 0);
      // The caller compares this with the step it asked for, so a child that ran to its end
      // without stopping is noticed.
      return stop_at;
    }
    // An exit status carries only 8 bits, which is why the child caps its count at 250. A child
    // that ended in another way gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };

  int steps = 0;
  {
    Unlocked w;
    const std::string backup = backup_then_change(w);
    // A full run that stops nowhere, used only to learn how many file steps a restore takes; the
    // loop below then visits each of them.
    steps = run_child(w, backup, 0, false);
  }
  ASSERT_GT(steps, 4);
  // A count of 250 could be a capped one, and the loop would then leave out the last steps without
  // notice.
  ASSERT_LT(steps, 250);
  std::set<std::uint32_t> seen;
  for (int at = 1; at <= steps; ++at) {
    // Each step is tried twice, stopped before it begins and after it is done, so a restore of N
    // steps gives 2N runs, each on a fresh vault.
    for (const bool after : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "file step " << at << (after ? " done" : " not begun"));
      Unlocked w;
      const std::string backup = backup_then_change(w);
      ASSERT_EQ(run_child(w, backup, at, after), at);
      // The parent's session never saw the child's writes. It is dropped so that the unlock has to
      // read what is really on disk.
      ASSERT_TRUE(vault::lock_vault(w.state));
      auto unlocked = w.unlock();
      ASSERT_TRUE(unlocked) << unlocked.error();
      const std::uint32_t keep = keep_count(w);
      EXPECT_TRUE(keep == 7u || keep == 9u) << keep;
      seen.insert(keep);
      // The replaced content stays recoverable: a restored file keeps it as its previous file.
      if (keep == 7u)
        EXPECT_EQ(w.stored(vault::testing::kStrongPassword, "vault.enc.previous").backup_settings.local.keep_latest,
                  9u);
      auto again = restore_encrypted_backup(w.state, backup, "vault.enc", *w.ctx);
      ASSERT_TRUE(again) << again.error();
      ASSERT_TRUE(w.unlock());
      EXPECT_EQ(keep_count(w), 7u);
    }
  }
  // Both values must have turned up, which proves that some kills came before the vault file was
  // replaced and some after.
  EXPECT_EQ(seen, (std::set<std::uint32_t>{7u, 9u}));
}

// A backup write stopped half-way leaves its temporary file in the backup folder (the default
// one, or the one the settings name); the next unlock removes those of this vault's backups and
// nothing else there.
TEST(BackupCommands, UnlockRemovesTheTemporaryFilesOfStoppedBackups) {
  Unlocked w;
  const fs::path chosen = fs::path(w.dir.path()) / "chosen-backups";
  fs::create_directories(chosen);
  // Goes through a commit so that the folder is stored in the vault's document; the session
  // holding it is closed before the unlock that has to find it again.
  w.with_session([&](vault::VaultSession& s) { s.data.backup_settings.local.backup_dir = chosen.string(); });
  ASSERT_TRUE(w.commit(vault::CommitKind::content));
  ASSERT_TRUE(vault::lock_vault(w.state));
  fs::create_directories(w.backups());
  const std::string uuid = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";
  const std::string name = "vault-20250101-093000.000-" + uuid + ".enc";
  const std::vector<fs::path> stopped = {fs::path(w.backups()) / ("." + name + ".txn-" + uuid + ".tmp"),
                                         chosen / ("." + name + ".txn-" + uuid + ".tmp")};
  // Each stays for its own reason: the first is a finished backup name, the second is a temporary
  // file of another stem, and the third a temporary file whose target is no backup.
  const std::vector<fs::path> others = {fs::path(w.backups()) / name,
                                        fs::path(w.backups()) / (".other-20250101-093000.000-" + uuid +
                                                                 ".enc.txn-" + uuid + ".tmp"),
                                        chosen / ".notes.txt.txn-0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9.tmp"};
  for (const fs::path& p : stopped) write_file_text(p.string(), "partial");
  for (const fs::path& p : others) write_file_text(p.string(), "keep");
  ASSERT_TRUE(w.unlock());
  for (const fs::path& p : stopped) EXPECT_FALSE(fs::exists(p)) << p;
  for (const fs::path& p : others) EXPECT_TRUE(fs::exists(p)) << p;
}

// A restore whose commit fails after the file was replaced answers the refusal, keeps the
// session, and leaves a file that opens holding what the session holds.
TEST(BackupCommands, RestoreWhoseAnchorCannotBeWrittenLeavesAFileThatOpens) {
  Unlocked w;
  const std::string backup = backup_then_change(w);
  // A folder where the anchor file is: it cannot be replaced.
  const std::string anchor = vault::rollback_anchor_path(w.file(), w.envelope().vault_id);
  fs::remove(anchor);
  // The folder is given content so that it can be neither overwritten by a rename nor removed as
  // an empty folder.
  fs::create_directories(anchor + "/blocked");

  EXPECT_EQ(restore_encrypted_backup(w.state, backup, "vault.enc", *w.ctx).error(), kRestoredVersionRefused);
  ASSERT_TRUE(w.has_session());
  EXPECT_FALSE(has_temp_file(fs::path(w.file()).parent_path().string()));
  // The test does not fix which of the two contents wins, only that session and file agree, before
  // the lock and after the next unlock.
  const std::uint32_t in_session = keep_count(w);
  EXPECT_EQ(w.stored().backup_settings.local.keep_latest, in_session);
  ASSERT_TRUE(vault::lock_vault(w.state));
  ASSERT_TRUE(w.unlock());
  EXPECT_EQ(keep_count(w), in_session);
}

// A commit that fails before the file is touched leaves file, anchor and session as they were.
TEST(BackupCommands, RestoreWhoseCommitFailsEarlyChangesNothing) {
  Unlocked w;
  const std::string backup = backup_then_change(w);
  const std::string file_before = *read_text(w.file());
  const std::string anchor_before = w.anchor();
  // Makes the commit fail while the changes are being recorded, before any file is written. The
  // hook's message reaches the caller unchanged, and the session must still hold 9, not the 7 of
  // the backup.
  w.ctx->hooks.sync.record_changes = [](vault::VaultSession&, const vault::EntityTexts*) -> Status { return fail("sync_schema_read_only"); };
  EXPECT_EQ(restore_encrypted_backup(w.state, backup, "vault.enc", *w.ctx).error(), "sync_schema_read_only");
  EXPECT_EQ(read_text(w.file()), file_before);
  EXPECT_EQ(w.anchor(), anchor_before);
  ASSERT_TRUE(w.has_session());
  EXPECT_EQ(keep_count(w), 9u);
}

TEST(BackupCommands, SaveSettingsNormalisesAndKeepsTheProgramsFields) {
  Unlocked w;
  // These fields belong to the program, so the stored values must survive whatever a caller sends;
  // the 1999 dates sent below are there to be ignored.
  w.with_session([](vault::VaultSession& s) {
    s.data.backup_settings.local.last_backup_at = "2025-01-01T00:00:00Z";
    s.data.backup_settings.remote.last_backup_at = "2025-01-02T00:00:00Z";
    s.data.backup_settings.remote.pending = true;
  });
  vault::BackupAutomationSettings sent;
  // Each value is out of range in its own way: the unknown trigger becomes "on_change", an
  // interval of 0 becomes 60, a keep count of 250 is cut to 100 and the folder loses its outer
  // spaces and tab. In the remote target a keep count of 0 becomes 30, while the valid interval of
  // 5 stays.
  sent.local = {.enabled = false, .automatic = false, .trigger = "hourly", .interval_minutes = 0,
                .keep_latest = 250, .backup_dir = "  /b/dir \t", .last_backup_at = "1999-01-01T00:00:00Z"};
  sent.remote = {.enabled = true, .automatic = true, .trigger = "on_change", .interval_minutes = 5,
                 .keep_latest = 0, .backup_dir = "", .last_backup_at = "1999-01-01T00:00:00Z"};
  auto saved = save_backup_settings(w.state, sent, *w.ctx);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(saved->local.trigger, "on_change");
  EXPECT_EQ(saved->local.interval_minutes, 60u);
  EXPECT_EQ(saved->local.keep_latest, 100u);
  EXPECT_EQ(saved->local.backup_dir, "/b/dir");
  EXPECT_EQ(saved->local.last_backup_at, "2025-01-01T00:00:00Z");
  EXPECT_EQ(saved->remote.keep_latest, 30u);
  EXPECT_EQ(saved->remote.interval_minutes, 5u);
  EXPECT_EQ(saved->remote.last_backup_at, "2025-01-02T00:00:00Z");
  EXPECT_TRUE(saved->remote.pending);  // still enabled, automatic, on change
  // Read back from the file, which shows that the normalised values were committed and not only
  // returned.
  EXPECT_EQ(w.stored().backup_settings.local.keep_latest, 100u);

  // Pending only survives while the remote target stays an on-change one.
  sent.remote.trigger = "interval";
  saved = save_backup_settings(w.state, sent, *w.ctx);
  ASSERT_TRUE(saved);
  EXPECT_FALSE(saved->remote.pending);

  // Automatic sync forces the remote target on.
  w.with_session([](vault::VaultSession& s) { s.data.server_sync.automatic = true; });
  // Sends a remote target of default values, so the enabled on-change target that comes back is
  // the work of the sync setting and not of the request.
  sent.remote = {};
  saved = save_backup_settings(w.state, sent, *w.ctx);
  ASSERT_TRUE(saved);
  EXPECT_TRUE(saved->remote.enabled);
  EXPECT_TRUE(saved->remote.automatic);
  EXPECT_EQ(saved->remote.trigger, "on_change");

  ASSERT_TRUE(vault::lock_vault(w.state));
  EXPECT_EQ(save_backup_settings(w.state, sent, *w.ctx).error(), "保险库未解锁");
}

}  // namespace
}  // namespace tessaryn::import_export
