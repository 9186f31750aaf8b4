#pragma once
// The vault's in-memory state for the life of the process: four parts, each behind its own
// poisoning lock. Lock order: the import session is taken and released before the unlocked
// session; the application-lock throttle is taken only while the session is held.
#include <chrono>
#include <cstdint>
#include <optional>

#include "common/guarded.hpp"
#include "common/secret.hpp"
#include "vault/model/types.hpp"
#include "vault/model/vault_file.hpp"

namespace tessaryn::vault {

// The unlocked vault. Dropping it wipes the vault key (SecretBytes zeroes its storage).
struct VaultSession {
  VaultData data;
  VaultFile file;          // the envelope as last written (or, remote-ephemeral, as last sealed)
  SecretBytes vault_key;   // 32 bytes
  bool remote_ephemeral = false;  // opened from the sync server; there is no vault file on disk
  bool dirty = false;             // remote-ephemeral changes the server has not received yet
  bool interface_locked = false;  // the application lock is engaged
};

// The import preview between preparing and executing an import; its contents arrive with the
// import subsystem.
struct ImportSession {};

// Failures counted toward the next wait, and the moment before which no attempt is allowed.
struct RetryThrottle {
  std::uint32_t failures = 0;
  std::optional<std::chrono::system_clock::time_point> retry_at;
};

struct VaultState {
  Guarded<std::optional<ImportSession>> import_session;
  Guarded<std::optional<VaultSession>> session;
  Guarded<RetryThrottle> unlock_throttle;
  Guarded<RetryThrottle> app_lock_throttle;
};

}  // namespace tessaryn::vault
