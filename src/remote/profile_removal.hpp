#pragma once
// The proof the vault chooser asks for before it forgets a vault profile: the master password
// and, for a remote-assisted vault, the current authenticator code open the vault file exactly
// as an unlock would; the opened document is thrown away. Nothing of the vault is written.
#include <string_view>

#include "common/result.hpp"
#include "common/secret.hpp"
#include "remote/key_service.hpp"
#include "vault/store/store_context.hpp"
#include "vault/store/vault_state.hpp"

namespace tessaryn::remote {

inline constexpr std::string_view kProfileRemovalAuthFailed = "vault_profile_removal_auth_failed";

struct ProfileRemovalProof {
  const SecretString& password;
  std::string_view vault_path;
  bool remote_unlock_enabled = false;
  std::string_view account_id;
  std::string_view vault_id;
  std::string_view totp_code;
};

// "vault_profile_removal_password_required" for an empty password, the legacy move's text when
// it fails, "vault_profile_removal_auth_failed" for everything else. Only an envelope that does
// not open counts in the unlock throttle; a refused or unanswered release does not, so network
// trouble never locks the user out. An unlocked vault is left as it is.
Status verify_profile_removal_credentials(vault::VaultState& state, const ProfileRemovalProof& proof,
                                          const vault::StoreContext& ctx, const KeyServiceEnv& keys);

}  // namespace tessaryn::remote
