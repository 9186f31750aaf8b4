#pragma once
// The vault document's sync bookkeeping (`sync_metadata`: version stamps of a hybrid logical
// clock) and its two settings records (`server_sync`, `remote_unlock`), plus the device identity
// that remote-unlock requests embed.
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>

#include "common/random.hpp"
#include "json/json_out.hpp"
#include "json/schema.hpp"

namespace tessaryn::vault {

// A version stamp. Stamps are totally ordered, newer is greater: wall_time_ms (signed), then
// counter (unsigned), then device_id byte by byte as unsigned bytes, the shorter text being the
// smaller when one is a prefix of the other. A clock set back orders new stamps before old ones;
// nothing corrects for that.
struct HlcStamp {
  std::int64_t wall_time_ms = 0;
  std::uint64_t counter = 0;
  std::string device_id;
  bool operator==(const HlcStamp&) const = default;
};

// Negative, zero or positive as a is older than, equal to or newer than b.
int compare_stamps(const HlcStamp& a, const HlcStamp& b) noexcept;

inline std::strong_ordering operator<=>(const HlcStamp& a, const HlcStamp& b) noexcept {
  return compare_stamps(a, b) <=> 0;
}

// Path (JSON Pointer) → stamp; entries have no order.
using HlcStampMap = std::unordered_map<std::string, HlcStamp>;

struct SyncMetadata {
  std::uint32_t schema_version = 1;
  std::uint64_t security_epoch = 1;
  std::string security_operation_id;
  std::uint64_t logical_counter = 0;
  HlcStampMap field_versions;
  HlcStampMap tombstones;
  bool operator==(const SyncMetadata&) const = default;
};

// Hands out the next stamp of a document: sets schema_version 1, lifts a security_epoch of 0 to 1,
// raises logical_counter by one (staying at the largest value), and stamps the clock's time in
// whole milliseconds as it comes, without comparing it with earlier stamps.
HlcStamp hlc_tick(SyncMetadata& metadata, std::string_view device_id, const Clock& clock = system_clock());

// After load: a stored schema_version 0 and security_epoch 0 become 1.
void normalize_sync_metadata(SyncMetadata& metadata);

// Values of ServerSyncSettings::status that this system assigns (the field itself is free text).
namespace sync_status {
inline constexpr std::string_view not_configured = "not_configured";
inline constexpr std::string_view configured = "configured";
inline constexpr std::string_view remote_unlock_totp = "remote_unlock_totp";
inline constexpr std::string_view totp_bind_required = "totp_bind_required";
inline constexpr std::string_view automatic_retry_pending = "automatic_retry_pending";
inline constexpr std::string_view automatic_enable_prompt = "automatic_enable_prompt";
inline constexpr std::string_view disabled = "disabled";
inline constexpr std::string_view pending = "pending";
inline constexpr std::string_view backup_pending = "backup_pending";
inline constexpr std::string_view initial_backup_pending = "initial_backup_pending";
inline constexpr std::string_view backup_saved = "backup_saved";
inline constexpr std::string_view synced = "synced";
inline constexpr std::string_view schema_rollout_waiting = "schema_rollout_waiting";
inline constexpr std::string_view conflict = "conflict";
inline constexpr std::string_view restored_backup = "restored_backup";
inline constexpr std::string_view remote_ephemeral = "remote_ephemeral";
inline constexpr std::string_view remote_ephemeral_synced = "remote_ephemeral_synced";
inline constexpr std::string_view rekey_pending = "rekey_pending";
inline constexpr std::string_view sync_schema_read_only = "sync_schema_read_only";
// The file a locked fast-forward downloaded did not open; the one it replaced was put back.
inline constexpr std::string_view locked_download_refused = "locked_download_refused";
// The file a locked fast-forward downloaded lacked changes of the one it replaced (another
// device's upload had landed over this one's unseen): that one was put back, to be merged.
inline constexpr std::string_view locked_download_merge_pending = "locked_download_merge_pending";
}  // namespace sync_status

// Values of RemoteUnlockSettings::status.
namespace remote_unlock_status {
inline constexpr std::string_view not_configured = "not_configured";
inline constexpr std::string_view sealed = "sealed";
inline constexpr std::string_view verified = "verified";
inline constexpr std::string_view totp_replaced = "totp_replaced";
}  // namespace remote_unlock_status

struct ServerSyncSettings {
  bool enabled = false;
  bool automatic = false;
  std::string server_url;
  // Older sync token: read from stored documents and kept in memory, never written, so it is gone
  // once the document has been written and read again.
  std::string sync_token;
  std::string backup_upload_token;
  std::string device_sync_token;
  std::string account_id;
  std::string vault_id;
  bool totp_bound = false;
  std::string remote_version;
  std::string remote_hash;
  std::string last_sync_at;
  std::string last_sync_hash;
  std::string status = std::string(sync_status::not_configured);
  // The generation of the server copy this device last agreed on: its own bookkeeping, kept in
  // memory and in its sync state, never written into the document. Generations only grow, so a
  // server copy below it is a rolled-back server. 0: not known.
  std::uint64_t last_sync_generation = 0;
  bool operator==(const ServerSyncSettings&) const = default;
};

struct RemoteUnlockSettings {
  bool enabled = false;
  std::string server_url;
  std::string account_id;
  std::string vault_id;
  bool device_binding_required = false;
  std::string device_id;
  std::string device_name;
  std::string device_public_key;
  std::uint32_t server_share_version = 0;
  std::string status = std::string(remote_unlock_status::not_configured);
  std::string bound_at;
  std::string last_verified_at;
  bool operator==(const RemoteUnlockSettings&) const = default;
};

// One device as remote-unlock requests name it; only ever written.
struct DeviceIdentity {
  std::string device_id;
  std::string device_name;
  std::string device_public_key;
  bool operator==(const DeviceIdentity&) const = default;
};

// `"<key>":` and the identity object, or null when there is none (the key is written either way).
void write_device_identity_json(json::JsonOut& out, std::string_view key, const std::optional<DeviceIdentity>& identity);

}  // namespace tessaryn::vault

