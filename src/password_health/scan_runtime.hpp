#pragma once
// The one running health or breach scan of the process: a slot holding the token of the scan that
// runs now. Starting a scan cancels the one before it; every path that takes the vault away from
// the user cancels whatever runs. Cancellation is cooperative: the scan reads its token at its own
// check points. Below the app, so the breach checks use it as the local scan does.
#include <memory>
#include <string_view>

#include "common/guarded.hpp"
#include "common/result.hpp"
#include "common/runtime.hpp"

namespace tessaryn::health {

inline constexpr std::string_view kHealthScanStateUnavailable = "health_scan_state_unavailable";
inline constexpr std::string_view kHealthScanCancelled = "health_scan_cancelled";

// One scan's token. Cancelling is for good; a new scan always gets a new token. The service calls
// a scan makes take `cancel`, so a cancel also ends a network wait.
struct HealthScanToken {
  CancelToken cancel = CancelToken::make();
  bool cancelled() const noexcept { return cancel.cancelled(); }
};

struct HealthScanRuntime {
  Guarded<std::shared_ptr<HealthScanToken>> current;
};

// Cancels the running scan and hands out the token of a new one, which the slot now holds;
// "health_scan_state_unavailable" when the slot's lock is poisoned.
Result<std::shared_ptr<HealthScanToken>> begin_health_scan(HealthScanRuntime& runtime);
// Empties the slot when it still holds this very token (not a newer scan's). Never fails.
void finish_health_scan(HealthScanRuntime& runtime, const std::shared_ptr<HealthScanToken>& token) noexcept;
// Takes the token out of the slot and cancels it; nothing when the slot is empty or poisoned.
void cancel_health_scan(HealthScanRuntime& runtime) noexcept;

}  // namespace tessaryn::health
