#pragma once
// What the session commands take from outside: the environment of the container and of the
// model (clock, randomness, cost of new envelopes, file operations), where the data folder is,
// the user key store, the user-presence check, and the hooks into the subsystems built above
// the store (sync, backups, remote unlock, the masked view). An empty hook does nothing (or, for
// the remote key release, answers the service as unavailable); the app fills them in as those
// features are wired.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "common/secret.hpp"
#include "platform/protect.hpp"
#include "platform/user_presence.hpp"
#include "vault/model/constructors.hpp"
#include "vault/store/container.hpp"
#include "vault/store/device_store.hpp"
#include "vault/store/paths.hpp"
#include "vault/store/rekey.hpp"
#include "vault/store/vault_state.hpp"

namespace tessaryn::vault {

// What the key service answers to a share release.
struct ReleasedKeyShare {
  std::uint32_t server_share_version = 0;
  SecretString share_base64;
};

struct StoreHooks {
  // Sync: stamps the changed paths into the working document before a commit.
  std::function<Status(VaultSession& session)> record_sync_changes;
  // Sync: copies the document's sync settings into this device's sync state before a commit.
  std::function<Status(const ServerSyncSettings& settings)> mirror_sync_settings;
  // Sync: stores this device's sync state from the document after a re-key.
  std::function<Status(const VaultData& document)> store_device_sync_state;
  // Sync: this device's replica id for a vault; empty: the device store's "sync-replica" entry.
  ReplicaIdLoader load_replica_id;
  // Backups: a versioned copy of the vault file (path, backup folder, how many to keep).
  std::function<Status(const std::string& vault_path, const std::string& backup_dir, std::uint32_t keep_latest)>
      create_versioned_backup;
  // Remote unlock: the release input rule; empty: blank ids, or a code that is not six digits,
  // are refused with "remote_unlock_release_input_invalid".
  std::function<Status(const RemoteUnlockSettings& settings, std::string_view code)> validate_release_input;
  // Remote unlock: the server key share released by the key service; empty:
  // "remote_unlock_unavailable".
  std::function<Result<ReleasedKeyShare>(const RemoteUnlockSettings& settings, std::string_view code,
                                         const std::optional<LocalDeviceCredential>& credential)>
      release_key_share;
  // Remote unlock: the device check after an unlock, run with no lock held; it takes the session
  // itself and discards it when it fails. Answers a fresh view, or nothing to keep the unlock's.
  std::function<Result<std::optional<WipedString>>(VaultState& state)> check_device_on_unlock;
  // Vault content: the masked view of the document; empty: masked_vault_view.
  std::function<WipedString(const VaultData& document)> vault_view;
};

class StoreContext {
 public:
  // The process's environment: system clock and randomness, the real costs, the data folder
  // and key store of the environment, and a presence check without a prompt (fails closed).
  StoreContext();
  StoreContext(const StoreContext&) = delete;
  StoreContext& operator=(const StoreContext&) = delete;

  // A context for tests: everything under `root` (data folder, XDG homes, the user key store).
  // The caller sets env's random/clock/kdf and model as it needs.
  static std::unique_ptr<StoreContext> for_root(const std::string& root);

  VaultEnv env;
  ModelEnv model;
  std::function<DataLocations()> locations = [] { return data_locations(); };
  StoreHooks hooks;
  std::shared_ptr<platform::UserPresence> presence;
  // The application-lock hash: Argon2id v19, 19,456 KiB, 2 passes, 1 lane (tests lower it).
  KdfParams app_lock_params{19'456, 2, 1};

  // Uses `keys` for anchors and the device store from now on.
  void set_user_keys(platform::UserKeyStore keys);
  DeviceStore device_store(const DataLocations& at) const { return DeviceStore(at.data_dir, user_keys_); }

 private:
  std::optional<platform::UserKeyStore> user_keys_;
};

// The key beside a masked sensitive field that tells the front end the field holds a value:
// this prefix and the field's key, with the value "1".
inline constexpr std::string_view kSecretPresenceMarker = "__tessaryn_secret_field_present__:";

// In place: sensitive values emptied (wiped first), a presence marker set for each that held text
// (replacing a field of the marker's name); mask_record also drops the flat legacy secret.
void mask_fields(const VaultData& doc, std::string_view template_id,
                 std::unordered_map<std::string, std::string>& fields);
void mask_record(const VaultData& doc, Record& record);

// The masked view of a document, as the front end receives it in bulk: sensitive field values
// emptied with a presence marker, recycle-bin reminders dropped, the application-lock hash, the
// sync tokens and the breach API key removed.
// `counts`, when given, answers this device's view count of a record (nothing: the record's own).
using ViewCountLookup = std::function<std::optional<std::uint64_t>(std::string_view record_id)>;
WipedString masked_vault_view(const VaultData& document, const ViewCountLookup* counts = nullptr);
// A JSON array of the records of `document` that `keep` chooses, in the document's order, each
// masked as in the view and written straight from the record (no masked copy is made).
WipedString masked_records_json(const VaultData& document, const std::function<bool(const Record&)>& keep,
                                const ViewCountLookup* counts = nullptr);

// A field is sensitive by its key, or by the `sensitive` flag of the first field of the record's
// template whose key is the field's key as stored or as template-key normalisation would rewrite
// it (older records keep keys such as "PIN" after the template's field became "pin").
bool is_sensitive_field(const VaultData& doc, std::string_view template_id, std::string_view key);
WipedString vault_view(const StoreContext& ctx, const VaultData& document);

// The server share from its Base64 text: 32 bytes, or "server_key_share_invalid".
Result<SecretBytes> decode_server_key_share(std::string_view base64);

}  // namespace tessaryn::vault
