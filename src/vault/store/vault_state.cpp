/*
 * Keeps the retry waits after failed attempts, and the features' state with its drop callbacks.
 * record_failure sets the moment that remaining_seconds measures against, and reset clears both
 * count and moment. Nothing here takes a lock.
 */
#include "vault/store/vault_state.hpp"

#include <cstdio>
#include <cstdlib>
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
  // The cast drops fractions: 29.4 s left gives 29, and 0.4 s gives 0, which is raised to 1
  // because the wait is not over.
  const auto whole = duration_cast<seconds>(*throttle.retry_at - now).count();
  return whole == 0 ? 1 : static_cast<std::uint64_t>(whole);
}

void reset(RetryThrottle& throttle) noexcept {
  throttle.failures = 0;
  throttle.retry_at.reset();
}

void FeatureStates::put(FeatureSlot slot, std::type_index type, std::shared_ptr<void> state) {
  Entry& e = slots_[static_cast<std::size_t>(slot)];
  if (e.state || !state) {
    std::fprintf(stderr, "tessaryn: feature slot %u installed twice or empty\n", static_cast<unsigned>(slot));
    std::abort();
  }
  e = Entry{type, std::move(state)};
}

void FeatureStates::on_drop(DropStage stage, std::function<void()> callback) {
  drops_[static_cast<std::size_t>(stage)].push_back(std::move(callback));
}

// Runs callbacks in the order they were added; as this is noexcept, one that throws ends the
// process.
void FeatureStates::run_drop(DropStage stage) const noexcept {
  for (const auto& drop : drops_[static_cast<std::size_t>(stage)]) drop();
}

}  // namespace tessaryn::vault
