#pragma once
// A created and unlocked vault (cheap key derivation, fixed clock) whose commits record sync
// changes as the program's do, changed through the content commands.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fakes/fake_services.hpp"
#include "fakes/sync_fake.hpp"
#include "fakes/totp.hpp"
#include "sync/credentials.hpp"
#include "sync/record.hpp"
#include "sync/server_client.hpp"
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

// The fake services with the sync service's account "acct-1" and vault "vault-1", an
// authenticator secret for it, and the environment pointing the program at them.
struct SyncServerRig {
  fakes::FakeServices fakes;
  std::map<std::string, std::string> vars = fakes.environment();
  EnvLookup env = [this](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
  std::vector<std::uint8_t> secret{'r', 'i', 'g', '-', 's', 'e', 'c', 'r', 'e', 't', '-', '2', '0', 'b'};

  SyncCallEnv call() const {
    SyncCallEnv c;
    c.env = env;
    return c;
  }
  // A resolved connection to the fakes.
  SyncConnection connection(std::string account = "acct-1", std::string vault = "vault-1") const {
    SyncConnection c;
    c.enabled = true;
    c.server_url = fakes.service_url("sync");
    c.sync_token = std::string(fakes::SyncFake::kDefaultSyncToken);
    c.account_id = std::move(account);
    c.vault_id = std::move(vault);
    return c;
  }
  std::string code() { return fakes::totp_code_at_ms(secret, fakes.clock().now_ms()); }
  std::string secret_base64() const { return fakes::encode_base64(secret); }
  void bind_secret(const std::string& account = "acct-1") { fakes.sync().seed_totp_secret(account, secret); }
  // The requests the sync service got, in order.
  std::vector<fakes::RecordedRequest> sync_requests() const {
    std::vector<fakes::RecordedRequest> out;
    for (auto& r : fakes.requests())
      if (r.path.rfind("/sync/", 0) == 0) out.push_back(r);
    return out;
  }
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
