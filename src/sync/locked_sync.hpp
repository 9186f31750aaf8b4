#pragma once
// The catch-up while the unlock screen shows: nothing is decrypted. From the vault file's
// envelope, this device's sync state and credential and the server's encrypted copy alone, the
// server's newer copy replaces the local file when this device has made no change since its last
// sync; otherwise the sync after unlocking is left to merge, with the state marked pending.
#include <string>
#include <optional>
#include <string_view>

#include "common/result.hpp"
#include "vault/store/container.hpp"
#include "sync/credentials.hpp"
#include "sync/outcome.hpp"
#include "sync/single_flight.hpp"
#include "vault/model/vault_file.hpp"
#include "vault/store/store_context.hpp"

namespace tessaryn::sync {

inline constexpr std::string_view kLockedSessionStillActive = "locked_sync_session_still_active";
inline constexpr std::string_view kLockedWorkerFailed = "locked_sync_worker_failed";
inline constexpr std::string_view kLockedLocalReadFailed = "locked_sync_local_read_failed";
inline constexpr std::string_view kLockedLocalFormatInvalid = "locked_sync_local_format_invalid";
inline constexpr std::string_view kLockedRemoteFormatInvalid = "locked_sync_remote_format_invalid";
inline constexpr std::string_view kLockedVaultIdMismatch = "locked_sync_vault_id_mismatch";
inline constexpr std::string_view kLockedRemoteKeyChanged = "locked_sync_remote_key_changed";
inline constexpr std::string_view kLockedRemoteNotNewer = "locked_sync_remote_not_newer";
inline constexpr std::string_view kLockedAtomicInstallFailed = "locked_sync_atomic_install_failed";
inline constexpr std::string_view kLockedNotConfiguredMessage = "锁定页自动同步尚未配置";
inline constexpr std::string_view kLockedAutomaticOffMessage = "锁定页自动同步未开启";
inline constexpr std::string_view kLockedUnchangedMessage = "锁定页本地与云端版本一致";
inline constexpr std::string_view kLockedDownloadedMessage = "已在锁定页安全快进云端加密版本";
inline constexpr std::string_view kLockedPendingMessage =
    "锁定页检测到本机待合并修改，已保留本地文件，解锁后继续同步。";
// How many local versioned copies the install keeps.
inline constexpr std::uint32_t kLockedBackupKeep = 5;

// Whether the server's file may replace the local one without opening it: both of the second
// format and wrapped under the same key header (key derivation, salt, wrapping, key mode, server
// share). Anything else is left to the unlocked sync, which checks the candidate with the key.
using vault::same_key_header;

// What a run for the vault file at `vault_path` answers when lock-page sync is off for its vault
// (never configured on this device, or automatic sync off), worked out without holding the file:
// a run that does nothing never refuses an unlock started beside it. Empty when a run would go on,
// or the file or the state cannot be read (the run then answers that under the hold).
std::optional<ServerSyncOutcome> locked_sync_off(const std::string& vault_path, const vault::StoreContext& ctx,
                                                 const SyncEnv& env);
// One run for the vault file at `vault_path`, the vault's id held in `flights` throughout. The
// connection is the configured service with the default sync token and this device's tokens;
// only the account and vault ids and the bookkeeping come from the device sync state.
Result<ServerSyncOutcome> run_locked_sync(const std::string& vault_path, std::string_view backup_dir,
                                          SyncFlights& flights, const vault::StoreContext& ctx, const SyncEnv& env);

}  // namespace tessaryn::sync
