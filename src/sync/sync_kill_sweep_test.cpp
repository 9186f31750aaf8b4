// Two devices of one vault on the fake sync service; one of them is killed (in a child process)
// at real steps inside a sync command: after each temporary write and each rename of its files,
// and while the service holds its request. After each kill the device unlocks with its password
// and leaves no temporary file, and once both devices settle every record either committed is on
// both, and the service, both files and both last-synced digests agree.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/device.hpp"
#include "common/utf8.hpp"
#include "sync/automatic_sync.hpp"
#include "sync/locked_sync.hpp"
#include "sync/device_state.hpp"
#include "sync/sync_test_support.hpp"
#include "sync/upload.hpp"
#include "vault/store/anchors.hpp"
#include "vault/store/session.hpp"
#include "vault/store/session_commands.hpp"
#include "vault/store/store_test_support.hpp"

namespace tessaryn::sync {
namespace {

namespace fs = std::filesystem;
using Stopping = vault::testing::StoppingFileOps;

enum class Command { automatic_upload, manual_upload, automatic_download, manual_download, merge_run };

const char* name_of(Command c) {
  switch (c) {
    case Command::automatic_upload: return "automatic upload";
    case Command::manual_upload: return "manual upload";
    case Command::automatic_download: return "automatic download";
    case Command::manual_download: return "manual download";
    case Command::merge_run: return "merge run";
  }
  return "?";
}

// This device's authorisation kept as the program keeps it (its device credential and sync
// tokens in the device store), so an unlock after a kill finds its tokens and sync state again.
void keep_authorisation(SyncedDevice& d, const std::string& device_id) {
  d.authorise_device(device_id);
  install_device_state_hooks(*d.world.ctx);
  LocalDeviceCredential own = new_local_device_credential(system_random(), "desk-7");
  own.device_id = device_id;
  ASSERT_TRUE(d.env.store.upsert_local_device_credential("vault-1", std::move(own)));
  const vault::ServerSyncSettings s = d.settings();
  ASSERT_TRUE(store_device_sync_credential(d.env.store, "vault-1",
                                           DeviceSyncCredential(s.backup_upload_token, s.device_sync_token)));
  d.world.with_session([](vault::VaultSession& session) { session.data.server_sync.automatic = true; });
}

struct Sweep {
  SyncServerRig server;
  SyncedDevice a{server};
  SyncedDevice b{server};
  std::vector<std::string> titles;  // every record either device committed

