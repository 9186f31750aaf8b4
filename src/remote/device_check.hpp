#pragma once
// This device's standing with the key service: re-verified at every unlock of a vault under
// device authorisation (its sync credential renewed on the way), and what follows when the
// service no longer trusts it: its credential for the vault goes, automatic sync is turned off
// and the vault is locked.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/result.hpp"
#include "common/runtime.hpp"
#include "common/secret.hpp"
#include "remote/device_requests.hpp"
#include "sync/credentials.hpp"
#include "vault/store/store_context.hpp"
#include "vault/store/vault_state.hpp"

namespace tessaryn::remote {

inline constexpr std::string_view kDeviceNotAuthorized = "remote_restore_device_not_authorized";

// The server-sync steps the check runs; the composition fills them from server sync.
struct DeviceSyncSteps {
  // The account and vault ids of the document's sync connection.
  std::function<Result<std::pair<std::string, std::string>>(const vault::VaultData& document)> connection_ids;
  // Checks both tokens against this device's identity and stores them as the vault's sync credential.
  std::function<Status(std::string_view vault_id, const ServerSyncCredentialEnvelope& tokens)> store_credential;
  // Applies this device's stored sync state and credential to the document.
  std::function<Status(vault::VaultData& document)> apply_device_sync_state;
  // Removes the vault's sync credential and turns automatic sync off.
  std::function<Status(std::string_view vault_id)> turn_off_automatic_sync;
};

// The steps as server sync does them, on the store's device store; `env` gives the sync service's
// base URL and default token.
DeviceSyncSteps server_sync_steps(const vault::StoreContext& store, EnvLookup env = process_environment);

struct DeviceCheckEnv {
  const vault::StoreContext* store = nullptr;
  KeyServiceEnv keys;
  DeviceSyncSteps sync;
};

// Renews this device's sync credential for the session's vault (device store and document).
// "device_authorization_revoked" without a local credential (nothing sent) or when the service
// refuses the device; other failures pass through.
// `used_vault_id` receives the (trimmed) vault id whose credential the check looked up.
Status verify_device_authorization(vault::VaultSession& session, const DeviceCheckEnv& env, const CancelToken& cancel,
                                   std::string* used_vault_id = nullptr);

// The last step of every unlock: for a TOTP-bound synced vault the device is verified under the
// session lock (an unreachable service is let through); then the device's sync state is applied.
// A refused device ends the new session, loses its credentials and answers
// "remote_restore_device_not_authorized", followed by ":" and the JSON object {account_id,
// vault_id} of the sync connection it was refused for (with "new_device": true when this device
// holds nothing of the vault: never authorised, so nothing is taken back). Answers the fresh view of the document.
Result<std::optional<WipedString>> check_device_authorization_on_unlock(vault::VaultState& state,
                                                                        const DeviceCheckEnv& env);

// Signs this device out of the unlocked vault: both the credential the device request used
// (`context_vault_id`) and the one of server_sync.vault_id go, automatic sync is turned off, and
// the session is dropped with the features' drops (import preview, bridge, scan) — unless another
// vault was unlocked in between (its path or vault id differ), which stays open.
Status handle_revoked_device(vault::VaultState& state, const DeviceCheckEnv& env, std::string_view context_vault_id);

// Server sync's signed credentials request (the first-device bootstrap's 409): the device request
// `credentials` to the key service setting, whatever server the request names.
sync::RequestDeviceSyncCredentials signed_sync_credentials_request(KeyServiceEnv keys);

// The refusal of a device at unlock, naming the sync connection's ids (the bare code without ids),
// and "new_device": true for a device that was never authorised for the vault.
std::string device_not_authorized_text(const std::pair<std::string, std::string>& ids, bool new_device = false);

// Fills the store's device check at unlock with this one.
void install_device_check_hook(vault::RemoteUnlockHooks& hooks, std::shared_ptr<const DeviceCheckEnv> env);

}  // namespace tessaryn::remote
