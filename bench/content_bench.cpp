// Cost of the masked vault view and of the record search as the vault grows. Both should grow
// linearly with the number of records.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "vault/content/view.hpp"
#include "vault_fixture.hpp"

namespace {

using namespace tessaryn;
using namespace tessaryn::vault;

// The fastest of `rounds` runs, in milliseconds.
template <typename F>
double best_ms(int rounds, F&& body) {
  double best = 1e300;
  for (int i = 0; i < rounds; ++i) {
    const auto start = std::chrono::steady_clock::now();
    body();
    best = std::min(best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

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
  const auto root = std::filesystem::temp_directory_path() / ("tessaryn-content-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(root);
  double search_5k = 0, search_50k = 0;
  for (std::size_t n : {1'000u, 5'000u, 10'000u, 50'000u}) {
    World w((root / std::to_string(n)).string(), n);
    const int rounds = n >= 50'000 ? 3 : 10;
    std::size_t bytes = 0;
    const double view = best_ms(rounds, [&] { bytes = get_vault_data(w.state, w.content)->size(); });
    const double search = best_ms(rounds, [&] { (void)search_records(w.state, "Mail", w.content); });
    const double search_all = best_ms(rounds, [&] { (void)search_records(w.state, "  ", w.content); });
    std::printf("BENCH build_vault_view_%zu %.2f ms (%zu bytes)\n", n, view, bytes);
    std::printf("BENCH search_records_%zu %.2f ms\n", n, search);
    std::printf("BENCH search_records_all_%zu %.2f ms\n", n, search_all);
    if (n == 5'000) search_5k = search;
    if (n == 50'000) search_50k = search;
  }
  std::printf("RATIO search_50k_vs_5k %.2f\n", search_50k / search_5k);
  std::filesystem::remove_all(root);
  return 0;
}
