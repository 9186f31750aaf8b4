/*
 * Runs the migration on real files below a fresh temporary folder for each test, which SetUp
 * creates and TearDown deletes. A test plants old files, calls the migration or one of its copy
 * functions, and compares what is then on disk. Most comparisons go through tree(), which lists
 * everything below a folder, so an unexpected extra file fails a test just as a missing one does.
 */
#include "vault/store/legacy_migration.hpp"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "common/encoding.hpp"
#include "support/files.hpp"

namespace tessaryn::vault {
namespace {

using tessaryn::testing::read_file_text;
using tessaryn::testing::write_file_text;

namespace fs = std::filesystem;

// Every path below `dir`, relative, with "/" after folders and "@" after links.
std::set<std::string> tree(const fs::path& dir) {
  std::set<std::string> out;
  // A missing folder and an empty one both give an empty set, so tests that must tell them apart
  // ask fs::exists.
  if (!fs::exists(dir)) return out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    std::string name = fs::relative(it->path(), dir).string();
    // Links are tested first because is_directory follows them, and a link to a folder would
    // otherwise be listed as a folder.
    if (it->is_symlink()) name += "@";
    else if (it->is_directory()) name += "/";
    out.insert(name);
  }
  return out;
}

// One device under "vault-a" with the private key "s", the value the first test reads back through
// the store.
const std::string kPlainCredentials =
    R"({"devices":{"vault-a":{"device_id":"d","device_name":"n","device_public_key":"p","device_private_key":"s"}}})";

class LegacyMigrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "legacy-migration-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in the string's own buffer, so root_ can be set from pattern
    // only after this call.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    // The old homes are siblings of the data folder, so a tree() of the data folder shows results
    // only and no planted sources.
    at_ = DataLocations{root_ / "data", root_ / "local", root_ / "roaming", root_ / "cwd"};
    store_.emplace(at_.data_dir, platform::UserKeyStore(root_ / "config-home", 1000, system_random()));
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path old_storage() const { return root_ / "local" / "com.tessaryn.vault" / "EBWebView" / "Default" / "Local Storage"; }
  fs::path new_storage() const { return at_.data_dir / "webview" / "EBWebView" / "Default" / "Local Storage"; }
  fs::path old_local() const { return root_ / "local" / "Tessaryn" / "vaults"; }
  fs::path old_roaming() const { return root_ / "roaming" / "com.tessaryn.vault"; }
  fs::path credentials() const { return at_.data_dir / "config" / "remote-unlock-devices.json"; }

  void plant_old_places() {
    write_file_text(old_storage() / "leveldb" / "000003.log", "prefs");
    write_file_text(old_storage() / "leveldb" / "CURRENT", "MANIFEST-000001");
    // The link leads to a regular file outside the test folder. A copy that followed it would put
    // a file named "link" into the new storage and break the expected tree.
    fs::create_symlink("/etc/passwd", old_storage() / "leveldb" / "link");
    // From here on, entries to be copied are mixed with ones to be ignored: an upper-case
    // extension counts, while another extension, a sub-folder and a link do not.
    write_file_text(old_local() / "a.enc", "a");
    write_file_text(old_local() / "B.ENC", "b");
    write_file_text(old_local() / "notes.txt", "n");
    write_file_text(old_local() / "sub" / "deep.enc", "d");
    fs::create_symlink(old_local() / "a.enc", old_local() / "link.enc");
    write_file_text(old_roaming() / "r.enc", "r");
    write_file_text(old_roaming() / "x.enc", "old x");
    write_file_text(old_roaming() / "remote-unlock-devices.json", kPlainCredentials);
  }

  fs::path root_;
  DataLocations at_;
  // Optional because it can be built only once SetUp knows the temporary folder.
  std::optional<DeviceStore> store_;
};

