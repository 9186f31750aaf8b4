#pragma once
// The fixed state-error texts. The *_unavailable_error helpers are the failure
// branch of taking a VaultState lock: whoever gets a poisoned lock back from Guarded<T>::lock
// hands it here; the helper releases it and answers the text. Call them on the thread that took
// the lock. None of them can fail.
//
//   std::optional<Guarded<Session>::Poisoned> poisoned;
//   auto session = state.session.lock(&poisoned);
//   if (!session) return fail(vault_state_unavailable_error(poisoned));
#include <optional>
#include <string_view>
#include <utility>

#include "common/result.hpp"

namespace tessaryn {

inline constexpr std::string_view kVaultNotUnlocked = "保险库未解锁";
inline constexpr std::string_view kVaultStateUnavailable = "保险库状态不可用";
inline constexpr std::string_view kUnlockStateUnavailable = "解锁状态不可用";
inline constexpr std::string_view kAppLockStateUnavailable = "应用锁状态不可用";
inline constexpr std::string_view kV1MigrationFailedReadOnly = "v1_migration_failed_read_only";

// Anything holding a lock that can be let go: Guarded<T>::Poisoned (or a Guard).
template <typename L>
concept ReleasableLock = requires(L& lock) { lock.release(); };

namespace state_errors_detail {
template <ReleasableLock L>
void release(L& lock) noexcept {
  lock.release();
}
template <ReleasableLock L>
void release(std::optional<L>& lock) noexcept {
  if (lock.has_value()) lock->release();
}
}  // namespace state_errors_detail

inline Error vault_not_unlocked_error() { return Error(kVaultNotUnlocked); }

template <typename L>
Error vault_state_unavailable_error(L& poisoned) {
  state_errors_detail::release(poisoned);
  return Error(kVaultStateUnavailable);
}

template <typename L>
Error unlock_state_unavailable_error(L& poisoned) {
  state_errors_detail::release(poisoned);
  return Error(kUnlockStateUnavailable);
}

template <typename L>
Error app_lock_state_unavailable_error(L& poisoned) {
  state_errors_detail::release(poisoned);
  return Error(kAppLockStateUnavailable);
}

// The migration's own text is dropped on purpose: the caller answers only the code.
inline Error v1_migration_read_only_error(Error discarded) {
  (void)std::move(discarded);
  return Error(kV1MigrationFailedReadOnly);
}

}  // namespace tessaryn
