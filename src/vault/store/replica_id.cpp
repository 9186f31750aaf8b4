/*
 * Answers a vault's replica id from the device store, making one only when the read succeeds and
 * finds no entry.
 */
#include "vault/store/replica_id.hpp"

#include "common/encoding.hpp"
#include "common/uuid.hpp"
#include "common/utf8.hpp"

namespace tessaryn::vault {

Result<std::string> load_sync_replica_id(const DeviceStore& store, std::string_view vault_id, RandomSource& random) {
  auto path = store.device_secure_store_path(kSyncReplicaEntry, vault_id);
  if (!path) return fail(path.error());
  auto stored = store.read_device_secure_blob(*path);
  if (!stored) return fail(stored.error());
  // A failed read has already returned, so an empty result here means no entry yet, and an
  // unreadable one is never overwritten.
  if (*stored) {
    // The SecretBytes wipes the plain text when it goes.
    const std::string_view text(reinterpret_cast<const char*>((*stored)->data()), (*stored)->size());
    if (!is_valid_utf8(text)) return fail(Error(kSyncReplicaSecureStoreFailed));
    return std::string(text);
  }
  std::string fresh = new_uuid_v4(random);
  // If the write fails the new id is dropped, since an id handed out unsaved would differ on the
  // next call.
  if (auto st = store.write_device_secure_blob(*path, text_bytes(fresh)); !st) return fail(st.error());
  return fresh;
}

Result<std::string> load_sync_replica_id(const StoreContext& ctx, std::string_view vault_id) {
  return load_sync_replica_id(ctx.device_store(ctx.locations()), vault_id, *ctx.model.random);
}

}  // namespace tessaryn::vault
