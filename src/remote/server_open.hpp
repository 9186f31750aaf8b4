#pragma once
// Opening a vault from the sync server without writing it here: the download checked, opened
// with the password (and, remote-assisted, the released share), installed as a remote-ephemeral
// session whose changes stay in memory until they are uploaded.
#include <string_view>

#include "common/result.hpp"
#include "common/secret.hpp"
#include "remote/key_service.hpp"
#include "vault/store/store_context.hpp"
#include "vault/store/vault_state.hpp"

namespace tessaryn::remote {

inline constexpr std::string_view kRemoteSessionPathPrefix = "remote://";

struct ServerVaultOpening {
  const SecretString& password;
  std::string_view sync_token;
  std::string_view account_id;
  std::string_view vault_id;
  std::string_view sync_totp_code;
  bool remote_unlock_enabled = false;
  std::string_view remote_totp_code;
};

// The vault view, or a text of normalize_remote_unlock_error. No vault file, anchor or work
// database is written; a failure after the session was installed discards it again.
Result<WipedString> unlock_remote_server_vault(vault::VaultState& state, const ServerVaultOpening& input,
                                               const vault::StoreContext& ctx, const KeyServiceEnv& keys);

}  // namespace tessaryn::remote
