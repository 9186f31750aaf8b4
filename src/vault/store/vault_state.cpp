#include "vault/store/vault_state.hpp"

#include <limits>

namespace tessaryn::vault {

using namespace std::chrono;

void record_failure(RetryThrottle& throttle, system_clock::time_point now) {
  if (throttle.failures != std::numeric_limits<std::uint32_t>::max()) ++throttle.failures;
  seconds wait{0};
  if (throttle.failures >= 20) wait = seconds(3600);
  else if (throttle.failures >= 10) wait = seconds(300);
  else if (throttle.failures >= 5) wait = seconds(30);
  if (wait == seconds(0)) return;
  // Past the clock's range the wait has no end rather than wrapping into the past.
  const auto limit = system_clock::time_point::max() - duration_cast<system_clock::duration>(wait);
  throttle.retry_at = now > limit ? system_clock::time_point::max() : now + wait;
}

std::uint64_t remaining_seconds(const RetryThrottle& throttle, system_clock::time_point now) {
  if (!throttle.retry_at || *throttle.retry_at < now) return 0;
  const auto whole = duration_cast<seconds>(*throttle.retry_at - now).count();
  return whole == 0 ? 1 : static_cast<std::uint64_t>(whole);
}

void reset(RetryThrottle& throttle) noexcept {
  throttle.failures = 0;
  throttle.retry_at.reset();
}

}  // namespace tessaryn::vault
