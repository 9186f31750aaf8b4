#pragma once
// The guard every command over the unlocked vault runs first, and the steps of the retry
// throttles' attempt protocol.
#include <cstdint>
#include <optional>
#include <string_view>
#include <type_traits>

#include "common/random.hpp"
#include "common/result.hpp"
#include "common/state_errors.hpp"
#include "vault/store/vault_state.hpp"

namespace tessaryn::vault {

inline constexpr std::string_view kInterfaceLocked = "应用界面已锁定";

// Runs `body(VaultSession&)` with the session lock held: "保险库未解锁" for a poisoned slot or no
// session, "应用界面已锁定" while the application lock hides it. The body's result passes through.
template <typename F>
auto require_unlocked_vault(VaultState& state, F&& body) -> std::invoke_result_t<F&, VaultSession&> {
  std::optional<Guarded<std::optional<VaultSession>>::Poisoned> poisoned;
  auto guard = state.session.lock(&poisoned);
  if (!guard) {
    if (poisoned) poisoned->release();
    return fail(vault_not_unlocked_error());
  }
  std::optional<VaultSession>& slot = **guard;
  if (!slot) return fail(vault_not_unlocked_error());
  if (slot->interface_locked) return fail(Error(kInterfaceLocked));
  return body(*slot);
}

// The seconds an attempt must still wait, under the throttle's lock alone; `poisoned_text` for
// a poisoned slot.
Result<std::uint64_t> throttle_wait(Guarded<RetryThrottle>& throttle, const Clock& clock,
                                    std::string_view poisoned_text);
// record_failure at a fresh time, under the throttle's lock.
Status count_failure(Guarded<RetryThrottle>& throttle, const Clock& clock, std::string_view poisoned_text);
Status reset_throttle(Guarded<RetryThrottle>& throttle, std::string_view poisoned_text);

// record_failed_unlock: a counted master-password failure; "解锁状态不可用" when poisoned.
Status record_failed_unlock(VaultState& state, const Clock& clock);

// unlock_delay_remaining and app_lock_delay_remaining.
Result<std::uint64_t> unlock_delay_remaining(VaultState& state, const Clock& clock);
Result<std::uint64_t> app_lock_delay_remaining(VaultState& state, const Clock& clock);

}  // namespace tessaryn::vault
