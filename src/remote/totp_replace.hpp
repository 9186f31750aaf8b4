#pragma once
// Replacing the authenticator of the unlocked remote-assisted vault: the key service switches to
// the new secret after the current code, then the sync service binds it and the settings are
// committed. The session lock is held throughout.
#include <string_view>

#include "common/result.hpp"
#include "common/secret.hpp"
#include "remote/key_service.hpp"
#include "vault/store/store_context.hpp"
#include "vault/store/vault_state.hpp"

namespace tessaryn::remote {

inline constexpr std::string_view kTotpReplaceFailed = "remote_unlock_totp_replace_failed";
// The key service took the new authenticator but a later step failed: the user must keep the new
// one (the old codes no longer open the vault).
inline constexpr std::string_view kTotpReplacedLocalFailed = "remote_unlock_totp_replaced_local_failed";

Result<WipedString> replace_remote_unlock_totp(vault::VaultState& state, std::string_view current_code,
                                               std::string_view new_secret, std::string_view new_code,
                                               const vault::StoreContext& ctx, const KeyServiceEnv& keys);

}  // namespace tessaryn::remote
