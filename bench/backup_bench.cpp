// bench_backup: listing the local backups of a 10,000-record vault, 30 of them in the folder:
// the first listing (every file read, checked and hashed) against the listing after one more save
// with its backup, which reads only what changed since.
// Prints, on stdout:
//   BENCH list_backups_first_30x10k <milliseconds> ms
//   BENCH list_backups_cached_30x10k <milliseconds> ms
//   RATIO list_backups_cached_vs_first <cached listing / first listing>
// Each figure is the median of a few runs. Works in a fresh temporary folder, with its own
// per-user key store there (the real one is never touched), and removes it at the end.
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "common/encoding.hpp"
#include "common/process.hpp"
#include "import_export/backups.hpp"
#include "timing_support.hpp"
#include "vault/model/document.hpp"
#include "vault/store/container.hpp"
#include "vault/store/vault_file_io.hpp"
#include "vault_fixture.hpp"

namespace {

using namespace tessaryn;
using namespace tessaryn::vault;

constexpr int kRuns = 5;
constexpr std::uint64_t kBackups = 30;

[[noreturn]] void die(const char* what, const std::string& detail) { timing::die_in("bench_backup", what, detail); }

}  // namespace

int main() {
  tessaryn::tune_allocator();
  const bench::BenchFolder place = bench::make_bench_folder("bench_backup");
  const std::string& folder = place.folder;
  const std::string& vault_path = place.vault_path;
  const VaultEnv& env = place.env;

  const VaultData doc = bench::make_realistic_vault(10'000);
  const auto text = write_vault_data_json(doc);
  const std::string_view document(text.data(), text.size());
  auto created = create_local_envelope(document, text_bytes("bench password"), doc.vault_id, env);
  if (!created) die("create", std::string(vault_error_kind_name(created.error().kind)));
  VaultFile current = created->envelope;
  if (!write_vault_file_atomic(vault_path, current, env)) die("write", vault_path);

  // One more save of the vault file and the backup the commit step makes after it.
  auto save_and_back_up = [&](import_export::BackupEntryCache* cache) {
    auto next = reseal_vault_envelope(current, created->vault_key.span(), document, env);
    if (!next) die("reseal", std::string(vault_error_kind_name(next.error().kind)));
    current = std::move(*next);
    if (!write_vault_file_atomic(vault_path, current, env)) die("write", vault_path);
    auto made = import_export::create_versioned_backup_core(vault_path, "", kBackups, env, cache);
    if (!made) die("backup", made.error());
  };
  for (std::uint64_t i = 0; i < kBackups; ++i) save_and_back_up(nullptr);

  auto list = [&](import_export::BackupEntryCache* cache) {
    auto listed = import_export::list_encrypted_backups_core(vault_path, "", doc.vault_id, env, cache);
    if (!listed || listed->size() != kBackups) die("list", listed ? std::to_string(listed->size()) : listed.error());
  };

  std::vector<double> first, cached;
  import_export::BackupEntryCache warm;
  list(&warm);
  for (int run = 0; run < kRuns; ++run) {
    import_export::BackupEntryCache cold;
    first.push_back(timing::ms_of([&] { list(&cold); }));
    save_and_back_up(&warm);
    cached.push_back(timing::ms_of([&] { list(&warm); }));
  }
  const double first_ms = timing::median(first), cached_ms = timing::median(cached);
  std::printf("BENCH list_backups_first_30x10k %.2f ms\n", first_ms);
  std::printf("BENCH list_backups_cached_30x10k %.2f ms\n", cached_ms);
  std::printf("RATIO list_backups_cached_vs_first %.4f\n", cached_ms / first_ms);

  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  return 0;
}
