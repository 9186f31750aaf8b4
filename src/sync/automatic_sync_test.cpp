#include "sync/automatic_sync.hpp"

#include <gtest/gtest.h>

namespace tessaryn::sync {
namespace {

TEST(CopySyncSettings, TakesTheSettingsAndTheRemotePendingMarkOnly) {
  vault::VaultData live;
  live.vault_id = "live";
  live.server_sync.status = "synced";
  live.server_sync.device_sync_token = "old-token";
  live.backup_settings.remote.pending = false;
  live.backup_settings.remote.keep_latest = 30;
  live.backup_settings.local.keep_latest = 5;

  vault::VaultData worker;
  worker.vault_id = "worker";
  worker.server_sync.status = "pending";
  worker.server_sync.automatic = true;
  worker.server_sync.last_sync_hash = "abc";
  worker.backup_settings.remote.pending = true;
  worker.backup_settings.remote.keep_latest = 7;
  worker.backup_settings.local.keep_latest = 9;

  copy_sync_settings_into_session(live, worker);
  EXPECT_EQ(live.server_sync, worker.server_sync);
  EXPECT_TRUE(live.backup_settings.remote.pending);
  EXPECT_EQ(live.vault_id, "live");
  EXPECT_EQ(live.backup_settings.remote.keep_latest, 30u);
  EXPECT_EQ(live.backup_settings.local.keep_latest, 5u);
}

}  // namespace
}  // namespace tessaryn::sync
