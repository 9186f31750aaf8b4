/*
 * Orders version stamps, issues new ones from a document's sync metadata and repairs that metadata
 * after loading.
 */
#include "vault/model/sync_types.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>

namespace tessaryn::vault {

int compare_stamps(const HlcStamp& a, const HlcStamp& b) noexcept {
  if (a.wall_time_ms != b.wall_time_ms) return a.wall_time_ms < b.wall_time_ms ? -1 : 1;
  if (a.counter != b.counter) return a.counter < b.counter ? -1 : 1;
  // memcmp compares as unsigned bytes, so 0x80 and above sort after ASCII.
  const std::size_t common = std::min(a.device_id.size(), b.device_id.size());
  // With an empty id on either side there are no bytes to compare, and the lengths below decide.
  if (common != 0) {
    const int c = std::memcmp(a.device_id.data(), b.device_id.data(), common);
    if (c != 0) return c < 0 ? -1 : 1;
  }
  // Reached only when the shared bytes are equal, so "dev" sorts before "dev2".
  if (a.device_id.size() != b.device_id.size()) return a.device_id.size() < b.device_id.size() ? -1 : 1;
  return 0;
}

HlcStamp hlc_tick(SyncMetadata& metadata, std::string_view device_id, const Clock& clock) {
  metadata.schema_version = 1;
  if (metadata.security_epoch == 0) metadata.security_epoch = 1;
  // Wrapping to 0 would make a new stamp older than others of the same millisecond.
  if (metadata.logical_counter != std::numeric_limits<std::uint64_t>::max()) ++metadata.logical_counter;
  const auto since_epoch = clock.now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  return HlcStamp{static_cast<std::int64_t>(ms), metadata.logical_counter, std::string(device_id)};
}

void normalize_sync_metadata(SyncMetadata& metadata) {
  // Only 0 is replaced, so a higher stored version survives loading, whereas hlc_tick sets it to 1
  // regardless.
  if (metadata.schema_version == 0) metadata.schema_version = 1;
  if (metadata.security_epoch == 0) metadata.security_epoch = 1;
}

void write_device_identity_json(json::JsonOut& out, std::string_view key, const std::optional<DeviceIdentity>& identity) {
  out.key(key);
  json::write_value(out, identity);
}

}  // namespace tessaryn::vault
