// Cost of the masked vault view and of the record search as the vault grows. Both should grow
// linearly with the number of records.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/process.hpp"
#include "vault/content/view.hpp"
#include "timing_support.hpp"
#include "vault_fixture.hpp"

namespace {

using namespace tessaryn;
using namespace tessaryn::vault;

struct World {
  std::unique_ptr<StoreContext> store;
  ContentContext content;
  VaultState state;

  World(const std::string& root, std::size_t records) : store(StoreContext::for_root(root)) {
    content.store = store.get();
    auto guard = state.session.lock();
    VaultSession session;
    session.data = bench::make_realistic_vault(records);
    **guard = std::move(session);
  }
};

}  // namespace

int main() {
  tessaryn::tune_allocator();  // as the program does at start
  const auto root = std::filesystem::temp_directory_path() / ("tessaryn-content-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(root);
  constexpr std::size_t kSizes[] = {1'000, 5'000, 10'000, 50'000};
  constexpr std::size_t kCount = std::size(kSizes);
  std::vector<std::unique_ptr<World>> worlds;
  for (std::size_t n : kSizes) worlds.push_back(std::make_unique<World>((root / std::to_string(n)).string(), n));

  // Each pass measures every size in turn, a warm-up and then a few rounds of one size at a time
  // (the program holds one vault, so the writers' size hints are its own); the passes spread the
  // sizes over the run, so a change of machine load touches all of them alike.
  constexpr int kPasses = 5;
  std::vector<double> view[kCount], search[kCount], search_all[kCount];
  std::vector<double> ratios;
  std::size_t bytes[kCount] = {};
  for (int pass = 0; pass < kPasses; ++pass) {
    double pass_search[kCount] = {};
    for (std::size_t i = 0; i < kCount; ++i) {
      World& w = *worlds[i];
      const int rounds = kSizes[i] >= 50'000 ? 5 : 9;
      std::vector<double> searches;
      for (int round = 0; round <= rounds; ++round) {
        const double v = timing::ms_of([&] { bytes[i] = get_vault_data(w.state, w.content)->size(); });
        const double s = timing::ms_of([&] { (void)search_records(w.state, "Mail", w.content); });
        const double a = timing::ms_of([&] { (void)search_records(w.state, "  ", w.content); });
        if (round == 0) continue;
        view[i].push_back(v);
        search[i].push_back(s);
        search_all[i].push_back(a);
        searches.push_back(s);
      }
      pass_search[i] = timing::median(searches);
    }
    ratios.push_back(pass_search[3] / pass_search[1]);
  }
  for (std::size_t i = 0; i < kCount; ++i) {
    std::printf("BENCH build_vault_view_%zu %.2f ms (%zu bytes)\n", kSizes[i], timing::median(view[i]), bytes[i]);
    std::printf("BENCH search_records_%zu %.2f ms\n", kSizes[i], timing::median(search[i]));
    std::printf("BENCH search_records_all_%zu %.2f ms\n", kSizes[i], timing::median(search_all[i]));
  }
  // The median of the passes' ratios.
  std::printf("RATIO search_50k_vs_5k %.2f\n", timing::median(ratios));
  worlds.clear();
  std::filesystem::remove_all(root);
  return 0;
}
