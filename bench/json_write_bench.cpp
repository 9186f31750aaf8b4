// The vault document's compact text writer against nlohmann::ordered_json::dump of the same
// content (the tree is built beforehand and not timed). 10,000 realistic records, ~8 MB.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "vault/model/document.hpp"
#include "vault_fixture.hpp"

namespace {

template <typename F>
double best_ms(int repetitions, F&& run) {
  std::vector<double> times;
  for (int i = 0; i < repetitions; ++i) {
    const auto start = std::chrono::steady_clock::now();
    run();
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];  // the median
}

}  // namespace

int main() {
  using namespace tessaryn::vault;
  const VaultData doc = bench::make_realistic_vault(10'000);
  const nlohmann::ordered_json tree = testing::to_ordered_json(doc);

  const auto ours = write_vault_data_json(doc);
  const std::string theirs = tree.dump();
  if (std::string_view(ours.data(), ours.size()) != theirs) {
    std::fprintf(stderr, "the two texts differ\n");
    return 1;
  }
  std::fprintf(stderr, "document: %zu records, %.2f MB\n", doc.records.size(), ours.size() / 1e6);

  constexpr int kRepetitions = 15;
  std::size_t sink = 0;
  const double ours_ms = best_ms(kRepetitions, [&] { sink += write_vault_data_json(doc).size(); });
  const double theirs_ms = best_ms(kRepetitions, [&] { sink += tree.dump().size(); });

  std::printf("BENCH json_write_10k %.2f ms\n", ours_ms);
  std::printf("RATIO json_write_vs_nlohmann_dump %.3f\n", ours_ms / theirs_ms);
  return sink == 0;
}
