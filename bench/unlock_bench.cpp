// bench_unlock: the master-password unlock of a 10,000-record vault at the real key-derivation
// cost (Argon2id 256 MiB, 3 passes, 2 lanes), against that Argon2id derivation alone in the same
// run; and one record edit saved through the commit as the program composes it (the change
// recording and the device sync state that every commit runs), against writing and fsyncing the
// same number of bytes to a plain file.
// Prints, on stdout:
//   BENCH unlock_10k <milliseconds> ms
//   BENCH argon2id_alone <milliseconds> ms
//   BENCH unlock_non_kdf_10k <milliseconds> ms   (the unlock less the derivation of its pair)
//   RATIO unlock_vs_argon2 <whole unlock / Argon2id alone>
//   BENCH save_edit_10k <milliseconds> ms
//   BENCH save_edit_10k_without_recording <milliseconds> ms   (the commit without its hooks)
//   RATIO save_vs_raw_fsync <save / raw write + fsync>
// Argon2id alone varies by a fifth from run to run on a shared machine, so the unlock is measured
// in many pairs of an unlock and a bare derivation, which of the two goes first alternating; the
// unlock figures are the medians over the pairs of the unlock, of the unlock less its pair's
// derivation and of their ratio. The save figures are medians of rounds after one warm-up, each
// round a save with the hooks, the raw write and a save without them; the ratio is the median of
// the rounds' own. Works in a fresh temporary folder with its own data folder and per-user key
// store (the real ones are never touched).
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
#include "sync/device_state.hpp"
#include "sync/record.hpp"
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

constexpr int kUnlockPairs = 21;
constexpr int kSaveRuns = 15;
constexpr std::string_view kPassword = "Bench-Master-Password-2024";

[[noreturn]] void die(const char* what, const std::string& detail) { timing::die_in("bench_unlock", what, detail); }

void raw_write(const std::string& path, const std::string& bytes) { timing::raw_write("bench_unlock", path, bytes); }

}  // namespace

int main() {
  tessaryn::tune_allocator();  // as the program does at start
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
  // unlock starts from a locked state; the lock between runs is not timed. Pair 0 is a warm-up.
  std::vector<double> unlock_times, argon2_times, non_kdf, ratios;
  const auto timed_unlock = [&] {
    const auto begin = std::chrono::steady_clock::now();
    auto view = unlock_vault(state, password, "vault.enc", *ctx);
    const double ms = timing::ms_since(begin);
    if (!view) die("unlock", view.error());
    if (auto st = lock_vault(state); !st) die("lock", st.error());
    return ms;
  };
  const auto timed_argon2 = [&] {
    const auto begin = std::chrono::steady_clock::now();
    auto key = derive_argon2_key(text_bytes(kPassword), *salt, envelope.kdf_params);
    const double ms = timing::ms_since(begin);
    if (!key) die("argon2", std::string(vault_error_kind_name(key.error().kind)));
    return ms;
  };
  for (int i = 0; i <= kUnlockPairs; ++i) {
    double unlock = 0, argon2 = 0;
    if (i % 2 == 0) {
      unlock = timed_unlock();
      argon2 = timed_argon2();
    } else {
      argon2 = timed_argon2();
      unlock = timed_unlock();
    }
    if (i == 0) continue;
    unlock_times.push_back(unlock);
    argon2_times.push_back(argon2);
    non_kdf.push_back(unlock - argon2);
    ratios.push_back(unlock / argon2);
  }
  const double unlock_ms = timing::median(unlock_times);
  const double argon2_ms = timing::median(argon2_times);

  // One record edit per save, on the open session, with the hooks the composed program installs
  // and without them, taking turns.
  if (auto view = unlock_vault(state, password, "vault.enc", *ctx); !view) die("unlock", view.error());
  const StoreHooks bare = ctx->hooks;
  sync::install_change_recording(*ctx);
  sync::install_device_state_hooks(*ctx);
  const StoreHooks composed = ctx->hooks;
  std::uint64_t edit = 0;
  const auto one_save = [&] {
    {
      auto guard = state.session.lock();
      Record& r = (***guard).data.records[edit % 10'000];
      r.fields["notes"] = "edited " + std::to_string(edit++);
    }
    return timing::ms_of([&] {
      if (auto st = save_vault(state, *ctx); !st) die("save", st.error());
    });
  };
  // The raw write of the same number of bytes runs in every round beside the saves: the disk's
  // flush time drifts by half over a minute on a shared machine, so the ratio is taken per round.
  const std::string same_size(write_vault_file_json(envelope).size(), 'x');
  const std::string raw_path = folder + "/raw.bin";
  std::vector<double> saves, bare_saves, raws, save_ratios;
  for (int i = 0; i <= kSaveRuns; ++i) {
    // As in the program, the timed save follows a save with the hooks (not timed).
    ctx->hooks = composed;
    (void)one_save();
    const double with_hooks = one_save();
    const double raw = timing::ms_of([&] { raw_write(raw_path, same_size); });
    ctx->hooks = bare;
    const double without = one_save();
    if (i == 0) continue;  // warm-up
    saves.push_back(with_hooks);
    bare_saves.push_back(without);
    raws.push_back(raw);
    save_ratios.push_back(with_hooks / raw);
  }
  const double save_ms = timing::median(saves);
  const double raw_ms = timing::median(raws);

  std::fprintf(stderr, "vault file: %.2f MB; Argon2id alone %.1f ms; raw write+fsync %.1f ms\n",
               same_size.size() / 1e6, argon2_ms, raw_ms);
  std::printf("BENCH unlock_10k %.1f ms\n", unlock_ms);
  std::printf("BENCH argon2id_alone %.1f ms\n", argon2_ms);
  std::printf("BENCH unlock_non_kdf_10k %.1f ms\n", timing::median(non_kdf));
  std::printf("RATIO unlock_vs_argon2 %.3f\n", timing::median(ratios));
  std::printf("BENCH save_edit_10k %.1f ms\n", save_ms);
  std::printf("BENCH save_edit_10k_without_recording %.1f ms\n", timing::median(bare_saves));
  std::printf("RATIO save_vs_raw_fsync %.2f\n", timing::median(save_ratios));

  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  return 0;
}
