/*
 * Times a stage in two steps: the caller takes start() as the beginning and passes it to
 * log_sync_perf, which reads the same clock again and writes the difference as one line.
 */
#include "sync/perf.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "common/encoding.hpp"
#include "vault/store/container.hpp"

namespace tessaryn::sync {

std::chrono::steady_clock::time_point SyncPerf::start() const {
  return now ? now() : std::chrono::steady_clock::now();
}

std::string sync_vault_ref(std::string_view vault_id) {
  return vault::hex_digest32(text_bytes(vault_id)).substr(0, 12);
}

void log_sync_perf(const SyncPerf& perf, std::string_view stage, std::string_view vault_ref,
                   std::chrono::steady_clock::time_point began) {
  const auto elapsed = perf.start() - began;
  // Fractions are cut, not rounded: 1999 microseconds are logged as 1.
  const long long ms =
      elapsed.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  const std::string line = fmt::format("sync_perf stage={} duration_ms={} vault_ref={}\n", stage, ms, vault_ref);
  if (perf.sink) {
    perf.sink(line);
    return;
  }
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace tessaryn::sync
