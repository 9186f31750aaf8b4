/*
 * Reads single secret values from the unlocked document and counts record views per device.
 * Counting copies what it needs out of the session under the guard, then loads the device's usage
 * entry, raises the number, writes the entry back and answers the masked record as JSON. No vault
 * commit is made on this path.
 */
#include "vault/content/reveal.hpp"

#include <limits>
#include <mutex>

#include "common/utf8.hpp"
#include "json/schema.hpp"
#include "vault/content/view.hpp"
#include "vault/model/constructors.hpp"
#include "vault/store/session.hpp"

namespace tessaryn::vault {

namespace {

// The counts' read-modify-write runs without the session lock; this keeps two overlapping
// increments from both reading the same previous count and losing one view.
std::mutex& usage_lock() {
  // A function-local static is initialised exactly once, even when two threads make the first call
  // together.
  static std::mutex lock;
  return lock;
}

}  // namespace

Result<SecretString> reveal_sensitive_field(VaultState& state, std::string_view record_id, std::string_view field_key) {
  return require_unlocked_vault(state, [&](VaultSession& s) { return sensitive_field_value(s.data, record_id, field_key); });
}

Result<SecretString> copy_sensitive_field(VaultState& state, std::string_view record_id, std::string_view field_key) {
  return reveal_sensitive_field(state, record_id, field_key);
}

Result<WipedString> increment_record_view_count(VaultState& state, std::string_view record_id,
                                                const ContentContext& ctx) {
  struct Kept {
    std::string vault_id;
    std::uint64_t stored_count = 0;
    Record masked;
  };
  // Only copies leave the lambda, so nothing below refers to session data after the guard has
  // returned.
  auto kept = require_unlocked_vault(state, [&](VaultSession& s) -> Result<Kept> {
    for (const Record& r : s.data.records)
      if (r.id == record_id) return Kept{s.data.vault_id, r.view_count, mask_secret_fields(s.data, r)};
    return fail(std::string(kRecordNotFound));
  });
  if (!kept) return fail(kept.error());
  if (trim_white_space(kept->vault_id).empty() || trim_white_space(record_id).empty())
    return fail(std::string(kRecordUsageSecureStoreFailed));

  std::lock_guard serial(usage_lock());
  const DeviceStore device = ctx.device_store();
  auto loaded = device.load_record_usage(kept->vault_id);
  if (!loaded) return fail(loaded.error());
  // A missing entry is not an error; counting then starts with an empty map for this vault.
  LocalRecordUsageState usage = *loaded ? std::move(**loaded) : LocalRecordUsageState{kept->vault_id, {}};
  auto it = usage.view_counts.find(std::string(record_id));
  // The vault's count is only the starting point. With 7 in the record and no device entry the
  // next value is 8; after that the device's 8 leads to 9, whatever the record says.
  const std::uint64_t previous = it != usage.view_counts.end() ? it->second : kept->stored_count;
  // Stays at the maximum, since adding one to an unsigned maximum would wrap to 0.
  const std::uint64_t next = previous == std::numeric_limits<std::uint64_t>::max() ? previous : previous + 1;
  usage.view_counts[std::string(record_id)] = next;

  auto path = device.device_secure_store_path(kRecordUsageEntry, kept->vault_id);
  if (!path) return fail(path.error());
  WipedString text = json::to_json_text(usage);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  if (!device.write_device_secure_blob(*path, {bytes, text.size()})) return fail(std::string(kRecordUsageSecureStoreFailed));
  // The masked copy was made before counting and still carries the vault's number.
  kept->masked.view_count = next;
  return json::to_json_text(kept->masked);
}

}  // namespace tessaryn::vault
