#pragma once
// Restoring a remote-assisted vault from the sync server onto this device, which the key service
// has authorised for it: this device's sync credential by a signed request, the download checked,
// the share released, the vault opened, then its file and rollback anchor written where no file
// is, and the vault left unlocked as an ordinary file-backed session.
#include <string_view>

#include "common/result.hpp"
#include "common/secret.hpp"
#include "remote/key_service.hpp"
#include "vault/model/types.hpp"
#include "vault/store/store_context.hpp"
#include "vault/store/vault_state.hpp"

namespace tessaryn::remote {

struct RemoteVaultRestore {
  const SecretString& password;
  std::string_view vault_path;
  std::string_view account_id;
  std::string_view vault_id;
  std::string_view sync_totp_code;
  std::string_view remote_totp_code;
};

// `settings` with `automatic` as given becomes the document's sync settings; automatic also
// switches the remote backup target to a backup after each change.
void apply_restored_backup_settings(vault::VaultData& document, vault::ServerSyncSettings settings, bool automatic);

// The vault view, or a text of normalize_remote_restore_error. Only a released share that does
// not open the vault counts in the unlock throttle. Nothing is written before everything was
// checked, and a file this command wrote whose anchor then fails is removed again.
Result<WipedString> restore_remote_server_vault(vault::VaultState& state, const RemoteVaultRestore& input,
                                                const vault::StoreContext& ctx, const KeyServiceEnv& keys);

}  // namespace tessaryn::remote
