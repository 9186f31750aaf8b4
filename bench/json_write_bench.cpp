// The vault document's compact text writer against nlohmann::ordered_json::dump of the same
// content (the tree is built beforehand and not timed). 10,000 realistic records, ~8 MB.
#include <algorithm>
#include <chrono>
#include <cstdio>

#include "vault/model/document.hpp"
#include "timing_support.hpp"
#include "vault_fixture.hpp"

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

  // Interleaved, so that both see the same machine; the best of each run counts, as the least
  // disturbed by other load.
  constexpr int kRepetitions = 20;
  std::size_t sink = 0;
  double ours_ms = 1e300, theirs_ms = 1e300;
  for (int i = 0; i < kRepetitions; ++i) {
    auto start = std::chrono::steady_clock::now();
    sink += write_vault_data_json(doc).size();
    ours_ms = std::min(ours_ms, tessaryn::timing::ms_since(start));
    start = std::chrono::steady_clock::now();
    sink += tree.dump().size();
    theirs_ms = std::min(theirs_ms, tessaryn::timing::ms_since(start));
  }

  std::printf("BENCH json_write_10k %.2f ms\n", ours_ms);
  std::printf("RATIO json_write_vs_nlohmann_dump %.3f\n", ours_ms / theirs_ms);
  return sink == 0;
}
