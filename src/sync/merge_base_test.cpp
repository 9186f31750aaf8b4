#include "sync/merge_base.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "common/encoding.hpp"
#include "vault/model/constructors.hpp"
#include "vault/model/document.hpp"
#include "vault/store/commit.hpp"
#include "vault/store/store_context.hpp"
#include "vault/store/store_test_support.hpp"

namespace tessaryn::sync {
namespace {

namespace fs = std::filesystem;
using vault::VaultData;

// The open session's vault key.
const std::vector<std::uint8_t> kKey(32, 0x42);

class MergeBaseTest : public ::testing::Test {
 protected:
  MergeBaseTest() {
    ctx->model.clock = &clock;
    EXPECT_TRUE(store().device_secure_store_path(vault::kSyncBaseEntry, "-"));  // makes the folder
  }

  vault::DeviceStore store() const { return ctx->device_store(ctx->locations()); }
  fs::path folder() const { return fs::path(dir.path()) / "data" / "config" / "device-security"; }

  // A document of vault `id` (its own id and its server vault id) with every device-local part set.
  VaultData document(const std::string& id, const std::string& title = "记录") {
    VaultData d = vault::new_vault_data(ctx->model);
    d.vault_id = id;
    d.server_sync.vault_id = id;
    d.server_sync.account_id = "acct";
    d.server_sync.enabled = true;
    vault::Record r;
    r.id = "r1";
    r.title = title;
    d.records.push_back(r);
    vault::VaultDraft draft;
    draft.id = "draft";
    d.drafts.push_back(draft);
    d.backup_settings.remote.last_backup_at = "2025-01-01T00:00:00Z";
    d.backup_settings.remote.pending = true;
    d.backup_settings.local.last_backup_at = "2025-01-02T00:00:00Z";
    vault::ServerSyncSettings& s = d.server_sync;
    for (std::string* t : {&s.sync_token, &s.backup_upload_token, &s.device_sync_token, &s.remote_version,
                           &s.remote_hash, &s.last_sync_at, &s.last_sync_hash, &s.status})
      *t = "device-local";
    d.sync_metadata.logical_counter = 7;
    d.sync_metadata.field_versions["/records"] = {1, 7, "dev"};
    d.sync_metadata.tombstones["/record_entities/gone"] = {1, 6, "dev"};
    return d;
  }

  // Writes a document's stored text as the merge-base file `name` of the folder, sealed for vault
  // "v1" (the vault the scans look for).
  void put(const std::string& name, VaultData d) {
    const WipedString text = vault::storable_text(d);
    ASSERT_TRUE(store().write_vault_sealed_blob(folder() / name, vault::kSyncBaseEntry, "v1", kKey,
                                                text_bytes({text.data(), text.size()})));
  }
  void age(const std::string& name, int seconds_ago) {
    fs::last_write_time(folder() / name, fs::file_time_type::clock::now() - std::chrono::seconds(seconds_ago));
  }
  std::string title_of(const Result<std::optional<VaultData>>& loaded) {
    EXPECT_TRUE(loaded && *loaded);
    return loaded && *loaded ? (*loaded)->records.at(0).title : std::string();
  }
  std::size_t base_files() {
    std::size_t n = 0;
    for (const auto& name : vault::testing::folder_names(folder().string())) n += name.rfind("sync-base-", 0) == 0;
    return n;
  }

