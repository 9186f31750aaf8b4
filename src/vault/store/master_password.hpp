#pragma once
// The master password of the unlocked vault: the strength rule every new one must pass, the
// check of the current one before sensitive actions, and its change (re-wrapping the vault key).
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "common/secret.hpp"
#include "vault/store/store_context.hpp"
#include "vault/store/vault_state.hpp"

namespace tessaryn::vault {

// The thirteen fragments refused anywhere in a master password (compared in lower case).
std::span<const std::string_view> weak_password_fragments();

// Nothing, or the first of the rule's texts.
Status check_master_password_strength(std::string_view password);

// The caller holds the session lock.
Status verify_current_master_password(const VaultSession& session, std::string_view password,
                                      std::string_view remote_totp_code, const StoreContext& ctx);

// The body of change_master_password, run inside the guard. When it fails after the new
// envelope was installed but before the vault file was replaced, the session gets its old
// envelope, key and re-key bookkeeping back, so the old password stays the one that opens it.
Status change_master_password_core(VaultSession& session, const SecretString& current_password,
                                   const SecretString& new_password, std::string_view remote_totp_code,
                                   const StoreContext& ctx);

// The command: the guard, then the body; the code's buffer is wiped before it answers.
Status change_master_password(VaultState& state, const SecretString& current_password,
                              const SecretString& new_password, std::optional<std::string> remote_totp_code,
                              const StoreContext& ctx);

}  // namespace tessaryn::vault
