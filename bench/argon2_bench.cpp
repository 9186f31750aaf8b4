// bench_argon2: Argon2id at the vault's cost (m = 262144 KiB, t = 3) with two lanes against one.
// Prints, on stdout, exactly:
//   BENCH argon2id_m262144_t3_p2 <milliseconds> ms
//   RATIO argon2id_p2_vs_p1 <p=2 time / p=1 time>
// Each figure is the median of a few runs after one warm-up run. The ratio is clearly below 1
// only when libargon2 really runs the lanes in threads; a sampler counts the process's threads
// during the p=2 runs and reports on stderr how many libargon2 added.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "common/crypto.hpp"
#include "timing_support.hpp"

namespace {

constexpr std::uint32_t kMemoryKib = 262144;
constexpr std::uint32_t kTimeCost = 3;
constexpr int kRuns = 3;

int thread_count() {
  std::error_code ec;
  int n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

double run_ms(std::uint32_t parallelism) {
  static const char password[] = "correct horse battery staple";
  static const std::uint8_t salt[16] = {0x54, 0x65, 0x73, 0x73, 0x61, 0x72, 0x79, 0x6e,
                                        0x62, 0x65, 0x6e, 0x63, 0x68, 0x73, 0x61, 0x6c};
  const auto start = std::chrono::steady_clock::now();
  auto key = tessaryn::argon2id_hash_raw(
      {reinterpret_cast<const std::uint8_t*>(password), sizeof password - 1}, salt, kMemoryKib, kTimeCost,
      parallelism, 32);
  const auto stop = std::chrono::steady_clock::now();
  if (!key) {
    std::fprintf(stderr, "bench_argon2: argon2id failed: %s\n", key.error().c_str());
    std::exit(1);
  }
  return std::chrono::duration<double, std::milli>(stop - start).count();
}


}  // namespace

int main() {
  run_ms(2);  // warm-up: first-touch page faults and CPU frequency

  // Samples the thread count while the p=2 runs are going.
  std::atomic<bool> sampling{true};
  std::atomic<int> peak{0};
  const int baseline = thread_count() + 1;  // main + the sampler itself
  std::thread sampler([&] {
    while (sampling.load()) {
      peak.store(std::max(peak.load(), thread_count()));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });

  // Interleaved so drift (thermal, other load) hits both sides alike.
  std::vector<double> p1;
  std::vector<double> p2;
  for (int i = 0; i < kRuns; ++i) {
    p2.push_back(run_ms(2));
    p1.push_back(run_ms(1));
  }
  sampling.store(false);
  sampler.join();

  const double p2_ms = tessaryn::timing::median(p2);
  const double p1_ms = tessaryn::timing::median(p1);
  std::printf("BENCH argon2id_m262144_t3_p2 %.1f ms\n", p2_ms);
  std::printf("RATIO argon2id_p2_vs_p1 %.3f\n", p2_ms / p1_ms);
  std::fflush(stdout);

  const int added = peak.load() - baseline;
  std::fprintf(stderr, "bench_argon2: p=1 median %.1f ms; libargon2 added up to %d threads for p=2 (%u cores)\n",
               p1_ms, added, std::thread::hardware_concurrency());
  if (added < 2) std::fprintf(stderr, "bench_argon2: warning: libargon2 does not seem to run lanes in threads\n");
  return 0;
}
