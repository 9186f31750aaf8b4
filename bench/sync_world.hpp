#pragma once
// The world of the sync benchmarks: the fake services in a process of their own, pinned to a core
// of their own, and devices of a synced 10k vault that talk to them. The fakes' own work (their
// JSON encoding of a 14 MB answer, their parse of an upload) is not ours: it runs on its own core
// and does not count in our figures. Before a timed GET of the vault, the fakes' answer to it is
// fetched once and scripted, so that request costs the server a copy and a send; and every timed
// part reads the fakes' CPU clock, so what the server still did in it (an upload's parse) is known
// and taken off: `own = wall - server`, the time our process spent on the run.
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/encoding.hpp"
#include "fakes/sync_fake.hpp"
#include "sync/credentials.hpp"
#include "sync/record.hpp"
#include "sync/run.hpp"
#include "timing_support.hpp"
#include "vault/store/commit.hpp"
#include "vault/store/session_commands.hpp"
#include "vault/store/store_context.hpp"
#include "vault_fixture.hpp"

extern char** environ;

namespace tessaryn::vault::bench {

// The tessaryn-fakes program, started with its standard input and output on pipes; it serves until
// that input ends. It runs on the last core this process may use; this process keeps all of them,
// so the programs it starts (the peer's command line) are not squeezed onto fewer cores.
class FakesProcess {
 public:
  FakesProcess() {
    cpu_set_t ours;
    CPU_ZERO(&ours);
    if (::sched_getaffinity(0, sizeof ours, &ours) != 0) timing::die_in("sync", "sched_getaffinity", "");
    int last = -1;
    for (int c = 0; c < CPU_SETSIZE; ++c)
      if (CPU_ISSET(c, &ours)) last = c;
    cpu_set_t theirs;
    CPU_ZERO(&theirs);
    CPU_SET(last, &theirs);
    // The child takes the affinity of the thread that spawns it.
    ::sched_setaffinity(0, sizeof theirs, &theirs);
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) timing::die_in("sync", "pipe", "");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    char* argv[] = {const_cast<char*>(TESSARYN_FAKES_BINARY), nullptr};
    const int spawned = ::posix_spawn(&pid_, TESSARYN_FAKES_BINARY, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::sched_setaffinity(0, sizeof ours, &ours);
    ::close(in[0]);
    ::close(out[1]);
    if (spawned != 0) timing::die_in("sync", "spawn", TESSARYN_FAKES_BINARY);
    input_ = in[1];
    if (::clock_getcpuclockid(pid_, &cpu_clock_) != 0) timing::die_in("sync", "clock_getcpuclockid", "");
    FILE* lines = ::fdopen(out[0], "r");
    char* line = nullptr;
    std::size_t cap = 0;
    while (::getline(&line, &cap, lines) > 0) {
      std::string text(line);
      while (!text.empty() && text.back() == '\n') text.pop_back();
      const auto eq = text.find('=');
      if (eq == std::string::npos) continue;
      if (text.compare(0, eq, "TESSARYN_FAKES_CONTROL") == 0) {
        control_ = text.substr(eq + 1);
        break;
      }
      env_[text.substr(0, eq)] = text.substr(eq + 1);
    }
    std::free(line);
    std::fclose(lines);
    if (control_.empty()) timing::die_in("sync", "fakes", "no control address");
    const std::string prefix = "/__fakes";
    origin_ = control_.substr(0, control_.size() - prefix.size());
    client_ = std::make_unique<httplib::Client>(origin_);
    client_->set_read_timeout(120, 0);
    client_->set_write_timeout(120, 0);
  }
  ~FakesProcess() {
    client_.reset();
    ::close(input_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  FakesProcess(const FakesProcess&) = delete;
  FakesProcess& operator=(const FakesProcess&) = delete;

  const std::map<std::string, std::string>& environment() const { return env_; }
  std::string sync_url() const { return env_.at("TESSARYN_SYNC_URL"); }

  // One control route (under /__fakes) with a JSON body, its JSON answer.
  nlohmann::json control(const std::string& route, const nlohmann::json* body = nullptr) {
    const std::string path = "/__fakes" + route;
    auto got = body ? client_->Post(path, body->dump(), "application/json") : client_->Get(path);
    if (!got || got->status != 200) timing::die_in("sync", "fakes control", route);
    return nlohmann::json::parse(got->body);
  }
  void seed_totp_secret(const std::string& account, const std::vector<std::uint8_t>& secret) {
    const nlohmann::json body = {{"account_id", account}, {"totp_secret_base64", base64_encode(secret)}};
    control("/sync/seed", &body);
  }
  // The device's (backup upload token, device sync token).
  std::pair<std::string, std::string> seed_device(const std::string& account, const std::string& vault,
                                                  const std::string& device_id) {
    const nlohmann::json body = {{"account_id", account},
                                 {"vault_id", vault},
                                 {"device", {{"device_id", device_id}, {"platform", "Linux"}}}};
    const auto got = control("/sync/seed", &body);
    return {got.at("backup_upload_token").get<std::string>(), got.at("device_sync_token").get<std::string>()};
  }
  void seed_file(const std::string& account, const std::string& vault, const std::string& bytes) {
    const nlohmann::json body = {{"account_id", account}, {"vault_id", vault},
                                 {"file_base64", base64_encode(text_bytes(bytes))}, {"version_tag", "v1"},
                                 {"generation", 1}};
    control("/sync/seed", &body);
  }
  std::int64_t now_ms() { return control("/clock").at("now_ms").get<std::int64_t>(); }

  // Fetches the answer the fakes give now to this device's GET of the vault and scripts it for
  // the next GET, which then costs the server no encoding.
  void prepare_vault_get(const std::string& account, const std::string& vault, const std::string& device_token) {
    const std::string path = "/sync/api/v1/sync/vaults/" + account + "/" + vault;
    const httplib::Headers headers = {{"x-sync-token", std::string(fakes::SyncFake::kDefaultSyncToken)},
                                      {"x-device-sync-token", device_token}};
    auto got = client_->Get(path, headers);
    if (!got || got->status != 200) timing::die_in("sync", "prepare", path);
    const nlohmann::json script = {{"method", "GET"}, {"path", path}, {"answer", {{"body", std::move(got->body)}}}};
    control("/script", &script);
  }

  // The user-space CPU time the fakes have used so far, as they count it: their own work, without
  // the kernel's (mostly the loopback's, which it charges to whichever side runs at the time).
  double user_ms() { return control("/usage").at("user_ms").get<double>(); }

  // The CPU time the fakes have used so far, all their threads.
  double cpu_ms() const {
    timespec t{};
    if (::clock_gettime(cpu_clock_, &t) != 0) timing::die_in("sync", "clock_gettime", "fakes");
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
  }

 private:
  pid_t pid_ = 0;
  int input_ = -1;
  clockid_t cpu_clock_{};
  std::map<std::string, std::string> env_;
  std::string control_, origin_;
  std::unique_ptr<httplib::Client> client_;
};

// A timed part against the fakes: its wall time, what the server worked in it (all its CPU, and
// its user-space share), and ours.
struct Served {
  double wall = 0, server = 0, server_user = 0;
  // Without any of the fakes' CPU: their kernel time is mostly the loopback moving the answer.
  double own() const { return wall - server; }
  // Without the fakes' own work, the loopback's counted whichever side the kernel charged it to:
  // for comparing two parts that move the same answer, where that share moves with the
  // scheduling (a part with a second busy thread of ours is charged more of it).
  double with_transfer() const { return wall - server_user; }
};

template <typename F>
Served served_ms(FakesProcess& fakes, F&& body) {
  const double user_before = fakes.user_ms();
  const double before = fakes.cpu_ms();
  Served s;
  s.wall = timing::ms_of(body);
  s.server = fakes.cpu_ms() - before;
  s.server_user = fakes.user_ms() - user_before;
  return s;
}

// The medians of each.
inline Served median_of(const std::vector<Served>& runs) {
  std::vector<double> wall, own, with_transfer;
  for (const Served& r : runs) {
    wall.push_back(r.wall);
    own.push_back(r.own());
    with_transfer.push_back(r.with_transfer());
  }
  // The medians of the wall time and of our time both ways; the server's shares are what
  // separates them.
  Served m;
  m.wall = timing::median(wall);
  m.server = m.wall - timing::median(own);
  m.server_user = m.wall - timing::median(with_transfer);
  return m;
}

// Prints BENCH lines of a timed part: ours, the wall time and the server's share where they differ.
inline void print_served(const char* name, const Served& s) {
  std::printf("BENCH %s %.2f ms\n", name, s.own());
  std::printf("BENCH %s_wall %.2f ms\n", name, s.wall);
  std::printf("BENCH %s_server %.2f ms\n", name, s.server);
  std::printf("BENCH %s_with_transfer %.2f ms\n", name, s.with_transfer());
}

// A connection to the fakes' sync service for the account and vault, with this device's token.
inline sync::SyncConnection fake_connection(const FakesProcess& fakes, std::string account, std::string vault,
                                            std::string device_sync_token) {
  sync::SyncConnection c;
  c.enabled = true;
  c.server_url = fakes.sync_url();
  c.sync_token = std::string(fakes::SyncFake::kDefaultSyncToken);
  c.account_id = std::move(account);
  c.vault_id = std::move(vault);
  c.device_sync_token = std::move(device_sync_token);
  return c;
}

// One device of a synced vault of realistic records ("acct-1"/"vault-1"): its own data root with
// the recording hook, connected to the fakes and holding its device tokens, automatic sync on.
struct SyncBenchDevice {
  FakesProcess& fakes;
  std::unique_ptr<StoreContext> ctx;
  VaultState state;
  std::string device_token;
  std::optional<sync::SyncEnv> env;
  std::vector<std::string> stage_lines;  // the timing lines of the runs

  // `open` empty: a new vault of `records` records; else that file opened as a second device.
  SyncBenchDevice(const std::filesystem::path& at, FakesProcess& services, const std::string& open,
                  std::size_t records, const std::string& device_id)
      : fakes(services), ctx(StoreContext::for_root(at)) {
    ctx->env.new_kdf_params = KdfParams{64, 1, 1};
    sync::install_change_recording(*ctx);
    const SecretString password("Correct-Horse-Battery-9");
    if (!create_vault(password, "vault.enc", *ctx)) timing::die_in("sync", "create", at.string());
    std::string name = "vault.enc";
    if (!open.empty()) {
      name = "shared.enc";
      std::filesystem::copy_file(open, at / "data" / "vaults" / name);
    }
    if (!unlock_vault(state, password, name, *ctx)) timing::die_in("sync", "unlock", at.string());
    const auto tokens = fakes.seed_device("acct-1", "vault-1", device_id);
    device_token = tokens.second;
    with_session([&](VaultSession& s) {
      if (open.empty()) {
        VaultData big = make_realistic_vault(records);
        big.vault_id = s.data.vault_id;
        s.data = std::move(big);
      }
      vault::ServerSyncSettings& c = s.data.server_sync;
      c = fake_connection(fakes, "acct-1", "vault-1", tokens.second);
      c.automatic = true;
      c.totp_bound = true;
      c.backup_upload_token = tokens.first;
    });
    if (open.empty() && !save_vault(state, *ctx)) timing::die_in("sync", "save", at.string());
    env.emplace(sync::sync_env_for(*ctx));
    const EnvLookup lookup = [vars = fakes.environment()](const char* key) -> std::optional<std::string> {
      auto it = vars.find(key);
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
    env->env = lookup;
    env->call.env = lookup;
    env->perf.sink = [this](std::string_view line) { stage_lines.emplace_back(line); };
  }
  template <typename F>
  void with_session(F&& f) {
    auto guard = state.session.lock();
    f(***guard);
  }
  std::string path() {
    std::string p;
    with_session([&](VaultSession& s) { p = s.path; });
    return p;
  }
  // The fakes' answer to this device's next GET of the vault, made now.
  void prepare_fetch() { fakes.prepare_vault_get("acct-1", "vault-1", device_token); }
  // One sync run; dies unless it ends with `expect`.
  void run(std::string_view expect) {
    with_session([&](VaultSession& s) {
      auto got = sync::run_server_sync(s, "", true, *ctx, *env);
      if (!got) timing::die_in("sync", "run", got.error());
      if (got->status != expect) timing::die_in("sync", "run status", got->status);
    });
  }
  // Every k-th record's title changed (`percent` of them, from `offset`), committed.
  void edit(int percent, std::size_t offset, const std::string& tag) {
    with_session([&](VaultSession& s) {
      const std::size_t n = s.data.records.size();
      const std::size_t step = 100 / static_cast<std::size_t>(percent);
      for (std::size_t i = offset; i < n; i += step) s.data.records[i].title = tag + "-" + std::to_string(i);
      if (!commit_vault_change(s, *ctx)) timing::die_in("sync", "commit", tag);
    });
  }
  // One record's title changed, committed.
  void edit_one(std::size_t index, const std::string& tag) {
    with_session([&](VaultSession& s) {
      s.data.records[index % s.data.records.size()].title = tag;
      if (!commit_vault_change(s, *ctx)) timing::die_in("sync", "commit", tag);
    });
  }
};

// A synced pair of devices of one vault of `records` records under `root`: `a` created it and
// uploaded it, `b` joined with the same file.
struct SyncedPair {
  std::unique_ptr<SyncBenchDevice> a, b;
  SyncedPair(FakesProcess& fakes, const std::filesystem::path& root, std::size_t records) {
    fakes.seed_totp_secret("acct-1", {1, 2, 3});
    a = std::make_unique<SyncBenchDevice>(root / "a", fakes, "", records, "bench-a");
    a->run("uploaded");
    b = std::make_unique<SyncBenchDevice>(root / "b", fakes, a->path(), 0, "bench-b");
    b->run("unchanged");
  }
};

}  // namespace tessaryn::vault::bench
