#pragma once
// A created and unlocked vault (cheap key derivation, fixed clock) whose commits record sync
// changes as the program's do, changed through the content commands.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <memory>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fakes/fake_services.hpp"
#include "common/device.hpp"
#include "common/encoding.hpp"
#include "support/files.hpp"
#include "fakes/sync_fake.hpp"
#include "fakes/totp.hpp"
#include "platform/atomic_file.hpp"
#include "sync/credentials.hpp"
#include "sync/outcome.hpp"
#include "sync/record.hpp"
#include "sync/run.hpp"
#include "sync/server_client.hpp"
#include "vault/content/content_test_support.hpp"
#include "vault/store/commit.hpp"
#include "vault/store/device_store.hpp"
#include "vault/store/session_commands.hpp"

namespace tessaryn::sync::testing {

struct SyncWorld : vault::testing::ContentWorld {
  SyncWorld() {
    install_change_recording(*ctx);
    // The world's own additions (a template, a project) go into the file first.
    EXPECT_TRUE(vault::save_vault(state, *ctx));
  }
  vault::SyncMetadata metadata() { return doc().sync_metadata; }
  vault::DeviceStore device_store() const { return ctx->device_store(ctx->locations()); }
  std::string vault_id() { return doc().vault_id; }
  // The working document after `edit`, sealed as the next version but never written: what
  // another device of this vault would upload. The session itself stays as it was.
  std::string sealed_copy_text(const std::function<void(vault::VaultData&)>& edit) {
    std::string text;
    with_session([&](vault::VaultSession& s) {
      vault::VaultData kept = s.data;
      edit(s.data);
      auto sealed = vault::seal_vault_data(s, *ctx);
      s.data = std::move(kept);
      ASSERT_TRUE(sealed);
      const WipedString t = vault::write_vault_file_text(*sealed);
      text.assign(t.data(), t.size());
    });
    return text;
  }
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

// One device with an unlocked vault connected to the fakes' sync service (authenticator bound).
// By default it has a service of its own; devices of one vault share one rig, each with its own
// data root (merge base, sync state, replica id).
struct SyncedDevice {
  std::unique_ptr<SyncServerRig> own_server;
  SyncServerRig& server;
  SyncWorld world;
  SyncEnv env = make_env();
  std::vector<std::string> perf_lines;
  // The vault's id at the service.
  std::string vault = "vault-1";

  SyncedDevice() : own_server(std::make_unique<SyncServerRig>()), server(*own_server) { connect(); }
  explicit SyncedDevice(SyncServerRig& shared) : server(shared) { connect(); }