  Sweep() {
    keep_authorisation(a, "device-1");
    add(a, "起点");
    EXPECT_EQ(a.run()->status, "uploaded");
    b.open_copy_of(a);
    keep_authorisation(b, "device-2");
    EXPECT_EQ(b.run()->status, "unchanged");
  }
  void add(SyncedDevice& d, const std::string& title) {
    d.world.add(title);
    titles.push_back(title);
  }
  // What the command finds: a change of its own, the other device's, or both.
  void prepare(Command c) {
    if (c == Command::automatic_upload || c == Command::manual_upload || c == Command::merge_run) add(a, "甲的记录");
    if (c == Command::automatic_download || c == Command::manual_download || c == Command::merge_run) {
      add(b, "乙的记录");
      EXPECT_EQ(b.run()->status, "uploaded");
    }
  }
  // The command on `a`, as its caller runs it (in the child: its own pool).
  void run(Command c) {
    SyncEnv env = a.env;
    env.call.cancel = vault::session_call_token(a.world.state);
    switch (c) {
      case Command::automatic_upload:
      case Command::automatic_download: {
        ThreadPool pool{1, "sweep-child"};
        auto flights = SyncFlights::create();
        (void)server_sync_auto(a.world.state, "", pool, *flights, *a.world.ctx, env, {});
        return;
      }
      case Command::manual_upload:
        (void)server_sync_upload(a.world.state, false, server.code(), *a.world.ctx, env);
        return;
      case Command::manual_download:
        (void)server_sync_download(a.world.state, false, server.code(), "", *a.world.ctx, env);
        return;
      case Command::merge_run: (void)a.run(); return;
    }
  }
};

// Waits for the child to stop itself, end, or (with `held`) reach the service's hold, bounded.
enum class ChildState { stopped, ended, held, hung };
ChildState wait_child(pid_t child, const std::function<bool()>& held, int& status) {
  for (int i = 0; i < 12000; ++i) {
    const pid_t got = ::waitpid(child, &status, WNOHANG | WUNTRACED);
    if (got == child) return WIFSTOPPED(status) ? ChildState::stopped : ChildState::ended;
    if (held && held()) return ChildState::held;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return ChildState::hung;
}

void kill_child(pid_t child) {
  int status = 0;
  ::kill(child, SIGKILL);
  (void)::waitpid(child, &status, 0);
}

// The file steps of an undisturbed `run` (with `ctx`'s files counted), as a child counted them.
std::vector<Stopping::Kind> counted_steps(vault::StoreContext& ctx, const std::function<void()>& run) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    Stopping counting;
    ctx.env.files = &counting;
    run();
    for (const Stopping::Kind k : counting.kinds) {
      const auto byte = static_cast<std::uint8_t>(k);
      (void)!::write(fds[1], &byte, 1);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::vector<Stopping::Kind> kinds;
  std::uint8_t byte = 0;
  while (::read(fds[0], &byte, 1) == 1) kinds.push_back(static_cast<Stopping::Kind>(byte));
  ::close(fds[0]);
  int status = 0;
  (void)::waitpid(child, &status, 0);
  return kinds;
}

// The real steps to kill at: after each temporary write and each rename.
std::vector<int> kill_points(const std::vector<Stopping::Kind>& kinds) {
  std::vector<int> points;
  for (std::size_t i = 0; i < kinds.size(); ++i)
    if (kinds[i] == Stopping::Kind::write_all || kinds[i] == Stopping::Kind::rename)
      points.push_back(static_cast<int>(i) + 1);
  return points;
}

// `run` in a child killed right after its file step `at` (one that ends first is not killed).
void kill_after_step(vault::StoreContext& ctx, int at, const std::function<void()>& run) {
  const pid_t child = ::fork();
  if (child == 0) {
    Stopping stopping;
    stopping.stop_at = at;
    stopping.after = true;
    ctx.env.files = &stopping;
    run();
    ::_exit(0);
  }
  int status = 0;
  const ChildState reached = wait_child(child, nullptr, status);
  ASSERT_NE(reached, ChildState::hung);
  if (reached == ChildState::stopped) kill_child(child);
}

// `run` in a child killed while the service holds its call of `endpoint`; the service then does
// the held call's work. A run that never calls the endpoint ends by itself.
void kill_while_held(fakes::SyncFake& sync, std::string_view endpoint, const std::function<void()>& run) {
  fakes::SyncFault hold;
  hold.kind = "hold";
  sync.add_fault(std::string(endpoint), hold);
  const pid_t child = ::fork();
  if (child == 0) {
    run();
    ::_exit(0);
  }
  int status = 0;
  const ChildState reached = wait_child(child, [&] { return sync.held(endpoint) > 0; }, status);
  ASSERT_NE(reached, ChildState::hung);
  if (reached == ChildState::held) kill_child(child);
  sync.release_hold(endpoint);
  // The held call is done (its work included) once it no longer waits: the fake does it under
  // the lock it waited with.
  for (int i = 0; i < 12000 && sync.held(endpoint) > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(sync.held(endpoint), 0);
  sync.clear_faults();
}

std::vector<std::string> sorted_titles(const vault::VaultData& doc) {
  std::vector<std::string> out;
  for (const vault::Record& r : doc.records) out.push_back(r.title);
  std::sort(out.begin(), out.end());
  return out;
}

// No writer's temporary file and no work copy in the folders the device writes.
void expect_no_temporary_file(SyncedDevice& d) {
  const fs::path vaults = fs::path(d.vault_path()).parent_path();
  const fs::path data = d.world.ctx->locations().data_dir;
  for (const fs::path& folder : {vaults, vaults / "vault-backups", data / "config" / "device-security",
                                 fs::path(vault::rollback_anchor_path(d.vault_path(), "x")).parent_path()}) {
    if (!fs::is_directory(folder)) continue;
    for (const auto& entry : fs::directory_iterator(folder)) {
      const std::string name = entry.path().filename().string();
      EXPECT_EQ(name.find(".txn-"), std::string::npos) << entry.path();
      EXPECT_FALSE(vault::is_sync_work_copy_name(name)) << entry.path();
    }
  }
}

// After the kill: `a` unlocks from what is on disk, the devices settle, and nothing is lost.
void expect_settled(Sweep& s) {
  ASSERT_TRUE(vault::lock_vault(s.a.world.state));
  auto unlocked = s.a.world.unlock();
  ASSERT_TRUE(unlocked) << "the vault opens with its password: " << unlocked.error();
  expect_no_temporary_file(s.a);
  bool settled = false;
  for (int round = 0; round < 4 && !settled; ++round) {
    auto ra = s.a.run();
    ASSERT_TRUE(ra) << "a: " << ra.error();
    auto rb = s.b.run();
    ASSERT_TRUE(rb) << "b: " << rb.error();
    settled = ra->status == "unchanged" && rb->status == "unchanged";
  }
  ASSERT_TRUE(settled);
  std::vector<std::string> all = s.titles;
  std::sort(all.begin(), all.end());
  EXPECT_EQ(sorted_titles(s.a.world.doc()), all);
  EXPECT_EQ(sorted_titles(s.b.world.doc()), all);
  const std::string served = s.a.current()->sha256_hash;
  for (SyncedDevice* d : {&s.a, &s.b}) {
    EXPECT_EQ(d->file_digest(), served);
    EXPECT_TRUE(ascii_iequals(d->settings().last_sync_hash, served));
  }
}

TEST(SyncKillSweep, AKilledDeviceUnlocksAndNoRecordIsLost) {
  const Command commands[] = {Command::automatic_upload, Command::manual_upload, Command::automatic_download,
                              Command::manual_download, Command::merge_run};
  for (const Command c : commands) {
    std::vector<int> points;
    {
      Sweep s;
      s.prepare(c);
      points = kill_points(counted_steps(*s.a.world.ctx, [&] { s.run(c); }));
    }
    ASSERT_FALSE(points.empty()) << name_of(c);
    for (const int at : points) {
      SCOPED_TRACE(::testing::Message() << name_of(c) << ", killed after file step " << at);
      Sweep s;
      s.prepare(c);
      kill_after_step(*s.a.world.ctx, at, [&] { s.run(c); });
      expect_settled(s);
    }
    for (const std::string_view endpoint :
         {fakes::sync_endpoint::vault_get, fakes::sync_endpoint::vault_post, fakes::sync_endpoint::backups_post}) {
      SCOPED_TRACE(::testing::Message() << name_of(c) << ", killed while the service holds " << endpoint);
      Sweep s;
      s.prepare(c);
      kill_while_held(s.server.fakes.sync(), endpoint, [&] { s.run(c); });
      expect_settled(s);
    }
  }
}

// A locked device, in step with the service, while another device's newer version waits there.
struct LockedSweep {
  SyncServerRig server;
  testing::SyncWorld world;
  SyncEnv env = sync_env_for(*world.ctx);
  std::string id = world.envelope().vault_id;
  std::vector<std::string> titles;

  LockedSweep() {
    env.env = server.env;
    env.call = server.call();
    install_device_state_hooks(*world.ctx);
    world.add("本机的记录");
    titles.push_back("本机的记录");
    testing::register_for_locked_sync(server, env.store, id);
    const std::string local = tessaryn::testing::read_file_text(world.file());
    const std::uint64_t generation = world.envelope().generation;
    server.fakes.sync().seed_file("acct-1", id, local, "v-1", generation, server.fakes.clock().now_ms());
    LocalDeviceSyncState state;
    state.vault_id = id;
    state.server_url = server.fakes.service_url("sync");
    state.account_id = "acct-1";
    state.automatic = true;
    state.last_sync_hash = vault::hex_digest32(text_bytes(local));
    state.last_sync_generation = generation;
    state.status = "synced";
    EXPECT_TRUE(save_device_sync_state(env.store, state));
    const std::string newer = world.sealed_copy_text([](vault::VaultData& d) {
      d.records.emplace_back().title = "另一台设备的记录";
      d.records.back().id = "remote-record";
    });
    titles.push_back("另一台设备的记录");
    server.fakes.sync().seed_file("acct-1", id, newer, "v-2", generation + 1, server.fakes.clock().now_ms());
    EXPECT_TRUE(vault::lock_vault(world.state));
  }
  Result<ServerSyncOutcome> run() {
    auto flights = SyncFlights::create();
    return run_locked_sync(world.file(), "", *flights, *world.ctx, env);
  }
  std::vector<std::string> unlocked_titles() {
    auto unlocked = world.unlock();
    EXPECT_TRUE(unlocked) << "the vault opens with its password: " << unlocked.error();
    if (!unlocked) return {};
    std::vector<std::string> out = sorted_titles(world.doc());
    EXPECT_TRUE(vault::lock_vault(world.state));
    return out;
  }
  // Killed: the vault opens with nothing of its own lost and no temporary file; the next
  // fast-forward then brings it to the service's version, on the file and in the state.
  void expect_settled() {
    const std::vector<std::string> after_kill = unlocked_titles();
    EXPECT_NE(std::find(after_kill.begin(), after_kill.end(), "本机的记录"), after_kill.end());
    const fs::path folder = fs::path(world.file()).parent_path();
    for (const auto& entry : fs::directory_iterator(folder))
      EXPECT_EQ(entry.path().filename().string().find(".txn-"), std::string::npos) << entry.path();
    auto again = run();
    ASSERT_TRUE(again) << again.error();
    std::vector<std::string> all = titles;
    std::sort(all.begin(), all.end());
    EXPECT_EQ(unlocked_titles(), all);
    const std::string served = server.fakes.sync().account("acct-1")->vaults.at(id).current->sha256_hash;
    EXPECT_EQ(vault::hex_digest32(text_bytes(tessaryn::testing::read_file_text(world.file()))), served);
    auto state = load_device_sync_state(env.store, id);
    ASSERT_TRUE(state && *state);
    EXPECT_EQ((*state)->last_sync_hash, served);
  }
};

TEST(SyncKillSweep, AKilledLockedFastForwardLeavesAVaultThatOpens) {
  std::vector<int> points;
  {
    LockedSweep s;
    points = kill_points(counted_steps(*s.world.ctx, [&] { (void)s.run(); }));
  }
  ASSERT_FALSE(points.empty());
  for (const int at : points) {
    SCOPED_TRACE(::testing::Message() << "killed after file step " << at);
    LockedSweep s;
    kill_after_step(*s.world.ctx, at, [&] { (void)s.run(); });
    s.expect_settled();
  }
  SCOPED_TRACE("killed while the service holds the fetch");
  LockedSweep s;
  kill_while_held(s.server.fakes.sync(), fakes::sync_endpoint::vault_get, [&] { (void)s.run(); });
  s.expect_settled();
}

}  // namespace
}  // namespace tessaryn::sync