TEST_F(LegacyMigrationTest, CopiesWhatIsMissingAndNothingTwice) {
  plant_old_places();
  // Planted before the first run so that "old x" meets a name already taken. The existing content
  // has to win.
  write_file_text(at_.data_dir / "vaults" / "legacy-roaming" / "x.enc", "kept x");
  ASSERT_TRUE(migrate_legacy_data(at_, *store_));

  EXPECT_EQ(tree(new_storage()), (std::set<std::string>{"leveldb/", "leveldb/000003.log", "leveldb/CURRENT"}));
  EXPECT_EQ(read_file_text(new_storage() / "leveldb" / "CURRENT"), "MANIFEST-000001");
  EXPECT_EQ(tree(at_.data_dir / "vaults" / "legacy-local"), (std::set<std::string>{"a.enc", "B.ENC"}));
  EXPECT_EQ(read_file_text(at_.data_dir / "vaults" / "legacy-local" / "B.ENC"), "b");
  EXPECT_EQ(tree(at_.data_dir / "vaults" / "legacy-roaming"), (std::set<std::string>{"r.enc", "x.enc"}));
  EXPECT_EQ(read_file_text(at_.data_dir / "vaults" / "legacy-roaming" / "x.enc"), "kept x");

  // The plain credentials of the older version arrive protected; the old file is unchanged.
  EXPECT_EQ(read_file_text(credentials()).substr(0, 4), "TSP1");
  // Loading through the store shows that the protected file opens again and still holds the
  // device, which the prefix check alone would not.
  auto loaded = store_->load_local_device_store();
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->devices.at("vault-a").device_private_key.view(), "s");
  EXPECT_EQ(read_file_text(old_roaming() / "remote-unlock-devices.json"), kPlainCredentials);

  for (const char* name : {"webview", "config", "vaults", "workdb"}) EXPECT_TRUE(fs::is_directory(at_.data_dir / name));
  EXPECT_EQ(tree(at_.data_dir / "webview" / "EBWebView" / "Default"),
            (std::set<std::string>{"Local Storage/", "Local Storage/leveldb/", "Local Storage/leveldb/000003.log",
                                   "Local Storage/leveldb/CURRENT"}))
      << "no staging folder left";

  // A second start finds every target present, even when the old places changed since.
  const auto before = tree(at_.data_dir);
  // The raw bytes are kept because the old file is changed to an empty device list below. Anything
  // carried over from it would show as a difference.
  const std::string protected_file = read_file_text(credentials());
  write_file_text(old_storage() / "leveldb" / "CURRENT", "MANIFEST-000009");
  write_file_text(old_local() / "a.enc", "newer a");
  write_file_text(old_roaming() / "remote-unlock-devices.json", R"({"devices":{}})");
  ASSERT_TRUE(migrate_legacy_data(at_, *store_));
  EXPECT_EQ(tree(at_.data_dir), before);
  EXPECT_EQ(read_file_text(new_storage() / "leveldb" / "CURRENT"), "MANIFEST-000001");
  EXPECT_EQ(read_file_text(at_.data_dir / "vaults" / "legacy-local" / "a.enc"), "a");
  EXPECT_EQ(read_file_text(credentials()), protected_file);
}

TEST_F(LegacyMigrationTest, ProtectedCredentialsAreCopiedAsTheyAre) {
  const fs::path old_file = old_roaming() / "remote-unlock-devices.json";
  // A blob of this user, as a previous version on this machine would have left it.
  const fs::path scratch = root_ / "scratch.dpapi";
  // Written by the same store that the migration uses, so dpapi_unprotect accepts it and the
  // branch that copies the blob unchanged is taken.
  ASSERT_TRUE(store_->write_device_secure_blob(scratch, text_bytes(kPlainCredentials)));
  fs::create_directories(old_roaming());
  fs::copy_file(scratch, old_file);
  ASSERT_TRUE(migrate_legacy_data(at_, *store_));
  EXPECT_EQ(read_file_text(credentials()), read_file_text(old_file));
}

