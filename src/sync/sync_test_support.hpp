#pragma once
// A created and unlocked vault (cheap key derivation, fixed clock) whose commits record sync
// changes as the program's do, changed through the content commands.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "sync/record.hpp"
#include "vault/content/content_test_support.hpp"
#include "vault/store/device_store.hpp"

namespace tessaryn::sync::testing {

struct SyncWorld : vault::testing::ContentWorld {
  SyncWorld() {
    ctx->hooks.sync.record_changes = [c = ctx.get()](vault::VaultSession& s) { return record_sync_changes(s, *c); };
    // The world's own additions (a template, a project) go into the file first.
    EXPECT_TRUE(vault::save_vault(state, *ctx));
  }
  vault::SyncMetadata metadata() { return doc().sync_metadata; }
  vault::DeviceStore device_store() const { return ctx->device_store(ctx->locations()); }
  std::string vault_id() { return doc().vault_id; }
};

// The paths of a stamp map.
inline std::set<std::string> paths_of(const vault::HlcStampMap& map) {
  std::set<std::string> out;
  for (const auto& entry : map) out.insert(entry.first);
  return out;
}

// The entries of `after` that are new or changed against `before`.
inline vault::HlcStampMap changed_entries(const vault::HlcStampMap& before, const vault::HlcStampMap& after) {
  vault::HlcStampMap out;
  for (const auto& [path, stamp] : after) {
    const auto it = before.find(path);
    if (it == before.end() || it->second != stamp) out.emplace(path, stamp);
  }
  return out;
}

}  // namespace tessaryn::sync::testing
