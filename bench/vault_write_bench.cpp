// bench_vault_write: one save of a 10,000-record vault as a commit makes it (document text,
// encryption under a fresh nonce, atomic replacement of the file with its read-back check, rollback
// anchor) against writing and fsyncing the same number of bytes to a plain file.
// Prints, on stdout:
//   BENCH vault_write_10k <milliseconds> ms
//   RATIO vault_write_vs_raw_fsync <save time / raw write time>
// Each figure is the median of a few runs after one warm-up. Works in a fresh temporary folder,
// with its own per-user key store there (the real one is never touched).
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
#include "vault/store/anchors.hpp"
#include "vault/store/container.hpp"
#include "vault/store/vault_file_io.hpp"
#include "timing_support.hpp"
#include "vault_fixture.hpp"

namespace {

using namespace tessaryn;
using namespace tessaryn::vault;

constexpr int kRuns = 7;

[[noreturn]] void die(const char* what, const std::string& detail) { timing::die_in("bench_vault_write", what, detail); }

void raw_write(const std::string& path, const std::string& bytes) { timing::raw_write("bench_vault_write", path, bytes); }

}  // namespace

int main() {
  tessaryn::tune_allocator();  // as the program does at start
  const bench::BenchFolder place = bench::make_bench_folder("bench_vault_write");
  const std::string& folder = place.folder;
  const std::string& vault_path = place.vault_path;
  const VaultEnv& env = place.env;

  const VaultData doc = bench::make_realistic_vault(10'000);
  const auto first_text = write_vault_data_json(doc);
  auto created = create_local_envelope(std::string_view(first_text.data(), first_text.size()),
                                       text_bytes("bench password"), doc.vault_id, env);
  if (!created) die("create", std::string(vault_error_kind_name(created.error().kind)));
  VaultFile current = created->envelope;
  const SecretBytes key = std::move(created->vault_key);
  if (auto st = write_vault_file_atomic(vault_path, current, env); !st) die("first write", st.error().detail);

  const double save_ms = timing::median_ms(kRuns, [&] {
    const auto text = write_vault_data_json(doc);
    auto sealed = reseal_vault_envelope(current, key.span(), std::string_view(text.data(), text.size()), env);
    if (!sealed) die("seal", std::string(vault_error_kind_name(sealed.error().kind)));
    std::string file_hash;
    if (auto st = write_vault_file_atomic(vault_path, *sealed, env, file_hash); !st) die("write", st.error().detail);
    if (auto st = write_rollback_anchor(vault_path, *sealed, std::move(file_hash), env); !st)
      die("anchor", st.error().detail);
    current = std::move(*sealed);
  });

  const std::string same_size(write_vault_file_json(current).size(), 'x');
  const std::string raw_path = folder + "/raw.bin";
  const double raw_ms = timing::median_ms(kRuns, [&] { raw_write(raw_path, same_size); });

  std::fprintf(stderr, "vault file: %.2f MB; raw write+fsync %.1f ms\n", same_size.size() / 1e6, raw_ms);
  std::printf("BENCH vault_write_10k %.1f ms\n", save_ms);
  std::printf("RATIO vault_write_vs_raw_fsync %.2f\n", save_ms / raw_ms);

  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  return 0;
}