TEST_F(LegacyMigrationTest, UnknownRootsSkipTheirSteps) {
  plant_old_places();
  DataLocations no_local = at_;
  no_local.local_root.reset();
  ASSERT_TRUE(migrate_legacy_data(no_local, *store_));
  // The check looks below "webview" because that folder itself is created at the end of each
  // successful run, whatever the roots.
  EXPECT_FALSE(fs::exists(at_.data_dir / "webview" / "EBWebView"));
  EXPECT_FALSE(fs::exists(at_.data_dir / "vaults" / "legacy-local"));
  EXPECT_TRUE(fs::exists(credentials()));
  EXPECT_TRUE(fs::exists(at_.data_dir / "vaults" / "legacy-roaming" / "r.enc"));

  // Clears the results of the first run, so that the tree at the end shows what a run with no
  // roots creates by itself.
  fs::remove_all(at_.data_dir);
  DataLocations neither = no_local;
  neither.roaming_root.reset();
  ASSERT_TRUE(migrate_legacy_data(neither, *store_));
  EXPECT_EQ(tree(at_.data_dir), (std::set<std::string>{"config/", "vaults/", "webview/", "workdb/"}));
}

TEST_F(LegacyMigrationTest, LinkedOrHalfCopiedStorage) {
  // An old storage folder that is itself a link is not followed.
  write_file_text(root_ / "elsewhere" / "leveldb" / "CURRENT", "x");
  // Only the parent is created, as the link itself has to take the name of the storage folder.
  fs::create_directories(old_storage().parent_path());
  fs::create_directory_symlink(root_ / "elsewhere", old_storage());
  ASSERT_TRUE(migrate_legacy_data(at_, *store_));
  EXPECT_FALSE(fs::exists(new_storage()));

  // The staging folder of an interrupted copy does not count as a copy: the next start copies.
  fs::remove(old_storage());
  // The fs::remove above took away the link and not the folder behind it, so this write creates a
  // real storage folder under the same name.
  write_file_text(old_storage() / "leveldb" / "CURRENT", "real");
  // Follows the naming of the staging folders, with fixed text where the UUID would be. The
  // migration looks for the final name only, so this folder does not stop the copy.
  const fs::path stale = new_storage().parent_path() / ".Local Storage.txn-interrupted.tmp";
  write_file_text(stale / "leveldb" / "CURRENT", "partial");
  ASSERT_TRUE(migrate_legacy_data(at_, *store_));
  EXPECT_EQ(read_file_text(new_storage() / "leveldb" / "CURRENT"), "real");
}

TEST_F(LegacyMigrationTest, FailureToCreateWorkdbStopsAfterTheCopies) {
  plant_old_places();
  // A regular file holds the name of the last folder to be created, so the run fails only after
  // all copy steps are done.
  write_file_text(at_.data_dir / "workdb", "a file");
  EXPECT_FALSE(migrate_legacy_data(at_, *store_));
  EXPECT_TRUE(fs::exists(new_storage() / "leveldb" / "CURRENT"));
  EXPECT_TRUE(fs::exists(at_.data_dir / "vaults" / "legacy-roaming" / "r.enc"));
  EXPECT_TRUE(fs::exists(credentials()));
}

TEST_F(LegacyMigrationTest, FolderTreeCopyReplacesFilesAndSkipsLinks) {
  write_file_text(root_ / "src" / "a", "new a");
  write_file_text(root_ / "src" / "d" / "b", "b");
  fs::create_symlink(root_ / "src" / "a", root_ / "src" / "d" / "link");
  write_file_text(root_ / "dst" / "a", "old a");
  ASSERT_TRUE(copy_folder_tree(root_ / "src", root_ / "dst"));
  EXPECT_EQ(tree(root_ / "dst"), (std::set<std::string>{"a", "d/", "d/b"}));
  EXPECT_EQ(read_file_text(root_ / "dst" / "a"), "new a");

  // The two copy functions differ on a missing source: the tree copy reports a failure, while the
  // vault file copy sees nothing to do and returns before it creates its target.
  EXPECT_FALSE(copy_folder_tree(root_ / "missing", root_ / "dst2")) << "an unlistable source is a failure";
  ASSERT_TRUE(copy_legacy_vault_files(root_ / "missing", root_ / "dst3"));
  EXPECT_FALSE(fs::exists(root_ / "dst3"));
}

}  // namespace
}  // namespace tessaryn::vault
