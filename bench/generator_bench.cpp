// bench_generator: one password with the generator dialog's starting options, against the floor
// of asking the system generator for as many bytes as the password has characters.
// Prints, on stdout, exactly:
//   BENCH generate_password_32 <nanoseconds per 32-character password> ns
//   RATIO generate_vs_random_bytes <one 20-character password / one 20-byte random draw>
// Each figure is the median of several batches after a warm-up batch. The goal for the ratio is
// below 20.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "common/random.hpp"
#include "password_generator/password_generator.hpp"

namespace {

using tessaryn::generator::PasswordGeneratorConfig;

constexpr int kBatches = 9;
constexpr int kCallsPerBatch = 20000;

unsigned sink = 0;  // keeps the work observable

template <typename F>
double median_ns_per_call(F&& call) {
  std::vector<double> batches;
  for (int b = 0; b <= kBatches; ++b) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kCallsPerBatch; ++i) call();
    const auto stop = std::chrono::steady_clock::now();
    if (b > 0) batches.push_back(std::chrono::duration<double, std::nano>(stop - start).count() / kCallsPerBatch);
  }
  std::sort(batches.begin(), batches.end());
  return batches[batches.size() / 2];
}

double generate_ns(std::uint64_t length) {
  PasswordGeneratorConfig config;  // all classes, ambiguous excluded, minimums 1, both rules on
  config.length = length;
  return median_ns_per_call([&] {
    auto r = tessaryn::generator::generate_password_from_config(config);
    if (!r) {
      std::fprintf(stderr, "bench_generator: %s\n", r.error().c_str());
      std::exit(1);
    }
    sink += static_cast<unsigned char>(r->value.view()[0]);
  });
}

double random_bytes_ns(std::size_t count) {
  std::vector<std::uint8_t> bytes(count);
  return median_ns_per_call([&] {
    if (!tessaryn::system_random().fill(bytes)) std::exit(1);
    sink += bytes[0];
  });
}

}  // namespace

int main() {
  const double ns32 = generate_ns(32);
  const double ns20 = generate_ns(20);
  const double bytes20 = random_bytes_ns(20);
  std::fprintf(stderr, "20-character password %.0f ns, 20 random bytes %.0f ns (sink %u)\n", ns20, bytes20, sink);
  std::printf("BENCH generate_password_32 %.0f ns\n", ns32);
  std::printf("RATIO generate_vs_random_bytes %.2f\n", ns20 / bytes20);
  return 0;
}
