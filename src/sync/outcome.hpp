#pragma once
// The answer of every sync command, and the one step that records a finished exchange with the
// server in the document's settings.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/random.hpp"
#include "common/secret.hpp"
#include "vault/model/sync_types.hpp"

namespace tessaryn::sync {

struct ServerSyncOutcome {
  std::string status;
  std::string message;
  std::string remote_version;
  std::string local_hash;
  std::string remote_hash;
  std::uint64_t local_generation = 0;
  std::uint64_t remote_generation = 0;
  std::string remote_updated_at;
  std::string synced_at;
  // What the user must be told after the round: a value typed here that the other device's edit
  // of the same field replaced (kept in the recycle bin). Sent only when there is one.
  std::vector<std::string> notices;
  bool operator==(const ServerSyncOutcome&) const = default;
};

// Both set synced_at to the clock's time (RFC 3339, whole seconds, Z) and both generations to 0.
ServerSyncOutcome new_sync_outcome(std::string_view status, std::string_view message, std::string_view remote_version,
                                   std::string_view local_hash, std::string_view remote_hash,
                                   const Clock& clock = system_clock());
ServerSyncOutcome build_sync_outcome(std::string_view status, std::string_view message,
                                     std::string_view remote_version, std::string_view local_hash,
                                     std::string_view remote_hash, std::string_view remote_updated_at,
                                     const Clock& clock = system_clock());

// Compact JSON with all nine keys in declaration order, and `notices` after them when there are any.
WipedString sync_status_json(const ServerSyncOutcome& outcome);

// enabled, the remote version and digest, the last-synced digest, last_sync_at = now and the
// status; nothing else of the settings changes. In memory only.
void mark_server_synced(vault::ServerSyncSettings& settings, std::string_view remote_version,
                        std::string_view remote_hash, std::string_view last_sync_hash, std::string_view status,
                        const Clock& clock = system_clock());
// The generation both sides now hold, into the settings' own bookkeeping (it only grows).
inline void note_synced_generation(vault::ServerSyncSettings& settings, std::uint64_t generation) {
  if (generation > settings.last_sync_generation) settings.last_sync_generation = generation;
}

}  // namespace tessaryn::sync
