// bench_unlock: the master-password unlock of a 10,000-record vault at the real key-derivation
// cost (Argon2id 256 MiB, 3 passes, 2 lanes), against that Argon2id derivation alone in the same
// run; and one record edit saved through the commit, against writing and fsyncing the same
// number of bytes to a plain file.
// Prints, on stdout:
//   BENCH unlock_10k <milliseconds> ms
//   RATIO unlock_vs_argon2 <whole unlock / Argon2id alone>
//   BENCH save_edit_10k <milliseconds> ms
//   RATIO save_vs_raw_fsync <save / raw write + fsync>
// Each figure is the median of a few runs after one warm-up; the unlock ratio is the median of
// the ratios of each unlock to the derivation run right after it. Works in a fresh temporary folder
// with its own data folder and per-user key store (the real ones are never touched).
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/process.hpp"
#include "common/encoding.hpp"
#include "vault/model/document.hpp"
#include "vault/store/container.hpp"
#include "vault/store/session_commands.hpp"
#include "vault/store/store_context.hpp"
#include "vault/store/vault_file_io.hpp"
#include "timing_support.hpp"
#include "vault_fixture.hpp"

namespace {

using namespace tessaryn;
using namespace tessaryn::vault;

constexpr int kUnlockRuns = 7;
constexpr int kSaveRuns = 7;
constexpr std::string_view kPassword = "Bench-Master-Password-2024";

[[noreturn]] void die(const char* what, const std::string& detail) { timing::die_in("bench_unlock", what, detail); }

void raw_write(const std::string& path, const std::string& bytes) { timing::raw_write("bench_unlock", path, bytes); }

}  // namespace

int main() {
  tessaryn::reuse_large_buffers();  // as the program does at start
  std::string tmpl = (std::filesystem::temp_directory_path() / "bench-unlock-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) die("mkdtemp", tmpl);
  const std::string folder = tmpl;
  auto ctx = StoreContext::for_root(folder);  // real costs: kNewEnvelopeKdfParams
  const std::string vault_path = folder + "/data/vaults/vault.enc";

  // The vault as create_vault would leave it after its first unlock: the document already
  // carries the envelope's id, so no unlock below writes the file.
  const VaultData doc = bench::make_realistic_vault(10'000);
  const auto text = write_vault_data_json(doc);
  auto created = create_local_envelope(std::string_view(text.data(), text.size()), text_bytes(kPassword),
                                       doc.vault_id, ctx->env);
  if (!created) die("create", std::string(vault_error_kind_name(created.error().kind)));
  if (auto st = write_vault_file_atomic(vault_path, created->envelope, ctx->env); !st) die("write", st.error().detail);
  const VaultFile envelope = created->envelope;

  VaultState state;
  const SecretString password(kPassword);
  auto salt = base64_decode(envelope.salt);
  if (!salt) die("salt", salt.error());
  // Unlocks and bare derivations alternate, so a change of machine load touches both alike. Each
  // unlock starts from a locked state; the lock between runs is not timed. Run 0 is a warm-up.
  std::vector<double> unlock_times, argon2_times, ratios;
  for (int i = 0; i <= kUnlockRuns; ++i) {
    auto begin = std::chrono::steady_clock::now();
    auto view = unlock_vault(state, password, "vault.enc", *ctx);
    const double unlock = timing::ms_since(begin);
    if (!view) die("unlock", view.error());
    if (auto st = lock_vault(state); !st) die("lock", st.error());
    begin = std::chrono::steady_clock::now();
    auto key = derive_argon2_key(text_bytes(kPassword), *salt, envelope.kdf_params);
    const double argon2 = timing::ms_since(begin);
    if (!key) die("argon2", std::string(vault_error_kind_name(key.error().kind)));
    if (i == 0) continue;
    unlock_times.push_back(unlock);
    argon2_times.push_back(argon2);
    ratios.push_back(unlock / argon2);  // each unlock against the derivation right after it
  }
  const double unlock_ms = timing::median(unlock_times);
  const double argon2_ms = timing::median(argon2_times);

  // One record edit per save, on the open session.
  if (auto view = unlock_vault(state, password, "vault.enc", *ctx); !view) die("unlock", view.error());
  std::uint64_t edit = 0;
  const double save_ms = timing::median_ms(kSaveRuns, [&] {
    {
      auto guard = state.session.lock();
      Record& r = (***guard).data.records[edit % 10'000];
      r.fields["notes"] = "edited " + std::to_string(edit++);
    }
    if (auto st = save_vault(state, *ctx); !st) die("save", st.error());
  });

  const std::string same_size(write_vault_file_json(envelope).size(), 'x');
  const std::string raw_path = folder + "/raw.bin";
  const double raw_ms = timing::median_ms(kSaveRuns, [&] { raw_write(raw_path, same_size); });

  std::fprintf(stderr, "vault file: %.2f MB; Argon2id alone %.1f ms; raw write+fsync %.1f ms\n",
               same_size.size() / 1e6, argon2_ms, raw_ms);
  std::printf("BENCH unlock_10k %.1f ms\n", unlock_ms);
  std::printf("RATIO unlock_vs_argon2 %.3f\n", timing::median(ratios));
  std::printf("BENCH save_edit_10k %.1f ms\n", save_ms);
  std::printf("RATIO save_vs_raw_fsync %.2f\n", save_ms / raw_ms);

  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  return 0;
}
