#pragma once
// Setting device authorisation up for the open vault: this device registered as the vault's
// first trusted one (proved by the authenticator code; later devices need an approval), and the
// Telegram chat the key service sends lost-device recovery codes to.
#include <string_view>

#include "common/result.hpp"
#include "remote/key_service.hpp"
#include "vault/store/store_context.hpp"
#include "vault/store/vault_state.hpp"

namespace tessaryn::remote {

// Under the session lock: the bootstrap at the key service setting for a remote-assisted vault
// (its remote unlock ids), else at the sync settings' server; this device's identity and tokens
// are stored, then the document asks whether to switch automatic sync on. Asks no presence check.
// Failures: "保险库未解锁", "应用界面已锁定", the bootstrap's texts
// (device_authorization_existing_devices_require_approval for a vault that has devices), the URL
// check's code, the device store's.
Status bootstrap_current_device_authorization(vault::VaultState& state, const vault::StoreContext& ctx,
                                              const KeyServiceEnv& keys, std::string_view totp_code);

struct TelegramBinding {
  std::string_view bot_token;
  std::string_view chat_id;
  std::string_view totp_code;
};

// The presence check, then the signed "telegram" request with the three texts trimmed (empty ones
// sent empty). Nothing is stored on this device.
Status bind_device_recovery_telegram(vault::VaultState& state, const vault::StoreContext& ctx,
                                     const KeyServiceEnv& keys, const TelegramBinding& binding);

}  // namespace tessaryn::remote
