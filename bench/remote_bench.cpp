// bench_remote: unlocking a 10,000-record remote-assisted vault (the key service's challenge and
// release, the share with the password) against the same document unlocked locally with the
// password alone, both at the real key-derivation cost (Argon2id 256 MiB, 3 passes, 2 lanes). The
// round trips and the share must add little to the derivation.
//
// The headline runs over a real tessaryn-server process on loopback, started on a fresh data folder
// (as the server load bench does): each vault is registered through the program's own
// registration call. The server takes an authenticator code once per 30-second step and kind of
// request, so every timed unlock opens a vault of an account of its own (the same document, share
// and password), registered with the code of the moment. The same loop then runs over the
// in-process fakes, as the second figure. Prints, on stdout:
//   BENCH remote_unlock_10k <ms> ms             over the server
//   BENCH local_unlock_10k <ms> ms
//   BENCH remote_release_round_trips <ms> ms    the challenge and the release alone, over the server
//   RATIO remote_unlock_vs_unlock <remote / local>   (goal: below 1.15)
//   BENCH remote_unlock_10k_fakes <ms> ms
//   RATIO remote_unlock_vs_unlock_fakes <remote / local>
// Each figure is the median after one warm-up; a ratio is the median of the ratios of each remote
// unlock to the local unlock run right after it. Works in a fresh temporary folder with its own
// data folders and per-user key store (the real ones are never touched).
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "common/crypto.hpp"
#include "common/encoding.hpp"
#include "common/process.hpp"
#include "common/random.hpp"
#include "fakes/fake_services.hpp"
#include "fakes/totp.hpp"
#include "remote/key_service.hpp"
#include "remote/registration.hpp"
#include "remote/release.hpp"
#include "remote/remote_unlock.hpp"
#include "timing_support.hpp"
#include "vault/model/document.hpp"
#include "vault/store/container.hpp"
#include "vault/store/session_commands.hpp"
#include "vault/store/store_context.hpp"
#include "vault/store/vault_file_io.hpp"
#include "vault_fixture.hpp"

