#pragma once
// What the session commands take from outside: the environment of the container and of the
// model (clock, randomness, cost of new envelopes, file operations), where the data folder is,
// the user key store, the user-presence check, and the hooks into the subsystems built above
// the store (sync, backups, remote unlock). An empty hook does nothing (or, for
// the remote key release, answers the service as unavailable); the app fills them in as those
// features are wired.
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "common/secret.hpp"
#include "platform/protect.hpp"
#include "platform/user_presence.hpp"
#include "vault/model/constructors.hpp"
#include "vault/model/document.hpp"
#include "vault/model/masked_view.hpp"
#include "vault/model/sync_types.hpp"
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

// Why an unlock refused the file a locked fast-forward downloaded.
enum class LockedDownloadRefusal {
  not_opened,           // the right key does not open it (relabelled or altered)
  lacks_local_changes,  // it opens, but another device's upload made it beside the replaced file
};

// The records and recycle bin of the document a commit is about to seal, as it writes them while
// the recording runs.
using EntityTexts = std::shared_future<WrittenEntities>;

// Hooks into the subsystems built above the store, one group per subsystem.
struct SyncHooks {
  // Stamps the changed paths into the working document before a commit. `texts`, when the
  // commit writes them, are the working document's records and recycle bin as it will seal them.
  std::function<Status(VaultSession& session, const EntityTexts* texts)> record_changes;
  // Copies the document's sync settings and remote pending mark into this device's sync state,
  // at every commit.
  std::function<Status(const VaultData& document)> mirror_settings;
  // Stores this device's sync state from the document after a re-key.
  std::function<Status(const VaultData& document)> store_device_state;
  // Whether a background sync of any vault is running (its work copy is in use); empty: none is.
  std::function<bool()> runs_in_flight;
  // Claims the vault file at this resolved path against a locked fast-forward of it for as long as
  // the returned holder lives (an unlock reading it and installing the session); fails when one
  // runs. Empty: nothing to exclude.
  std::function<Result<std::shared_ptr<void>>(const std::string& vault_path)> hold_vault_file;
  // An unlock put back the file a locked fast-forward had replaced, because the downloaded one
  // did not open with the right password, or opened but was not made from the replaced one: the
  // sync state learns that the file is `restored` (its vault id and digest) again and why the
  // download was refused.
  std::function<void(std::string_view vault_id, std::string_view restored_digest, LockedDownloadRefusal why)>
      locked_download_refused;
  // When the vault file of this envelope id and digest is one a locked fast-forward installed that
  // no unlock has opened yet: the digest of the file that run replaced (kept as ".previous"),
  // recorded only when that file passed this device's anchors at the time; else empty. Nothing
  // but the file of that digest may be put back in its place. Empty hook: no file is such an install.
  std::function<std::string(std::string_view vault_id, std::string_view file_digest)> locked_install_replaced;
  // Whether the document of `side` was made from the one of `ancestor` (holds every change their
  // sync metadata records), rather than beside it. Empty: no check, every download is kept.
  std::function<bool(const SyncMetadata& side, const SyncMetadata& ancestor)> descends_from;
  // A session now holds the vault file of this envelope id, opened with the right key: a file a
  // locked fast-forward installed there has been opened, so the next one keeps it aside.
  std::function<void(std::string_view vault_id)> vault_file_opened;
};

struct BackupHooks {
  // A versioned copy of the vault file (path, backup folder, how many to keep).
  std::function<Status(const std::string& vault_path, const std::string& backup_dir, std::uint32_t keep_latest)>
      create_versioned_backup;
  // Removes the temporary files of backups of the vault file that were stopped half-way, from its
  // default backup folder and from `backup_dir` (may be empty); best effort.
  std::function<void(const std::string& vault_path, const std::string& backup_dir)> remove_interrupted_backups;
};

struct RemoteUnlockHooks {
  // The release input rule; empty: blank ids, or a code that is not six digits, are refused with
  // "remote_unlock_release_input_invalid".
  std::function<Status(const RemoteUnlockSettings& settings, std::string_view code)> validate_release_input;
  // The server key share released by the key service; empty: "remote_unlock_unavailable".
  std::function<Result<ReleasedKeyShare>(const RemoteUnlockSettings& settings, std::string_view code,
                                         const std::optional<LocalDeviceCredential>& credential)>
      release_key_share;
  // The device check after an unlock, run with no lock held; it takes the session itself and
  // discards it when it fails. Answers a fresh view, or nothing to keep the unlock's.
  std::function<Result<std::optional<WipedString>>(VaultState& state)> check_device_on_unlock;
};

struct StoreHooks {
  SyncHooks sync;
  BackupHooks backups;
  RemoteUnlockHooks remote_unlock;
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

// Runs `write` with this device's view counts of the document's records, or with none when the
// device holds no usage entry (an unreadable one is ignored).
WipedString with_device_view_counts(const StoreContext& ctx, const VaultData& document,
                                   const std::function<WipedString(const ViewCountLookup* counts)>& write);
// The masked view with this device's view counts: the answer of an unlock and of get_vault_data.
WipedString vault_view(const StoreContext& ctx, const VaultData& document);

// The server share from its Base64 text: 32 bytes, or "server_key_share_invalid".
Result<SecretBytes> decode_server_key_share(std::string_view base64);

}  // namespace tessaryn::vault
