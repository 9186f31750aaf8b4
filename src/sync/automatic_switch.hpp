#pragma once
// Switching automatic sync on or off for the unlocked vault. On: this device first makes sure it
// holds the server credentials automatic sync needs, then the vault's automatic sync and remote
// backup policy go on, the vault is written, this device's choice recorded, and one sync runs.
// Off: automatic sync off, the vault written, this device's opt-out recorded; nothing is deleted
// on the server.
#include <string_view>

#include "common/result.hpp"
#include "sync/credentials.hpp"
#include "sync/outcome.hpp"
#include "vault/store/store_context.hpp"
#include "vault/store/vault_state.hpp"

namespace tessaryn::sync {

inline constexpr std::string_view kAuthenticatorRequired =
    "请先绑定 Google Authenticator，再开启 Tessaryn 云端跨平台同步";
inline constexpr std::string_view kAutomaticOffMessage = "Tessaryn 云端跨平台同步已关闭；云端密文和历史版本不会被删除";

// The credential step runs without the session lock; when the vault unlocked afterwards is no
// longer the one it was obtained for (another path or vault id), the answer is "保险库未解锁"
// and nothing of that vault changes.
Result<ServerSyncOutcome> server_sync_set_automatic(vault::VaultState& state, bool enabled,
                                                    std::string_view totp_code, std::string_view backup_dir,
                                                    const vault::StoreContext& ctx, const SyncEnv& env);

}  // namespace tessaryn::sync
