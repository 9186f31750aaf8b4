// bench_password_health: the per-record health rules on a record whose API secret holds 1 MiB (a
// field may be that long: import allows it and an update sets no cap), against the same record
// with a 4 KiB secret. The adjacent-chunk test is quadratic in what it examines, so it looks at
// the first 4 KiB only; every other rule is linear, so the ratio stays near the size ratio or
// below it.
// Prints, on stdout, exactly:
//   BENCH weak_password_1mib <median milliseconds per record, square-free secret> ms
//   RATIO weak_1mib_vs_4kib <1 MiB record / 4 KiB record, square-free secrets>
//   BENCH weak_password_1mib_token <median milliseconds per record, token secret> ms
//   RATIO weak_1mib_vs_4kib_token <1 MiB record / 4 KiB record, token secrets>
// The goal for the first ratio is below 300 (linear: 256 is the size ratio).
// Then the whole local scan over the realistic vault of vault_fixture.hpp, 30% of its passwords
// reused and its website logins spread over half as many hosts as records (5k hosts at 10k):
//   BENCH scan_10k <median milliseconds per scan of 10,000 records> ms
//   RATIO scan_10k_vs_1k <10,000-record scan / 1,000-record scan>
// The goal for that ratio is below 12 (linear: 10; the cross-record checks are hash tables, never
// a comparison of every pair).
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "common/process.hpp"
#include "password_health/record_rules.hpp"
#include "password_health/scan.hpp"
#include "timing_support.hpp"
#include "vault_fixture.hpp"

namespace {

constexpr const char* kBench = "bench_password_health";

// The worst case of the adjacent-chunk test: a value with no two equal chunks side by side
// anywhere, so no chunk length ends the test early. The ternary square-free word of the
// Thue-Morse sequence (the number of 1s between its consecutive 0s) gives one of any length.
std::string square_free(std::size_t bytes) {
  std::string out;
  out.reserve(bytes);
  std::size_t ones = 0;
  for (std::uint64_t n = 1; out.size() < bytes; ++n) {
    if (__builtin_popcountll(n) % 2 == 1) {
      ++ones;
    } else {
      out.push_back("xKq"[ones]);  // letters of three kinds, no runs of the sequence rule
      ones = 0;
    }
  }
  return out;
}

// A secret like a long token: printable ASCII from a fixed generator (its short repeats end the
// chunk test at once, so this is the linear rules alone).
std::string token(std::size_t bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/-_";
  std::string out(bytes, ' ');
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  for (char& c : out) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    c = kAlphabet[(state >> 33) % (sizeof(kAlphabet) - 1)];
  }
  return out;
}

tessaryn::vault::VaultData vault_with_secret(std::string secret) {
  using namespace tessaryn::vault;
  VaultData vault;
  vault.categories = {Category{"cat", "API"}};
  Template t;
  t.id = "tpl";
  t.type = "api_key";
  TemplateField f;
  f.key = "api_secret";
  f.label = "API Secret";
  f.field_type = "password";
  f.sensitive = true;
  t.fields = {f};
  vault.templates = {t};
  Record r;
  r.id = "rec";
  r.category_id = "cat";
  r.template_id = "tpl";
  r.title = "service account";
  r.fields = {{"api_secret", std::move(secret)}, {"username", "svc@example.com"}};
  vault.records = {r};
  return vault;
}

double median_ms_for(const tessaryn::vault::VaultData& vault, int runs) {
  const auto now = std::chrono::system_clock::now();
  return tessaryn::timing::median_ms(runs, [&] {
    std::vector<tessaryn::health::PasswordReuseCandidate> candidates;
    std::vector<tessaryn::health::HealthIssue> issues;
    tessaryn::health::analyze_record_health(vault, vault.records.front(), now, candidates, issues);
    if (candidates.size() != 1) tessaryn::timing::die_in(kBench, "analyze_record_health", "no candidate");
  });
}

// The fixture's vault with the reuse and host spread of a real one: three records in ten take the
// password of an earlier record, and the website logins take records/2 hosts in turn.
tessaryn::vault::VaultData scan_vault(std::size_t records) {
  tessaryn::vault::VaultData vault = tessaryn::vault::bench::make_realistic_vault(records);
  tessaryn::vault::testing::SeededRandom rng(records);
  std::size_t logins = 0;
  for (std::size_t i = 0; i < vault.records.size(); ++i) {
    auto& fields = vault.records[i].fields;
    if (i > 0 && rng.below(10) < 3) fields["password"] = vault.records[rng.below(i)].fields["password"];
    if (fields.contains("url"))
      fields["url"] = "https://www.site" + std::to_string(logins++ % (records / 2)) + ".com/account/login";
  }
  return vault;
}

double scan_ms(const tessaryn::vault::VaultData& vault) {
  const tessaryn::health::HealthScanToken token;
  return tessaryn::timing::ms_of([&] {
    auto report = tessaryn::health::run_health_scan(vault, token);
    if (!report) tessaryn::timing::die_in(kBench, "run_health_scan", report.error());
    if (report->summary.analyzed_records != vault.records.size())
      tessaryn::timing::die_in(kBench, "run_health_scan", "records left out");
  });
}

}  // namespace

int main() {
  tessaryn::tune_allocator();  // as the program does at start
  for (const auto& [suffix, make] : {std::pair<const char*, std::string (*)(std::size_t)>{"", square_free},
                                     std::pair<const char*, std::string (*)(std::size_t)>{"_token", token}}) {
    const double large_ms = median_ms_for(vault_with_secret(make(1 << 20)), 9);
    const double small_ms = median_ms_for(vault_with_secret(make(4 << 10)), 31);
    std::printf("BENCH weak_password_1mib%s %.3f ms\n", suffix, large_ms);
    std::printf("RATIO weak_1mib_vs_4kib%s %.2f\n", suffix, large_ms / small_ms);
  }
  // The sizes take turns, one 10k scan against ten 1k scans (the same work), so load elsewhere
  // falls on both alike; medians of each.
  const auto large = scan_vault(10'000), small = scan_vault(1'000);
  std::vector<double> large_ms, small_ms;
  scan_ms(large);  // warm-up
  scan_ms(small);
  for (int turn = 0; turn < 7; ++turn) {
    large_ms.push_back(scan_ms(large));
    for (int k = 0; k < 10; ++k) small_ms.push_back(scan_ms(small));
  }
  const double scan_10k_ms = tessaryn::timing::median(std::move(large_ms));
  const double scan_1k_ms = tessaryn::timing::median(std::move(small_ms));
  std::printf("BENCH scan_10k %.3f ms\n", scan_10k_ms);
  std::printf("RATIO scan_10k_vs_1k %.2f\n", scan_10k_ms / scan_1k_ms);
  return 0;
}
