#pragma once
// The guard every command over the unlocked vault runs first, the guard of a result computed on a
// snapshot of the session, the one drop of every lock, and the steps of the retry throttles'
// attempt protocol.
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <type_traits>

#include "common/random.hpp"
#include "common/result.hpp"
#include "common/state_errors.hpp"
#include "vault/model/vault_file.hpp"
#include "vault/store/vault_state.hpp"

namespace tessaryn::vault {

inline constexpr std::string_view kInterfaceLocked = "应用界面已锁定";
inline constexpr std::string_view kSnapshotStale = "automatic_sync_snapshot_stale";

// The same guard for a body that may end the session: it gets the slot, which holds a session.
template <typename F>
auto require_unlocked_slot(VaultState& state, F&& body) -> std::invoke_result_t<F&, std::optional<VaultSession>&> {
  std::optional<Guarded<std::optional<VaultSession>>::Poisoned> poisoned;
  auto guard = state.session.lock(&poisoned);
  if (!guard) {
    if (poisoned) poisoned->release();
    return fail(vault_not_unlocked_error());
  }
  std::optional<VaultSession>& slot = **guard;
  if (!slot) return fail(vault_not_unlocked_error());
  if (slot->interface_locked) return fail(Error(kInterfaceLocked));
  return body(slot);
}

// Runs `body(VaultSession&)` with the session lock held: "保险库未解锁" for a poisoned slot or no
// session, "应用界面已锁定" while the application lock hides it. The body's result passes through.
template <typename F>
auto require_unlocked_vault(VaultState& state, F&& body) -> std::invoke_result_t<F&, VaultSession&> {
  return require_unlocked_slot(state, [&](std::optional<VaultSession>& slot) { return body(*slot); });
}

// require_unlocked_vault for a result worked out on a snapshot of the session without the lock:
// also "automatic_sync_snapshot_stale" when the session's envelope is no longer the snapshot's
// (any save in between gave it a new one), so a stale result is never committed.
template <typename F>
auto require_current_unlocked_vault(VaultState& state, const VaultFile& snapshot, F&& body)
    -> std::invoke_result_t<F&, VaultSession&> {
  return require_unlocked_vault(state, [&](VaultSession& session) -> std::invoke_result_t<F&, VaultSession&> {
    if (!vault_file_equals(session.file, snapshot)) return fail(Error(kSnapshotStale));
    return body(session);
  });
}

// The token for a service call made for the unlocked session: the locks cancel it.
inline CancelToken session_call_token(VaultState& state) { return state.session_calls.token(); }

// What a lock does with the session slot while it holds the session lock.
using SessionLockStep = std::function<Status(std::optional<VaultSession>& slot)>;

struct DropRules {
  // No session: fail with "保险库未解锁" and drop nothing more (the session lock).
  bool session_required = false;
  // A poisoned session lock: fail with "保险库未解锁" and drop nothing more; false (the emergency
  // lock and quit): skip the session and go on.
  bool poisoned_stops = true;
};

// The one drop of every lock (lock_vault, the session lock, the emergency lock and quit):
//   1. the service calls made for the session are cancelled, and any started until the drop ends
//      are cancelled at once, so no network wait holds the session lock up;
//   2. the features' before-session drops (the import preview: the lock order takes it first);
//   3. with the session lock held, `step` (none given: the session is discarded, its key wiped);
//   4. the features' after-session drops (the bridge's grants and proposals, the running scan),
//      also when `step` failed.
// Answers step 3's outcome, or the failure `rules` give for a missing session or a poisoned lock.
Status drop_vault_session(VaultState& state, const SessionLockStep& step = {}, DropRules rules = {});
// The same drop for a caller that already holds the session lock and ends the session as its
// last step (a restored backup): steps 1, 2 and 4 around `step` on the caller's slot. The import
// slot is then taken inside the session lock, the order the commands needing both use.
Status drop_held_vault_session(VaultState& state, std::optional<VaultSession>& slot, const SessionLockStep& step = {});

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