namespace {

using namespace tessaryn;
using namespace tessaryn::vault;
namespace fs = std::filesystem;

constexpr const char* kBench = "bench_remote";
constexpr int kRuns = 5;
constexpr std::string_view kPassword = "Bench-Master-Password-2024";

[[noreturn]] void die(const char* what, const std::string& detail) { timing::die_in(kBench, what, detail); }

std::int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// One remote-assisted vault of the runs: its account at the key service and its file here.
struct RemoteVault {
  std::string account_id;
  std::string vault_id;
  std::string file;  // the vault path as the unlock takes it
};

struct Figures {
  double remote_ms = 0, local_ms = 0, ratio = 0;
};

// A warm-up and kRuns timed pairs: the remote unlock of vaults[i], then the local unlock.
Figures measure(const std::vector<RemoteVault>& vaults, const StoreContext& ctx, const remote::KeyServiceEnv& keys,
                const std::vector<std::uint8_t>& secret, const std::function<std::int64_t()>& now_ms) {
  VaultState state;
  const SecretString password(kPassword);
  std::vector<double> remote_times, local_times, ratios;
  for (int i = 0; i <= kRuns; ++i) {
    const RemoteVault& v = vaults.at(static_cast<std::size_t>(i));
    const std::string code = fakes::totp_code_at_ms(secret, now_ms());
    auto begin = std::chrono::steady_clock::now();
    auto view = remote::unlock_remote_assisted_vault(state, {password, v.file, v.account_id, v.vault_id, code}, ctx, keys);
    const double remote_ms = timing::ms_since(begin);
    if (!view) die("remote unlock", view.error());
    if (auto st = lock_vault(state); !st) die("lock", st.error());
    begin = std::chrono::steady_clock::now();
    auto local = unlock_vault(state, password, "local.enc", ctx);
    const double local_ms = timing::ms_since(begin);
    if (!local) die("local unlock", local.error());
    if (auto st = lock_vault(state); !st) die("lock", st.error());
    if (i == 0) continue;  // warm-up
    remote_times.push_back(remote_ms);
    local_times.push_back(local_ms);
    ratios.push_back(remote_ms / local_ms);
  }
  return {timing::median(remote_times), timing::median(local_times), timing::median(ratios)};
}

// A data folder of the program's with the local file and one remote-assisted file per vault of
// `vaults` (all the same document, share and password), and this device's credential for each.
// Answers the folder's context; its services are looked up in `settings`.
std::unique_ptr<StoreContext> device_folder(const fs::path& root, const std::map<std::string, std::string>& settings,
                                            const std::vector<RemoteVault>& vaults, std::string_view document,
                                            const std::vector<std::uint8_t>& share, const LocalDeviceCredential& device,
                                            const std::string& local_vault_id) {
  auto ctx = StoreContext::for_root(root.string());  // real costs: kNewEnvelopeKdfParams
  ctx->model.getenv = [settings](const char* name) -> std::optional<std::string> {
    const auto it = settings.find(name);
    if (it == settings.end()) return std::nullopt;
    return it->second;
  };
  const fs::path folder = root / "data" / "vaults";
  fs::create_directories(folder);
  const auto write = [&](const std::string& name, const VaultResult<NewEnvelope>& made) {
    if (!made) die("create", std::string(vault_error_kind_name(made.error().kind)));
    if (auto st = write_vault_file_atomic((folder / name).string(), made->envelope, ctx->env); !st)
      die("write", st.error().detail);
  };
  write("local.enc", create_local_envelope(document, text_bytes(kPassword), local_vault_id, ctx->env));
  for (const RemoteVault& v : vaults) {
    write(v.file, create_remote_assisted_envelope(document, text_bytes(kPassword), share, v.vault_id, 1, ctx->env));
    if (auto st = ctx->device_store(ctx->locations())
                      .upsert_local_device_credential(v.vault_id, LocalDeviceCredential{device.device_id, device.device_name,
                                                                                         device.device_public_key,
                                                                                         device.device_private_key.clone()});
        !st)
      die("credential", st.error());
  }
  return ctx;
}

std::vector<RemoteVault> remote_vaults(const std::string& prefix, int count) {
  std::vector<RemoteVault> out;
  for (int i = 0; i < count; ++i)
    out.push_back({prefix + "-account-" + std::to_string(i), prefix + "-vault-" + std::to_string(i),
                   prefix + "-" + std::to_string(i) + ".enc"});
  return out;
}

}  // namespace

