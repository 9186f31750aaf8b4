#pragma once
// Making a remote-assisted vault: a new one, or the unlocked local vault converted. Both draw a
// fresh server key share and device identity, register them with the key service, connect the
// vault to the built-in sync service and seal the document under password and share.
//
// Registration cannot be taken back (it uses up the name and, converting, the vault id), so
// everything that can fail locally comes first: the target, the envelope (the costly key
// derivation with the share), the document text, the folder and the device credential. After it
// only the sync set-up, the final encryption into that envelope and the install remain; a
// failure there answers "remote_unlock_registered_local_failed".
#include <string_view>

#include "common/result.hpp"
#include "common/secret.hpp"
#include "remote/key_service.hpp"
#include "sync/credentials.hpp"
#include "vault/model/types.hpp"
#include "vault/store/store_context.hpp"
#include "vault/store/vault_state.hpp"

namespace tessaryn::remote {

inline constexpr std::string_view kRegisteredLocalFailed = "remote_unlock_registered_local_failed";
inline constexpr std::string_view kRemoteUnlockAlreadyEnabled = "remote_unlock_already_enabled";
inline constexpr std::string_view kCurrentPasswordInvalid = "current_password_invalid";

// New sync settings for the account and vault bound to the authenticator at the sync service
// (the default sync token, both tokens it answers, totp_bound); the document's sync progress
// kept. On failure the document is unchanged.
Status configure_default_sync_for_remote_vault(vault::VaultData& document, std::string_view account_id,
                                               std::string_view vault_id, std::string_view totp_secret,
                                               std::string_view totp_code, const sync::SyncEnv& env);

// When the binding failed: sync enabled toward the service's base URL for the account and vault,
// "totp_bind_required", for the automatic retries. Fails only when the base URL setting is unusable.
Status fall_back_to_unbound_sync(vault::VaultData& document, std::string_view account_id, std::string_view vault_id,
                                 const sync::SyncEnv& env);

// The set-up both commands run: binding, then this device's bootstrap (its failure leaves a
// pending retry), or the fallback; then the automatic retry unless this device declined it.
Status set_up_remote_vault_sync(vault::VaultData& document, std::string_view account_id, std::string_view vault_id,
                                std::string_view totp_secret, std::string_view totp_code, const sync::SyncEnv& env);

struct RemoteVaultCreation {
  const SecretString& password;
  std::string_view vault_path;
  std::string_view account_id;
  std::string_view totp_secret;
  std::string_view totp_code;
};

// The view of the new vault, installed as the session. A vault file already at the target is
// refused before anything is sent ("创建保险库失败"); the file is installed where nothing exists.
// Failures are passed through map_remote_unlock_init_error.
Result<WipedString> create_remote_assisted_vault(vault::VaultState& state, const RemoteVaultCreation& input,
                                                 const vault::StoreContext& ctx, const KeyServiceEnv& keys);

struct RemoteUnlockEnabling {
  const SecretString& current_password;
  std::string_view account_id;
  std::string_view totp_secret;
  std::string_view totp_code;
};

// Converts the unlocked vault under the session lock, held throughout; the new envelope carries
// a fresh vault key. A failure after the session took the new state discards it.
Result<WipedString> enable_remote_unlock_for_current_vault(vault::VaultState& state, const RemoteUnlockEnabling& input,
                                                           const vault::StoreContext& ctx, const KeyServiceEnv& keys);

}  // namespace tessaryn::remote
