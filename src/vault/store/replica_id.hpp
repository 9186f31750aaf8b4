#pragma once
// This device's sync replica id for a vault: the device part of every sync stamp it records and
// of its re-key operation ids. A lower-case UUID v4 made on first use and kept in the device
// store's "sync-replica" entry, so it never travels with the document and never changes.
#include <string>
#include <string_view>

#include "common/random.hpp"
#include "common/result.hpp"
#include "vault/store/device_store.hpp"
#include "vault/store/store_context.hpp"

namespace tessaryn::vault {

inline constexpr std::string_view kSyncReplicaSecureStoreFailed = "sync_replica_secure_store_failed";

// The stored id as it is (an entry that is not UTF-8: kSyncReplicaSecureStoreFailed), or a new
// one from `random`, written before it is answered. Store failures come back unchanged.
Result<std::string> load_sync_replica_id(const DeviceStore& store, std::string_view vault_id, RandomSource& random);
// The same over the context's device store and the model's random source.
Result<std::string> load_sync_replica_id(const StoreContext& ctx, std::string_view vault_id);

}  // namespace tessaryn::vault
