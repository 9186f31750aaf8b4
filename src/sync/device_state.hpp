#pragma once
// This device's sync state of a vault (entry "sync-state" of the device store): a copy of the
// document's sync bookkeeping, readable while the vault is locked, plus this device's own choices
// about automatic sync. Also the small steps that keep the document and that state in agreement.
//
// A damaged entry (one that does not decrypt or does not parse) is set aside as "{file}.damaged"
// and counts as absent, so it never blocks a commit or an unlock; the next write rebuilds it.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "common/secret.hpp"
#include "json/schema.hpp"
#include "vault/model/types.hpp"
#include "vault/store/device_store.hpp"
#include "vault/store/store_context.hpp"

namespace tessaryn::sync {

inline constexpr std::string_view kDeviceSyncStateStoreFailed = "device_sync_state_secure_store_failed";
inline constexpr std::string_view kDamagedSuffix = ".damaged";

struct LocalDeviceSyncState {
  std::string vault_id;
  std::string server_url;
  std::string account_id;
  bool automatic = false;
  std::string remote_version;
  std::string remote_hash;
  std::string last_sync_hash;
  std::string last_sync_at;
  std::string status;
  bool pending = false;
  bool automatic_opt_out = false;
  bool automatic_enable_prompt = false;
  // The server generation last agreed on (ServerSyncSettings::last_sync_generation); only grows.
  std::uint64_t last_sync_generation = 0;
  // The digest of the file a locked fast-forward installed, until an unlock opens the vault: while
  // the vault file is that one, the file kept as ".previous" is the last one this device opened,
  // and a further locked fast-forward leaves it there.
  std::string locked_install_hash;
  // The digest of the file that run replaced, the ".previous" an unlock may put back in its
  // place; empty when that file did not pass this device's anchors, and nothing may go back.
  std::string locked_replaced_hash;
  bool operator==(const LocalDeviceSyncState&) const = default;
};

// The stored form: compact JSON in declaration order; the reader also takes the array form and
// fails with kDeviceSyncStateStoreFailed.
WipedString write_device_sync_state_json(const LocalDeviceSyncState& state);
Result<LocalDeviceSyncState> read_device_sync_state_json(std::string_view text);

// The entry of the vault id (already trimmed), or none: absent, or damaged and set aside.
Result<std::optional<LocalDeviceSyncState>> load_device_sync_state(const vault::DeviceStore& store,
                                                                   std::string_view vault_id);
Status save_device_sync_state(const vault::DeviceStore& store, const LocalDeviceSyncState& state);

// After every commit: the document's settings and its remote pending mark, when the settings hold
// a last-synced digest; this device's two choices are kept.
Status mirror_sync_settings_to_device_state(const vault::DeviceStore& store, const vault::VaultData& document);
// The same without the digest condition.
Status refresh_device_sync_state(const vault::DeviceStore& store, const vault::VaultData& document);
// The same with this device's two choices set from the arguments.
Status update_device_sync_state(const vault::DeviceStore& store, const vault::VaultData& document,
                                bool automatic_opt_out, bool automatic_enable_prompt);

// At unlock: the device state's bookkeeping and choices, then this device's tokens (or none),
// into the document. True when a credential was found.
Result<bool> update_automatic_enable_prompt(const vault::DeviceStore& store, vault::VaultData& document);
// Automatic sync and remote backups on, status "automatic_retry_pending", unless this device opted
// out. True when switched on; the caller commits and then calls update_device_sync_state.
Result<bool> set_automatic_retry_pending(const vault::DeviceStore& store, vault::VaultData& document);
// After this device was authorised: asks whether to turn automatic sync on. True when asked.
Result<bool> prompt_automatic_sync_after_bootstrap(const vault::DeviceStore& store, vault::VaultData& document);
void mark_rekey_pending(vault::VaultData& document);
void mark_server_sync_pending(vault::VaultData& document);
// After this device lost its authorisation: entry "sync" removed, the state reset.
Status set_automatic_sync_mode(const vault::DeviceStore& store, std::string_view vault_id);
// This device's drafts into a document a sync produced, and saved as its drafts (sealed under
// the open session's vault key).
Status replace_vault_state_after_sync(const vault::DeviceStore& store, vault::VaultData& document,
                                      const std::vector<vault::VaultDraft>& drafts,
                                      std::span<const std::uint8_t> vault_key);

// Fills the store's hooks of this state: the mirror at every commit, the refresh after a re-key,
// and the state and credential applied at every unlock (until the device authorisation check of
// remote unlock takes that hook and calls update_automatic_enable_prompt itself).
void install_device_state_hooks(vault::StoreContext& store);

// enabled, automatic, trigger "on_change", interval 60 minutes, keep_latest 30 when it was 0.
void switch_remote_backup_on(vault::BackupAutomationTarget& remote);

}  // namespace tessaryn::sync

namespace tessaryn::json {

template <>
struct Schema<sync::LocalDeviceSyncState> {
  using T = sync::LocalDeviceSyncState;
  static constexpr std::string_view name = "LocalDeviceSyncState";
  static constexpr auto fields = std::make_tuple(
      field("vault_id", &T::vault_id), field("server_url", &T::server_url), field("account_id", &T::account_id),
      field("automatic", &T::automatic), field("remote_version", &T::remote_version),
      field("remote_hash", &T::remote_hash), field("last_sync_hash", &T::last_sync_hash),
      field("last_sync_at", &T::last_sync_at), field("status", &T::status), field("pending", &T::pending),
      field("automatic_opt_out", &T::automatic_opt_out),
      field("automatic_enable_prompt", &T::automatic_enable_prompt),
      field("last_sync_generation", &T::last_sync_generation),
      field("locked_install_hash", &T::locked_install_hash), field("locked_replaced_hash", &T::locked_replaced_hash));
  static T make_default() { return T{}; }
};

}  // namespace tessaryn::json
