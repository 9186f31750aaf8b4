/*
 * Keeps one stored entry per vault, naming the key-wrapping fields this device last recorded, and
 * judges vault files against it. key_header_digest boils those fields down to one digest; the
 * check functions load the entry, compare, and turn an older header into the caller's refusal
 * text. record_key_header moves the entry forward, and record_session_key_header calls it for an
 * open session, skipping repeats. Recording accepts a different header at the held epoch where
 * fit_key_header calls it older, so a file has to be checked before it is recorded.
 */
#include "vault/store/key_header.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "common/encoding.hpp"
#include "json/read.hpp"
#include "vault/store/container.hpp"
#include "vault/store/store_context.hpp"
#include "vault/store/vault_state.hpp"

namespace tessaryn::vault {
namespace {

bool second_generation(const VaultFile& f) { return f.version == 2 || f.format_version == 2; }

// Writes length, colon, value, semicolon: "abc" becomes `3:abc;` and an empty value `0:;`. A
// separator inside a value cannot pass for the end of the field, because the length comes first.
void put_field(std::string& out, std::string_view value) {
  out += std::to_string(value.size());
  out += ':';
  out += value;
  out += ';';
}

std::span<const std::uint8_t> bytes_of(const WipedString& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

bool seen_replaced(const HeldKeyHeader& held, std::string_view digest) {
  return std::find(held.replaced.begin(), held.replaced.end(), digest) != held.replaced.end();
}

Status save_held_key_header(const DeviceStore& store, const HeldKeyHeader& held) {
  const WipedString text = json::to_json_text(held, 256);
  auto path = store.device_secure_store_path(kKeyHeaderEntry, held.vault_id);
  if (!path) return fail(path.error());
  return store.write_device_secure_blob(*path, bytes_of(text));
}

}  // namespace

std::string key_header_digest(const VaultFile& f) {
  // Every member that goes into unwrapping the vault key; the length prefixes keep two different
  // headers from ever writing the same text.
  std::string text = "tessaryn key header v1;";
  // An absent key mode writes `0:;` and so differs from both named modes. The labels and the field
  // order are part of the digest: changing either would make entries already stored mismatch their
  // own vaults.
  put_field(text, f.key_mode ? (*f.key_mode == KeyMode::local ? "local" : "remote_assisted") : "");
  put_field(text, f.kdf);
  put_field(text, fmt::format("{},{},{}", f.kdf_params.memory_cost_kib, f.kdf_params.time_cost,
                              f.kdf_params.parallelism));
  put_field(text, fmt::format("{},{}", f.kdf_algorithm_version, f.kdf_output_length));
  put_field(text, f.salt);
  put_field(text, f.wrapping_algorithm);
  put_field(text, std::to_string(f.wrapping_context_version));
  put_field(text, f.wrapping_nonce);
  put_field(text, f.wrapped_vault_key);
  put_field(text, f.server_share_version ? std::to_string(*f.server_share_version) : "");
  return hex_digest32(text_bytes(text));
}

Result<std::optional<HeldKeyHeader>> load_held_key_header(const DeviceStore& store, std::string_view vault_id) {
  if (vault_id.empty()) return std::optional<HeldKeyHeader>();
  auto path = store.device_secure_store_path(kKeyHeaderEntry, vault_id);
  if (!path) return fail(path.error());
  auto blob = store.read_device_secure_blob(*path);
  if (!blob) return fail(blob.error());
  // A failed read is an error, a missing entry is nothing held. Merging the two would let a broken
  // store pass for a vault this device has not met yet.
  if (!*blob) return std::optional<HeldKeyHeader>();
  const SecretBytes& plain = **blob;
  auto read = json::read_json_text<HeldKeyHeader>(
      std::string_view(reinterpret_cast<const char*>(plain.data()), plain.size()), true);
  // The id inside the entry must be the one asked for, so an entry lying under another vault's
  // path is an error and is never used.
  if (!read || read->vault_id != vault_id) return fail(Error(kDeviceSecureStoreFailed));
  return std::optional<HeldKeyHeader>(std::move(*read));
}

KeyHeaderFit fit_key_header(const std::optional<HeldKeyHeader>& held, const VaultFile& file, std::uint64_t epoch) {
  if (!held) return KeyHeaderFit::none_held;
  epoch = effective_epoch(epoch);
  const std::string digest = key_header_digest(file);
  // Comes before the epoch tests: a replaced header presented at epoch 9 against a held epoch of 2
  // would otherwise come out as newer.
  if (seen_replaced(*held, digest)) return KeyHeaderFit::older;
  const std::uint64_t held_epoch = effective_epoch(held->security_epoch);
  if (epoch < held_epoch) return KeyHeaderFit::older;
  if (digest == held->header_digest) return epoch == held_epoch ? KeyHeaderFit::held : KeyHeaderFit::newer;
  return epoch > held_epoch ? KeyHeaderFit::newer : KeyHeaderFit::older;
}

Status check_key_header(const DeviceStore& store, const VaultFile& file, std::uint64_t epoch,
                        std::string_view refusal, bool one_below_allowed) {
  if (!second_generation(file)) return ok();
  auto held = load_held_key_header(store, file.vault_id);
  if (!held) return fail(held.error());
  // none_held passes too, so the first file seen for a vault is accepted. Past this line the fit
  // is older, which takes a held entry, so `*held` can be dereferenced.
  if (fit_key_header(*held, file, epoch) != KeyHeaderFit::older) return ok();
  // The copy another device made, under the header this device's own re-key replaced, before that
  // re-key reached the server: its content is merged under this device's header, which stays.
  if (one_below_allowed && effective_epoch(epoch) + 1 == effective_epoch((*held)->security_epoch)) return ok();
  // With the flag set and epoch 3 held, a copy at 2 has returned above and a copy at 1 ends here.
  return fail(Error(refusal));
}

Status check_unopened_key_header(const DeviceStore& store, const VaultFile& file, std::string_view older,
                                 std::string_view other) {
  if (!second_generation(file)) return ok();
  auto held = load_held_key_header(store, file.vault_id);
  if (!held) return fail(held.error());
  if (!*held) return ok();
  const std::string digest = key_header_digest(file);
  // Tested ahead of the plain mismatch: a replaced digest also differs from the held one and would
  // otherwise get the `other` text.
  if (seen_replaced(**held, digest)) return fail(Error(older));
  if (digest != (*held)->header_digest) return fail(Error(other));
  return ok();
}

Status record_key_header(const DeviceStore& store, const VaultFile& file, std::uint64_t epoch) {
  if (!second_generation(file) || file.vault_id.empty()) return ok();
  epoch = effective_epoch(epoch);
  auto loaded = load_held_key_header(store, file.vault_id);
  if (!loaded) return fail(loaded.error());
  const std::string digest = key_header_digest(file);
  // With no entry yet this is the first one, its replaced list empty, and control goes straight to
  // the save.
  HeldKeyHeader held = loaded->value_or(HeldKeyHeader{file.vault_id, epoch, digest, {}});
  if (*loaded) {
    const std::uint64_t held_epoch = effective_epoch(held.security_epoch);
    if (epoch < held_epoch) return ok();  // never lowered
    if (digest == held.header_digest && epoch == held_epoch) return ok();
    if (seen_replaced(held, digest)) return ok();  // a replaced header never comes back
    if (digest != held.header_digest) {
      if (!seen_replaced(held, held.header_digest)) held.replaced.push_back(held.header_digest);
      // Digests are appended, so the oldest stand in front: at 33 entries and a limit of 32, the
      // first one is dropped.
      if (held.replaced.size() > kReplacedKeyHeadersKept)
        held.replaced.erase(held.replaced.begin(),
                            held.replaced.begin() + static_cast<std::ptrdiff_t>(held.replaced.size() -
                                                                                kReplacedKeyHeadersKept));
    }
    held.header_digest = digest;
    held.security_epoch = epoch;
  }
  return save_held_key_header(store, held);
}

Status record_session_key_header(VaultSession& session, const StoreContext& ctx) {
  if (session.is_work_copy() || !second_generation(session.file)) return ok();
  const std::uint64_t epoch = effective_epoch(session.data.sync_metadata.security_epoch);
  std::string recorded = key_header_digest(session.file) + ":" + std::to_string(epoch);
  if (recorded == session.recorded_key_header) return ok();
  if (auto st = record_key_header(ctx.device_store(ctx.locations()), session.file, epoch); !st) return st;
  // Set only after the store call succeeded, so a failed write is tried again on the next call
  // instead of being skipped.
  session.recorded_key_header = std::move(recorded);
  return ok();
}

}  // namespace tessaryn::vault
