#pragma once
// Which way a sync goes, and the two manual exchanges with the server's current version: the
// download over the local vault and the read of the current version's details.
#include <cstdint>
#include <string_view>

#include "common/result.hpp"
#include "sync/credentials.hpp"
#include "sync/outcome.hpp"
#include "vault/store/store_context.hpp"
#include "vault/store/vault_state.hpp"

namespace tessaryn::sync {

inline constexpr std::string_view kRunUnchangedMessage = "本机与 Tessaryn 云端已是同一加密版本";
inline constexpr std::string_view kServerCopyEmpty = "服务器密文文件为空，已拒绝下载";
inline constexpr std::string_view kRemoteSessionNotSynced = "远程临时会话不支持普通保险箱自动同步";
inline constexpr std::string_view kSyncedVaultUnreadable = "无法读取同步后的本地保险箱文件";
// A server copy below the generation this device last synced: the server was rolled back.
inline constexpr std::string_view kServerRolledBack = "server_vault_rollback_refused";

enum class SyncDirection { upload, download, conflict };

// Digests compare ignoring ASCII letter case. Without a last-synced digest nothing says which
// side changed, so two different versions are a conflict whatever their generations.
SyncDirection decide_sync_direction(std::string_view local_digest, std::string_view last_sync_hash,
                                    std::string_view remote_digest, std::uint64_t local_generation,
                                    std::uint64_t remote_generation);

// One sync run on the session (the caller holds it exclusively): confirms, uploads, installs the
// server's version, merges both against the stored merge base, or stops with a conflict. The
// document changes in memory (and the vault file on a download or a merge); the caller commits
// the settings. Each finished stage writes a timing line to `env.perf`.
Result<ServerSyncOutcome> run_server_sync(vault::VaultSession& session, std::string_view backup_dir,
                                          bool save_merge_base, const vault::StoreContext& ctx, const SyncEnv& env);

// Without `force` the server's version replaces the local file only when the local file is the
// last-synced one; otherwise the conflict outcome, nothing replaced.
Result<ServerSyncOutcome> server_sync_download(vault::VaultState& state, bool force, std::string_view totp_code,
                                               std::string_view backup_dir, const vault::StoreContext& ctx,
                                               const SyncEnv& env);
Result<ServerSyncOutcome> server_sync_current_info(vault::VaultState& state, std::string_view totp_code,
                                                   const vault::StoreContext& ctx, const SyncEnv& env);

}  // namespace tessaryn::sync