int main() {
  tessaryn::tune_allocator();  // as the program does at start
  bench_process::stop_children_at_exit();
  std::string tmpl = (fs::temp_directory_path() / "bench-remote-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) die("mkdtemp", tmpl);
  const fs::path root = tmpl;
  bench_process::bench_root() = tmpl;

  const std::vector<std::uint8_t> secret(20, 0x5a);
  std::vector<std::uint8_t> share(kServerShareBytes);
  for (std::size_t i = 0; i < share.size(); ++i) share[i] = static_cast<std::uint8_t>(i * 7 + 1);
  const LocalDeviceCredential device = new_local_device_credential(system_random(), "bench-device");
  VaultData doc = bench::make_realistic_vault(10'000);
  const auto text = write_vault_data_json(doc);
  const std::string_view document(text.data(), text.size());

  // ---- over the server ----
  {
    std::vector<std::uint8_t> token_bytes(32);
    if (!system_random().fill(token_bytes)) die("random", "");
    const std::string token = hex_encode(token_bytes);
    fs::create_directories(root / "server-home");
    bench_process::Child server = bench_process::spawn_child(
        kBench, {TESSARYN_SERVER_BINARY, "serve", "--listen", "127.0.0.1:0", "--data", (root / "server").string()},
        {"TESSARYN_SERVER_SYNC_TOKEN=" + token, "HOME=" + (root / "server-home").string()},
        (root / "server.log").string());
    const std::string origin = bench_process::listen_origin(kBench, server);
    const std::map<std::string, std::string> settings = {{"TESSARYN_KEY_SERVICE_URL", origin + "/keys"},
                                                         {"TESSARYN_SYNC_URL", origin + "/sync"},
                                                         {"TESSARYN_SYNC_TOKEN", token}};
    const remote::KeyServiceEnv keys = remote::key_service_env([&](const char* name) -> std::optional<std::string> {
      const auto it = settings.find(name);
      if (it == settings.end()) return std::nullopt;
      return it->second;
    });

    // The unlocks' vaults, and as many again for the release alone.
    const std::vector<RemoteVault> vaults = remote_vaults("server", kRuns + 1);
    const std::vector<RemoteVault> bare = remote_vaults("release", kRuns + 1);
    for (const auto* list : {&vaults, &bare})
      for (const RemoteVault& v : *list) {
        remote::RemoteUnlockInitRequest init;
        init.account_id = v.account_id;
        init.vault_id = v.vault_id;
        init.server_key_share = base64_encode(share);
        init.totp_secret = base64_encode(secret);
        init.totp_code = fakes::totp_code_at_ms(secret, wall_ms());
        init.device = DeviceIdentity{device.device_id, device.device_name, device.device_public_key};
        if (auto st = remote::init_remote_unlock_vault(keys, init); !st) die("register", st.error());
      }
    auto ctx = device_folder(root / "device", settings, vaults, document, share, device, doc.vault_id);
    const Figures f = measure(vaults, *ctx, keys, secret, wall_ms);

    std::vector<double> releases;
    for (int i = 0; i <= kRuns; ++i) {
      const RemoteVault& v = bare.at(static_cast<std::size_t>(i));
      const std::optional<LocalDeviceCredential> credential = LocalDeviceCredential{
          device.device_id, device.device_name, device.device_public_key, device.device_private_key.clone()};
      const std::string code = fakes::totp_code_at_ms(secret, wall_ms());
      const auto begin = std::chrono::steady_clock::now();
      auto answer = remote::release_remote_key_share(keys, v.account_id, v.vault_id, code, credential);
      const double ms = timing::ms_since(begin);
      if (!answer) die("release", answer.error());
      if (i > 0) releases.push_back(ms);
    }
    bench_process::stop_child(server);

    std::printf("BENCH remote_unlock_10k %.1f ms\n", f.remote_ms);
    std::printf("BENCH local_unlock_10k %.1f ms\n", f.local_ms);
    std::printf("BENCH remote_release_round_trips %.2f ms\n", timing::median(releases));
    std::printf("RATIO remote_unlock_vs_unlock %.3f\n", f.ratio);
  }

  // ---- over the fakes ----
  {
    fakes::FakeServices services;
    const std::vector<RemoteVault> vaults = remote_vaults("fakes", kRuns + 1);
    for (const RemoteVault& v : vaults) {
      fakes::FakeKeyVault held;
      held.account_id = v.account_id;
      held.vault_id = v.vault_id;
      held.server_key_share = base64_encode(share);
      held.totp_secret = base64_encode(secret);
      held.devices[device.device_id] = device.device_public_key;
      services.key_service().put_vault(held);
    }
    const std::map<std::string, std::string> settings = services.environment();
    auto ctx = device_folder(root / "device-fakes", settings, vaults, document, share, device, doc.vault_id);
    const remote::KeyServiceEnv keys = remote::key_service_env(ctx->model.getenv);
    const Figures f = measure(vaults, *ctx, keys, secret, [&] { return services.clock().now_ms(); });
    std::printf("BENCH remote_unlock_10k_fakes %.1f ms\n", f.remote_ms);
    std::printf("RATIO remote_unlock_vs_unlock_fakes %.3f\n", f.ratio);
  }
  return 0;
}
