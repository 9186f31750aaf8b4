// bench_remote: unlocking a 10,000-record remote-assisted vault (the key service's challenge and
// release against the in-process fake, the share with the password) against the same document
// unlocked locally with the password alone, both at the real key-derivation cost (Argon2id
// 256 MiB, 3 passes, 2 lanes). The round trips and the share must add little to the derivation.
// Prints, on stdout:
//   BENCH remote_unlock_10k <milliseconds> ms
//   BENCH local_unlock_10k <milliseconds> ms
//   RATIO remote_unlock_vs_unlock <remote / local>   (goal: below 1.15)
// Each figure is the median after one warm-up; the ratio is the median of the ratios of each
// remote unlock to the local unlock run right after it. Works in a fresh temporary folder with
// its own data folder and per-user key store (the real ones are never touched).
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "common/crypto.hpp"
#include "common/encoding.hpp"
#include "common/process.hpp"
#include "common/random.hpp"
#include "fakes/fake_services.hpp"
#include "fakes/totp.hpp"
#include "remote/key_service.hpp"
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

constexpr int kRuns = 5;
constexpr std::string_view kPassword = "Bench-Master-Password-2024";
constexpr std::string_view kAccount = "bench-account";
constexpr std::string_view kRemoteVaultId = "bench-remote-vault";

[[noreturn]] void die(const char* what, const std::string& detail) { timing::die_in("bench_remote", what, detail); }

void write_envelope(const std::string& path, const NewEnvelope& made, const StoreContext& ctx) {
  if (auto st = write_vault_file_atomic(path, made.envelope, ctx.env); !st) die("write", st.error().detail);
}

}  // namespace

int main() {
  tessaryn::tune_allocator();  // as the program does at start
  std::string tmpl = (std::filesystem::temp_directory_path() / "bench-remote-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) die("mkdtemp", tmpl);
  const std::string folder = tmpl;
  {
    fakes::FakeServices services;
    auto ctx = StoreContext::for_root(folder);  // real costs: kNewEnvelopeKdfParams
    const auto settings = services.environment();
    ctx->model.getenv = [settings](const char* name) -> std::optional<std::string> {
      const auto it = settings.find(name);
      if (it == settings.end()) return std::nullopt;
      return it->second;
    };
    const remote::KeyServiceEnv keys = remote::key_service_env(ctx->model.getenv);

    // This device's credential, known to the key service with the share and the authenticator.
    const std::vector<std::uint8_t> secret(20, 0x5a);
    std::vector<std::uint8_t> share(kServerShareBytes);
    for (std::size_t i = 0; i < share.size(); ++i) share[i] = static_cast<std::uint8_t>(i * 7 + 1);
    const LocalDeviceCredential device = new_local_device_credential(system_random(), "bench-device");
    fakes::FakeKeyVault held;
    held.account_id = std::string(kAccount);
    held.vault_id = std::string(kRemoteVaultId);
    held.server_key_share = base64_encode(share);
    held.totp_secret = base64_encode(secret);
    held.devices[device.device_id] = device.device_public_key;
    services.key_service().put_vault(held);
    if (auto st = ctx->device_store(ctx->locations())
                      .upsert_local_device_credential(kRemoteVaultId, LocalDeviceCredential{
                                                                          device.device_id, device.device_name,
                                                                          device.device_public_key,
                                                                          device.device_private_key.clone()});
        !st)
      die("credential", st.error());

    // The same document twice: remote-assisted, and local under the envelope's own id.
    VaultData doc = bench::make_realistic_vault(10'000);
    const auto text = write_vault_data_json(doc);
    const std::string_view document(text.data(), text.size());
    auto remote_made =
        create_remote_assisted_envelope(document, text_bytes(kPassword), share, kRemoteVaultId, 1, ctx->env);
    if (!remote_made) die("create remote", std::string(vault_error_kind_name(remote_made.error().kind)));
    auto local_made = create_local_envelope(document, text_bytes(kPassword), doc.vault_id, ctx->env);
    if (!local_made) die("create local", std::string(vault_error_kind_name(local_made.error().kind)));
    const std::string vaults = folder + "/data/vaults";
    std::filesystem::create_directories(vaults);
    write_envelope(vaults + "/remote.enc", *remote_made, *ctx);
    write_envelope(vaults + "/local.enc", *local_made, *ctx);

    VaultState state;
    const SecretString password(kPassword);
    std::vector<double> remote_times, local_times, ratios;
    for (int i = 0; i <= kRuns; ++i) {
      const std::string code = fakes::totp_code_at_ms(secret, services.clock().now_ms());
      auto begin = std::chrono::steady_clock::now();
      auto view = remote::unlock_remote_assisted_vault(
          state, {password, "remote.enc", kAccount, kRemoteVaultId, code}, *ctx, keys);
      const double remote_ms = timing::ms_since(begin);
      if (!view) die("remote unlock", view.error());
      if (auto st = lock_vault(state); !st) die("lock", st.error());
      begin = std::chrono::steady_clock::now();
      auto local = unlock_vault(state, password, "local.enc", *ctx);
      const double local_ms = timing::ms_since(begin);
      if (!local) die("local unlock", local.error());
      if (auto st = lock_vault(state); !st) die("lock", st.error());
      if (i == 0) continue;  // warm-up
      remote_times.push_back(remote_ms);
      local_times.push_back(local_ms);
      ratios.push_back(remote_ms / local_ms);
    }
    std::printf("BENCH remote_unlock_10k %.1f ms\n", timing::median(remote_times));
    std::printf("BENCH local_unlock_10k %.1f ms\n", timing::median(local_times));
    std::printf("RATIO remote_unlock_vs_unlock %.3f\n", timing::median(ratios));
  }
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  return 0;
}