  void connect() {
    server.bind_secret();
    world.with_session([&](vault::VaultSession& s) {
      s.data.server_sync = server.connection("acct-1", vault);
      s.data.server_sync.totp_bound = true;
    });
  }
  // Connected under the id its vault file's envelope carries, as the program connects a vault:
  // the locked fast-forward looks the device state up by that id.
  void connect_under_envelope_id() {
    world.with_session([&](vault::VaultSession& s) { vault = s.file.vault_id; });
    connect();
  }
  SyncEnv make_env() {
    SyncEnv e = sync_env_for(*world.ctx);
    e.env = server.env;
    e.call = server.call();
    e.perf.sink = [this](std::string_view line) { perf_lines.emplace_back(line); };
    return e;
  }
  // The stages of the timing lines written so far, in order; the lines are cleared.
  std::vector<std::string> take_stages() {
    std::vector<std::string> out;
    for (const std::string& line : perf_lines) {
      const auto at = line.find("stage=");
      out.push_back(line.substr(at + 6, line.find(' ', at) - at - 6));
    }
    perf_lines.clear();
    return out;
  }
  // This device opens `first`'s vault file as a second device of the same vault: the file copied
  // into its own data root under "shared.enc" and unlocked with the same password.
  void open_copy_of(SyncedDevice& first) {
    const vault::ServerSyncSettings own = settings();
    EXPECT_TRUE(vault::lock_vault(world.state));
    std::filesystem::copy_file(first.vault_path(), world.file("shared.enc"),
                               std::filesystem::copy_options::overwrite_existing);
    EXPECT_TRUE(world.unlock(vault::testing::kStrongPassword, "shared.enc"));
    world.category = first.world.category;
    world.tmpl = first.world.tmpl;
    world.project = first.world.project;
    world.with_session([&](vault::VaultSession& s) { s.data.server_sync = own; });
  }
  std::string vault_path() {
    std::string path;
    world.with_session([&](vault::VaultSession& s) { path = s.path; });
    return path;
  }
  // One sync run on the session, as automatic sync does it.
  Result<ServerSyncOutcome> run(bool save_merge_base = true) {
    Result<ServerSyncOutcome> out = fail(Error("no session"));
    world.with_session(
        [&](vault::VaultSession& s) { out = run_server_sync(s, "", save_merge_base, *world.ctx, env); });
    return out;
  }
  // The SHA-256 of the vault file as it is on disk now.
  std::string file_digest() { return vault::hex_digest32(text_bytes(tessaryn::testing::read_file_text(vault_path()))); }
  // Automatic sync on with this device authorised: what a sync run needs.
  void ready_for_runs(std::string device_id = "device-1") {
    authorise_device(std::move(device_id));
    world.with_session([](vault::VaultSession& s) { s.data.server_sync.automatic = true; });
  }
  vault::ServerSyncSettings settings() { return world.doc().server_sync; }
  // The vault as the service stores it now, if any.
  std::optional<fakes::SyncFakeVault> served() {
    auto account = server.fakes.sync().account("acct-1");
    if (!account || !account->vaults.count(vault)) return std::nullopt;
    return account->vaults.at(vault);
  }
  std::optional<fakes::SyncFakeFile> current() {
    auto v = served();
    return v ? v->current : std::nullopt;
  }
  // The bytes the service holds now ("" for none).
  std::string current_bytes() {
    auto c = current();
    return c ? c->bytes : std::string();
  }
  // Puts a file on the service as another device's upload.
  void seed(std::string bytes, std::uint64_t generation, std::string tag = "elsewhere") {
    server.fakes.sync().seed_file("acct-1", vault, std::move(bytes), std::move(tag), generation,
                                  server.fakes.clock().now_ms());
  }
  // This device registered with the service and holding both of its tokens, as after the
  // device authorisation: the runs without a code use them.
  void authorise_device(std::string device_id = "device-1") {
    fakes::SyncFakeDevice device;
    device.device_id = std::move(device_id);
    device.device_name = "test";
    device.platform = "Linux";
    auto [backup, sync] = server.fakes.sync().seed_device("acct-1", vault, device);
    world.with_session([&](vault::VaultSession& s) {
      s.data.server_sync.backup_upload_token = backup;
      s.data.server_sync.device_sync_token = sync;
    });
  }
  // The next call of `endpoint` answers with the fault (see SyncFault).
  void fault(std::string_view endpoint, std::string kind, int status = 500, std::string body = "") {
    fakes::SyncFault f;
    f.kind = std::move(kind);
    f.status = status;
    f.body = std::move(body);
    server.fakes.sync().add_fault(std::string(endpoint), std::move(f));
  }
  std::vector<fakes::RecordedRequest> posts() const {
    std::vector<fakes::RecordedRequest> out;
    for (auto& r : server.sync_requests())
      if (r.method == "POST" && r.path.ends_with("/" + vault)) out.push_back(r);
    return out;
  }
};

// A device registered with the service for the vault of its own envelope id, as the locked
// fast-forward finds it: its device credential and both sync tokens in its device store.
inline void register_for_locked_sync(SyncServerRig& server, const vault::DeviceStore& store,
                                     const std::string& vault_id, const std::string& device_id = "device-1") {
  LocalDeviceCredential own = new_local_device_credential(system_random(), "desk-7");
  own.device_id = device_id;
  ASSERT_TRUE(store.upsert_local_device_credential(vault_id, std::move(own)));
  fakes::SyncFakeDevice device;
  device.device_id = device_id;
  device.device_name = "test";
  device.platform = "Linux";
  auto [backup, sync] = server.fakes.sync().seed_device("acct-1", vault_id, device);
  ASSERT_TRUE(store_device_sync_credential(store, vault_id, DeviceSyncCredential(backup, sync)));
}

// The system's file operations, except that the first `failures` anchor writes fail.
class FailingAnchorOps final : public platform::FileOps {
 public:
  explicit FailingAnchorOps(int failures) : left_(failures) {}
  Status rename(const std::string& a, const std::string& b) override {
    if (left_ > 0 && b.ends_with(".anchor")) {
      --left_;
      return fail("injected");
    }
    return FileOps::rename(a, b);
  }

 private:
  int left_;
};

// The system's file operations, except that, while `armed` and after the first `let_through`
// tries, nothing may be put in place at `target`: the vault file cannot be written (as on a
// full disk), everything else can.
class FailingTargetOps final : public platform::FileOps {
 public:
  explicit FailingTargetOps(std::string target) : target_(std::move(target)) {}
  bool armed = true;
  int let_through = 0;
  int refused = 0;
  Status rename(const std::string& a, const std::string& b) override {
    if (hit(b)) return fail("injected");
    return FileOps::rename(a, b);
  }
  platform::OsStatus link_unnamed(int fd, const std::string& to) override {
    if (hit(to)) return tl::unexpected(platform::OsFailure{ENOSPC, "injected"});
    return FileOps::link_unnamed(fd, to);
  }
  platform::OsStatus rename_no_replace(const std::string& a, const std::string& b) override {
    if (hit(b)) return tl::unexpected(platform::OsFailure{ENOSPC, "injected"});
    return FileOps::rename_no_replace(a, b);
  }

 private:
  bool hit(const std::string& path) {
    if (!armed || path != target_) return false;
    if (let_through > 0) {
      --let_through;
      return false;
    }
    ++refused;
    return true;
  }
  std::string target_;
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

// The helpers by their short names in every test of the folder.
namespace tessaryn::sync {

using tessaryn::testing::read_file_text;
using testing::changed_entries;
using testing::FailingAnchorOps;
using testing::FailingTargetOps;
using testing::paths_of;
using testing::SyncedDevice;
using testing::SyncServerRig;
using testing::SyncWorld;

}  // namespace tessaryn::sync
