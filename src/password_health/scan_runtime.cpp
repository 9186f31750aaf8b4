/*
 * Keeps the running scan's shared token in a locked slot, where pointer identity tells which scan
 * holds it.
 */
#include "password_health/scan_runtime.hpp"

#include <utility>

namespace tessaryn::health {

Result<std::shared_ptr<HealthScanToken>> begin_health_scan(HealthScanRuntime& runtime) {
  // This locks and unlocks the slot itself, so it must come before the lock below.
  cancel_health_scan(runtime);
  auto token = std::make_shared<HealthScanToken>();
  auto slot = runtime.current.lock();
  if (!slot) return fail(Error(kHealthScanStateUnavailable));
  **slot = token;
  return token;
}

void finish_health_scan(HealthScanRuntime& runtime, const std::shared_ptr<HealthScanToken>& token) noexcept {
  auto slot = runtime.current.lock();
  if (!slot) return;
  if (**slot == token) (**slot).reset();
}

void cancel_health_scan(HealthScanRuntime& runtime) noexcept {
  std::shared_ptr<HealthScanToken> running;
  {
    auto slot = runtime.current.lock();
    if (!slot) return;
    running = std::exchange(**slot, nullptr);
  }
  // Runs after the inner scope has released the slot's lock.
  if (running) running->cancel.cancel();
}

}  // namespace tessaryn::health
