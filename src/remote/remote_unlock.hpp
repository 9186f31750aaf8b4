#pragma once
// Unlocking a remote-assisted vault file of this device: the master password and the server key
// share, which the key service releases against the authenticator code and this device's signed
// challenge. Also the merge of the service's recent release attempts into the login history.
#include <string_view>

#include "common/device.hpp"
#include "common/result.hpp"
#include "common/secret.hpp"
#include "remote/key_service.hpp"
#include "remote/release.hpp"
#include "vault/model/types.hpp"
#include "vault/store/store_context.hpp"
#include "vault/store/vault_state.hpp"

namespace tessaryn::remote {

inline constexpr std::string_view kRollbackDetected = "检测到保险箱版本回滚，请通过明确的恢复操作确认旧版本";
inline constexpr std::size_t kLoginHistoryLimit = 1000;

// The attempts not yet in the history (by request id) at its top in the service's order, then
// newest first by occurred_at (stable), at most 1000 kept. `credential` names this device's own.
void merge_remote_unlock_attempts(vault::VaultData& document, const RemoteUnlockReleaseResponse& answer,
                                  const LocalDeviceCredential* credential);

struct RemoteAssistedUnlock {
  const SecretString& password;
  std::string_view vault_path;
  std::string_view account_id;
  std::string_view vault_id;
  std::string_view totp_code;
};

// The vault view, or a text of normalize_remote_unlock_error. One attempt at a time, from the
// wait check to the count; only a released share that does not open the vault counts.
Result<WipedString> unlock_remote_assisted_vault(vault::VaultState& state, const RemoteAssistedUnlock& input,
                                                 const vault::StoreContext& ctx, const KeyServiceEnv& keys);

}  // namespace tessaryn::remote
