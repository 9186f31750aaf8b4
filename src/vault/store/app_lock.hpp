#pragma once
// The application lock: a second, shorter password that hides the unlocked vault without closing
// it. Its password is kept only as an Argon2 PHC string inside the document.
#include <cstdint>
#include <string_view>

#include "common/result.hpp"
#include "common/secret.hpp"
#include "vault/store/store_context.hpp"
#include "vault/store/vault_state.hpp"

namespace tessaryn::vault {

inline constexpr std::string_view kAppLockWaitPrefix = "app_lock_wait:";
inline constexpr std::string_view kAppLockInvalid = "app_lock_invalid";
inline constexpr std::string_view kAppLockSessionUnavailable = "app_lock_session_unavailable";

// Enabled with a hash that is not blank.
bool app_lock_configured(const AppLockSettings& app_lock);

// True when `phc` is an Argon2 PHC string (argon2id/i/d, v=16 or v=19 or none, output 10..64
// bytes, costs within the container's limits) and `password` hashes to its output. Never fails.
bool verify_password_hash(std::string_view phc, std::string_view password);

// A new PHC string of the password: Argon2id v19 with ctx.app_lock_params, a fresh 16-byte
// salt and a 32-byte output.
Result<SecretString> hash_app_lock_password(std::string_view password, const StoreContext& ctx);

// Drops an application lock whose password equals the master password that just opened the vault.
void clear_app_lock_if_same_as_master(VaultData& document, std::string_view master_password);

// The command bodies. configure_app_lock answers the AppLockSettings JSON without the hash;
// unlock_app_lock the vault view.
Result<WipedString> configure_app_lock(VaultState& state, bool enabled, const SecretString& current_password,
                                       const SecretString& new_app_password, std::string_view remote_totp_code,
                                       const StoreContext& ctx);
Result<WipedString> unlock_app_lock(VaultState& state, const SecretString& app_password, const StoreContext& ctx);

}  // namespace tessaryn::vault
