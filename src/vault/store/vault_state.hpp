#pragma once
// The vault's in-memory state for the life of the process: four parts, each behind its own
// poisoning lock. Lock order: an attempt gate, then the session, then a throttle or the import
// session; the import session is taken and released before the session by the lock commands;
// whoever holds a throttle or the import session never takes the session.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "common/guarded.hpp"
#include "common/secret.hpp"
#include "vault/model/types.hpp"
#include "vault/model/vault_file.hpp"

namespace tessaryn::vault {

// The unlocked vault. Dropping it wipes the vault key (SecretBytes zeroes its storage).
struct VaultSession {
  std::string path;        // the resolved vault file path as text (invalid UTF-8 replaced)
  VaultData data;          // the working document, with the device-local parts sealing strips
  VaultFile file;          // the envelope as last written (or, remote-ephemeral, as last sealed)
  SecretBytes vault_key;   // 32 bytes
  bool remote_ephemeral = false;  // opened from the sync server; there is no vault file on disk
  bool dirty = false;             // remote-ephemeral changes the server has not received yet
  bool interface_locked = false;  // the application lock is engaged
};

// Wipes the key before the rest of the session goes; an empty slot stays empty.
inline void discard_session(std::optional<VaultSession>& slot) noexcept {
  if (!slot) return;
  slot->vault_key.clear();
  slot.reset();
}

// The import preview between preparing and executing an import; its contents arrive with the
// import subsystem.
struct ImportSession {};

// Failures counted toward the next wait, and the moment at or before which no attempt is allowed.
struct RetryThrottle {
  std::uint32_t failures = 0;
  std::optional<std::chrono::system_clock::time_point> retry_at;
};

// Counts one failure (saturating) and, from the fifth on, sets the wait: 5-9 → 30 s,
// 10-19 → 300 s, 20 and more → 3600 s. Fewer than five leave retry_at as it is.
void record_failure(RetryThrottle& throttle, std::chrono::system_clock::time_point now);
// Whole seconds until an attempt is accepted: 0 when none is waiting, else at least 1 up to and
// including the instant of retry_at. Reading changes nothing.
std::uint64_t remaining_seconds(const RetryThrottle& throttle, std::chrono::system_clock::time_point now);
void reset(RetryThrottle& throttle) noexcept;

struct VaultState {
  Guarded<std::optional<ImportSession>> import_session;
  Guarded<std::optional<VaultSession>> session;
  Guarded<RetryThrottle> unlock_throttle;
  Guarded<RetryThrottle> app_lock_throttle;
  // One attempt at a time per throttle, from its wait check to its count, so each attempt sees
  // the failure of the one before it. Taken before the session.
  std::mutex unlock_attempts;
  std::mutex app_lock_attempts;
};

}  // namespace tessaryn::vault