  vault::testing::TempDir dir;
  FixedClock clock{vault::testing::at_utc(2025, 1, 1, 9, 30, 0)};
  std::unique_ptr<vault::StoreContext> ctx = vault::StoreContext::for_root(dir.path());
};

TEST_F(MergeBaseTest, ABlankVaultIdIsRefusedAndWritesNothing) {
  VaultData d = document("v1");
  EXPECT_EQ(save_merge_base(store(), "  \t", d, kKey).error(), kMergeBaseVaultIdRequired);
  EXPECT_EQ(base_files(), 0u);
}

TEST_F(MergeBaseTest, SaveAndLoadBlankTheDeviceLocalPartsOnly) {
  VaultData d = document("v1");
  const VaultData original = d;
  ASSERT_TRUE(save_merge_base(store(), "v1", d, kKey));
  EXPECT_EQ(d, original);  // the caller's document is left as it was

  auto loaded = load_merge_base(store(), "v1", kKey);
  ASSERT_TRUE(loaded && *loaded);
  VaultData expected = original;
  expected.drafts.clear();
  expected.backup_settings.remote.last_backup_at.clear();
  expected.backup_settings.remote.pending = false;
  vault::ServerSyncSettings& s = expected.server_sync;
  for (std::string* t : {&s.sync_token, &s.backup_upload_token, &s.device_sync_token, &s.remote_version,
                         &s.remote_hash, &s.last_sync_at, &s.last_sync_hash, &s.status})
    t->clear();
  EXPECT_EQ(**loaded, expected);
  EXPECT_EQ((*loaded)->sync_metadata, original.sync_metadata);
  EXPECT_EQ((*loaded)->backup_settings.local.last_backup_at, "2025-01-02T00:00:00Z");

  // A second save replaces the first.
  VaultData second = document("v1", "第二版");
  ASSERT_TRUE(save_merge_base(store(), "v1", second, kKey));
  EXPECT_EQ(title_of(load_merge_base(store(), "v1", kKey)), "第二版");
}

TEST_F(MergeBaseTest, NoBaseAtAllIsNothing) {
  auto loaded = load_merge_base(store(), "v1", kKey);
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(*loaded);
}

TEST_F(MergeBaseTest, AnUntrimmedIdFindsTheTrimmedBaseThroughTheScan) {
  VaultData d = document("v1");
  ASSERT_TRUE(save_merge_base(store(), " v1 ", d, kKey));
  ASSERT_TRUE(fs::exists(*store().device_secure_store_path(vault::kSyncBaseEntry, "v1")));
  EXPECT_EQ(title_of(load_merge_base(store(), " v1 ", kKey)), "记录");
}

TEST_F(MergeBaseTest, ADamagedOwnFileIsAnErrorWithoutFallback) {
  put("sync-base-other.dpapi", document("v1"));
  const auto own = *store().device_secure_store_path(vault::kSyncBaseEntry, "v1");
  const std::string damaged = R"({"vault_id": "v1", )";
  ASSERT_TRUE(store().write_vault_sealed_blob(own, vault::kSyncBaseEntry, "v1", kKey, text_bytes(damaged)));
  EXPECT_EQ(load_merge_base(store(), "v1", kKey).error(), kMergeBaseStoreFailed);

  vault::testing::write_file_text(own.string(), "not a protected blob");
  EXPECT_EQ(load_merge_base(store(), "v1", kKey).error(), vault::kDeviceSecureStoreFailed);
}

TEST_F(MergeBaseTest, TheScanTakesTheNewestBaseOfThisVaultOnly) {
  put("sync-base-old.dpapi", document("v1", "旧"));
  put("sync-base-new.dpapi", document("v1", "新"));
  age("sync-base-old.dpapi", 100);
  age("sync-base-new.dpapi", 50);
  // Newer, but of other vaults: one with another server vault id, one a different local vault
  // that shares this vault's server vault id.
  put("sync-base-elsewhere.dpapi", document("v2", "别的"));
  VaultData sibling = document("v1", "另一个本地保险库");
  sibling.vault_id = "local-copy";
  put("sync-base-sibling.dpapi", sibling);
  age("sync-base-elsewhere.dpapi", 10);
  age("sync-base-sibling.dpapi", 5);
  EXPECT_EQ(title_of(load_merge_base(store(), "v1", kKey)), "新");
}

TEST_F(MergeBaseTest, TheScanSkipsWhatItCannotReadAndWhatIsNoCandidate) {
  // Newest first, each unusable: a blob of another user, damaged JSON, an upper-case prefix, a
  // ".previous" companion; the oldest, named just prefix and suffix, is the one found.
  vault::DeviceStore other_user(ctx->locations().data_dir, platform::UserKeyStore(dir.path() + "/other-user-keys"));
  const WipedString text = [&] {
    VaultData d = document("v1", "别人的");
    return vault::storable_text(d);
  }();
  ASSERT_TRUE(other_user.write_vault_sealed_blob(folder() / "sync-base-foreign.dpapi", vault::kSyncBaseEntry, "v1",
                                                 kKey, text_bytes({text.data(), text.size()})));
  ASSERT_TRUE(store().write_vault_sealed_blob(folder() / "sync-base-damaged.dpapi", vault::kSyncBaseEntry, "v1", kKey,
                                              text_bytes("{")));
  put("Sync-base-upper.dpapi", document("v1", "大写"));
  put("sync-base-x.dpapi.previous", document("v1", "旧副本"));
  put("sync-base-.dpapi", document("v1", "最短的名字"));
  age("sync-base-.dpapi", 100);
  EXPECT_EQ(title_of(load_merge_base(store(), "v1", kKey)), "最短的名字");

  fs::remove(folder() / "sync-base-.dpapi");
  auto nothing = load_merge_base(store(), "v1", kKey);
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(*nothing);
}

// The base holds the whole document: it opens only with the vault key, and a base an older version
// kept under the user key alone, or one sealed under a vault key since replaced, counts as none.
TEST_F(MergeBaseTest, TheBaseOpensOnlyWithTheVaultKey) {
  VaultData d = document("v1", "机密标题");
  ASSERT_TRUE(save_merge_base(store(), "v1", d, kKey));
  const auto own = *store().device_secure_store_path(vault::kSyncBaseEntry, "v1");
  EXPECT_EQ(vault::testing::read_file_text(own.string()).substr(0, 4), "TSP2");
  EXPECT_FALSE(store().read_device_secure_blob(own)) << "the user key alone opens nothing";
  EXPECT_FALSE(load_merge_base(store(), "v1", {})) << "nor does a road without the vault key";

  const std::vector<std::uint8_t> replaced(32, 0x43);
  auto other_key = load_merge_base(store(), "v1", replaced);
  ASSERT_TRUE(other_key) << other_key.error();
  EXPECT_FALSE(*other_key);

  const WipedString text = vault::storable_text(d);
  ASSERT_TRUE(store().write_device_secure_blob(own, text_bytes({text.data(), text.size()})));
  auto older = load_merge_base(store(), "v1", kKey);
  ASSERT_TRUE(older) << older.error();
  EXPECT_FALSE(*older);
  // The next save seals it anew, and leaves no copy under the user key alone beside it.
  ASSERT_TRUE(save_merge_base(store(), "v1", d, kKey));
  EXPECT_EQ(title_of(load_merge_base(store(), "v1", kKey)), "机密标题");
  EXPECT_FALSE(fs::exists(own.string() + ".previous"));
}

TEST_F(MergeBaseTest, ReadingAMissingFileIsNothing) {
  auto read = read_merge_base_file(store(), folder() / "sync-base-none.dpapi", "v1", kKey);
  ASSERT_TRUE(read);
  EXPECT_FALSE(*read);
}

}  // namespace
}  // namespace tessaryn::sync