namespace tessaryn::json {

template <>
struct Schema<vault::HlcStamp> {
  using T = vault::HlcStamp;
  static constexpr std::string_view name = "HlcStamp";
  static constexpr auto fields = std::make_tuple(field("wall_time_ms", &T::wall_time_ms),
                                                 field("counter", &T::counter), field("device_id", &T::device_id));
  static T make_default() { return T{}; }
};

template <>
struct Schema<vault::SyncMetadata> {
  using T = vault::SyncMetadata;
  static constexpr std::string_view name = "SyncMetadata";
  static constexpr auto fields = std::make_tuple(
      field("schema_version", &T::schema_version), field("security_epoch", &T::security_epoch),
      field("security_operation_id", &T::security_operation_id), field("logical_counter", &T::logical_counter),
      field("field_versions", &T::field_versions), field("tombstones", &T::tombstones));
  static T make_default() { return T{}; }
};

// `sync_token` is read (in its declared place, fourth, which also fixes the array form) but never
// written: Emit::Never keeps it out of the text and the value tree.
template <>
struct Schema<vault::ServerSyncSettings> {
  using T = vault::ServerSyncSettings;
  static constexpr std::string_view name = "ServerSyncSettings";
  static constexpr auto fields = std::make_tuple(
      field("enabled", &T::enabled), field("automatic", &T::automatic), field("server_url", &T::server_url),
      field("sync_token", &T::sync_token, Emit::Never), field("backup_upload_token", &T::backup_upload_token),
      field("device_sync_token", &T::device_sync_token), field("account_id", &T::account_id),
      field("vault_id", &T::vault_id), field("totp_bound", &T::totp_bound),
      field("remote_version", &T::remote_version), field("remote_hash", &T::remote_hash),
      field("last_sync_at", &T::last_sync_at), field("last_sync_hash", &T::last_sync_hash),
      field("status", &T::status));
  static T make_default() { return T{}; }
};

template <>
struct Schema<vault::RemoteUnlockSettings> {
  using T = vault::RemoteUnlockSettings;
  static constexpr std::string_view name = "RemoteUnlockSettings";
  static constexpr auto fields = std::make_tuple(
      field("enabled", &T::enabled), field("server_url", &T::server_url), field("account_id", &T::account_id),
      field("vault_id", &T::vault_id), field("device_binding_required", &T::device_binding_required),
      field("device_id", &T::device_id), field("device_name", &T::device_name),
      field("device_public_key", &T::device_public_key), field("server_share_version", &T::server_share_version),
      field("status", &T::status), field("bound_at", &T::bound_at), field("last_verified_at", &T::last_verified_at));
  static T make_default() { return T{}; }
};

template <>
struct Schema<vault::DeviceIdentity> {
  using T = vault::DeviceIdentity;
  static constexpr std::string_view name = "DeviceIdentity";
  static constexpr auto fields = std::make_tuple(field("device_id", &T::device_id),
                                                 field("device_name", &T::device_name),
                                                 field("device_public_key", &T::device_public_key));
  static T make_default() { return T{}; }
};

}  // namespace tessaryn::json
