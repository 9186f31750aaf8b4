/*
 * Holds the lock-guarded steps of the retry throttles and the ordered teardown that ends or hides
 * a session. The unlock and application-lock throttles share the same helpers but keep separate
 * counts, and both teardown variants share run_step.
 */
#include "vault/store/session.hpp"

namespace tessaryn::vault {

// The lock ends with the call, so an answer of 0 reserves nothing; unlock_vault holds
// unlock_attempts across the wait check and the count.
Result<std::uint64_t> throttle_wait(Guarded<RetryThrottle>& throttle, const Clock& clock,
                                    std::string_view poisoned_text) {
  auto guard = throttle.lock();
  if (!guard) return fail(Error(poisoned_text));
  return remaining_seconds(**guard, clock.now());
}

Status count_failure(Guarded<RetryThrottle>& throttle, const Clock& clock, std::string_view poisoned_text) {
  auto guard = throttle.lock();
  if (!guard) return fail(Error(poisoned_text));
  // The clock is read once the lock is held, so time spent waiting for it is not lost from the
  // record.
  record_failure(**guard, clock.now());
  return ok();
}

Status reset_throttle(Guarded<RetryThrottle>& throttle, std::string_view poisoned_text) {
  auto guard = throttle.lock();
  if (!guard) return fail(Error(poisoned_text));
  reset(**guard);
  return ok();
}

Status record_failed_unlock(VaultState& state, const Clock& clock) {
  return count_failure(state.unlock_throttle, clock, kUnlockStateUnavailable);
}

Result<std::uint64_t> unlock_delay_remaining(VaultState& state, const Clock& clock) {
  return throttle_wait(state.unlock_throttle, clock, kUnlockStateUnavailable);
}

Result<std::uint64_t> app_lock_delay_remaining(VaultState& state, const Clock& clock) {
  return throttle_wait(state.app_lock_throttle, clock, kAppLockStateUnavailable);
}

namespace {

Status run_step(const SessionLockStep& step, std::optional<VaultSession>& slot) {
  if (step) return step(slot);
  discard_session(slot);
  return ok();
}

}  // namespace

Status drop_vault_session(VaultState& state, const SessionLockStep& step, DropRules rules) {
  // Lives until the function returns, so calls stay closed through the after-session drops too.
  const CancelScope::Closed calls(state.session_calls);
  state.features.run_drop(DropStage::before_session);
  Status outcome = ok();
  {
    auto guard = state.session.lock();
    if (guard) {
      std::optional<VaultSession>& slot = **guard;
      // Returning here skips the after-session drops, but the calls are already cancelled and the
      // before-session drops done.
      if (!slot && rules.session_required) return fail(vault_not_unlocked_error());
      // Without session_required the slot may be empty, so a step has to cope with that.
      outcome = run_step(step, slot);
    } else if (rules.poisoned_stops) {
      return fail(vault_not_unlocked_error());
    }
  }
  state.features.run_drop(DropStage::after_session);
  return outcome;
}

// The caller's lock stays held throughout, so here the after-session drops run inside it, unlike
// in drop_vault_session, which releases its guard first.
Status drop_held_vault_session(VaultState& state, std::optional<VaultSession>& slot, const SessionLockStep& step) {
  const CancelScope::Closed calls(state.session_calls);
  state.features.run_drop(DropStage::before_session);
  Status outcome = run_step(step, slot);
  state.features.run_drop(DropStage::after_session);
  return outcome;
}

}  // namespace tessaryn::vault
