#include "sync/run.hpp"

#include <gtest/gtest.h>

#include <string>

#include "common/encoding.hpp"
#include "support/files.hpp"
#include "sync/merge_base.hpp"
#include "sync/sync_test_support.hpp"
#include "sync/upload.hpp"
#include "vault/store/vault_file_io.hpp"

namespace tessaryn::sync {
namespace {

using testing::SyncedDevice;
using tessaryn::testing::read_file_text;
using vault::VaultSession;

TEST(SyncDirection, OnlyAKnownBaseSaysWhichSideChanged) {
  using D = SyncDirection;
  struct Row {
    const char* name;
    const char *local, *base, *remote;
    std::uint64_t l, r;
    D expect;
  };
  const Row rows[] = {
      {"equal generations, different files", "a", "b", "c", 3, 3, D::conflict},
      {"no base, server older", "a", "", "c", 4, 3, D::conflict},
      {"no base, server newer", "a", "", "c", 3, 4, D::conflict},
      {"only local changed, local newer", "a", "b", "b", 4, 3, D::upload},
      {"only local changed, local not newer", "a", "b", "B", 3, 4, D::conflict},
      {"only the server changed, server newer", "B", "b", "c", 3, 4, D::download},
      {"only the server changed, server not newer", "b", "b", "c", 4, 3, D::conflict},
      {"both changed", "a", "b", "c", 3, 4, D::conflict},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(decide_sync_direction(row.local, row.base, row.remote, row.l, row.r), row.expect);
  }
}

Result<ServerSyncOutcome> download_now(SyncedDevice& d, bool force) {
  return server_sync_download(d.world.state, force, d.server.code(), "", *d.world.ctx, d.env);
}

// Synced once, then another device's next version on the service.
struct DownloadCase : SyncedDevice {
  std::string theirs;
  DownloadCase() {
    EXPECT_TRUE(server_sync_upload(world.state, false, server.code(), *world.ctx, env));
    theirs = world.sealed_copy_text([](vault::VaultData& doc) { doc.deleted_system_template_types.push_back("别处"); });
    seed(theirs, vault::read_vault_file(theirs)->generation);
  }
};

TEST(ServerSyncDownload, ReplacesOnlyAFileTheServerAlreadyHas) {
  struct Row {
    const char* name;
    std::function<void(DownloadCase&)> setup;
    bool force;
    bool replaced;
  };
  const auto local_change = [](DownloadCase& c) { c.world.add("本机修改"); };
  const auto no_base = [](DownloadCase& c) {
    c.world.with_session([](VaultSession& s) { s.data.server_sync.last_sync_hash.clear(); });
  };
  const Row rows[] = {
      {"the local file is the last sync", [](DownloadCase&) {}, false, true},
      {"a local change", local_change, false, false},
      {"a local change, forced", local_change, true, true},
      {"no last sync", no_base, false, false},
      {"no last sync, forced", no_base, true, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    DownloadCase c;
    row.setup(c);
    const std::string before = read_file_text(c.world.file());
    c.world.with_session([](VaultSession& s) { s.data.login_history.clear(); });
    auto got = download_now(c, row.force);
    ASSERT_TRUE(got) << got.error();
    if (row.replaced) {
      EXPECT_EQ(got->status, "synced");
      EXPECT_TRUE(read_file_text(c.world.file()) == c.theirs);
      EXPECT_EQ(c.world.doc().deleted_system_template_types.back(), "别处");
      // The other side's copy carries the unlock's sign-in entry; this device's (cleared) stays.
      EXPECT_TRUE(c.world.doc().login_history.empty());
      EXPECT_EQ(c.settings().last_sync_hash, vault::hex_digest32(text_bytes(c.theirs)));
      auto base = load_merge_base(c.world.device_store(), c.world.vault_id());
      ASSERT_TRUE(base && *base);
      EXPECT_EQ((*base)->deleted_system_template_types.back(), "别处");
    } else {
      EXPECT_EQ(got->status, "conflict");
      EXPECT_EQ(c.settings().status, "conflict");
      EXPECT_TRUE(c.world.doc().deleted_system_template_types.empty() ||
                  c.world.doc().deleted_system_template_types.back() != "别处");
    }
  }
}

TEST(ServerSyncDownload, AFailedLocalCopyKeepsAnUnsyncedChange) {
  DownloadCase c;
  c.world.add("本机修改");
  c.world.ctx->hooks.backups.create_versioned_backup = [](const std::string&, const std::string&,
                                                          std::uint32_t) -> Status { return fail("本地备份失败"); };
  const std::string before = read_file_text(c.world.file());
  auto got = download_now(c, true);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "本地备份失败");
  EXPECT_TRUE(read_file_text(c.world.file()) == before);

  DownloadCase synced;
  synced.world.ctx->hooks.backups.create_versioned_backup = c.world.ctx->hooks.backups.create_versioned_backup;
  ASSERT_TRUE(download_now(synced, false));
  EXPECT_TRUE(read_file_text(synced.world.file()) == synced.theirs);
}

TEST(ServerSyncDownload, EqualFilesAndEmptyCopies) {
  SyncedDevice d;
  ASSERT_TRUE(server_sync_upload(d.world.state, false, d.server.code(), *d.world.ctx, d.env));
  auto same = download_now(d, false);
  ASSERT_TRUE(same) << same.error();
  EXPECT_EQ(same->status, "unchanged");
  EXPECT_EQ(same->message, "本地已经是当前云端版本，已拒绝重复覆盖");

  d.fault(fakes::sync_endpoint::vault_get, "status", 200,
          R"({"ciphertext_base64":"","sha256_hash":"x","size_bytes":0,"version_tag":"t"})");
  EXPECT_EQ(download_now(d, true).error(), kServerCopyEmpty);

  auto info = server_sync_current_info(d.world.state, d.server.code(), *d.world.ctx, d.env);
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->status, "current");
  EXPECT_EQ(info->local_hash, vault::hex_digest32(text_bytes(read_file_text(d.world.file()))));
  EXPECT_EQ(info->remote_hash, d.current()->sha256_hash);
}

}  // namespace
}  // namespace tessaryn::sync
