#pragma once
// The server's history of encrypted vault versions: a backup upload (after which the server must
// show the uploaded vault as its current one), pruning, listing, restoring one as a local change,
// and the retry of an automatic server backup that is still pending.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "sync/credentials.hpp"
#include "sync/outcome.hpp"
#include "sync/server_answers.hpp"
#include "sync/upload.hpp"
#include "vault/store/store_context.hpp"
#include "vault/store/vault_state.hpp"

namespace tessaryn::sync {

inline constexpr std::string_view kSummaryMissing = "server_backup_current_summary_missing";
inline constexpr std::string_view kLocalVaultSerializeFailed = "无法序列化本地保险箱文件";
inline constexpr std::string_view kPruneFailed = "自有服务器旧备份删除失败";
inline constexpr std::string_view kPruneAnswerInvalid = "自有服务器旧备份删除响应不可用";
inline constexpr std::string_view kListFailed = "自有服务器备份列表读取失败";
inline constexpr std::string_view kListAnswerInvalid = "自有服务器备份列表响应不可用";
inline constexpr std::string_view kBackupIdRequired = "请选择一个远程历史版本";
inline constexpr std::string_view kBackupUnreachable = "无法读取自有服务器历史版本";
inline constexpr std::string_view kBackupNotFound = "自有服务器尚未找到这个历史版本";
inline constexpr std::string_view kBackupAnswerInvalid = "自有服务器历史版本响应不可用";
inline constexpr std::string_view kBackupEmpty = "服务器历史版本为空，已拒绝恢复";
inline constexpr std::string_view kRestoreCandidateRejected = "server_vault_candidate_rejected";

struct BackupUploadResult {
  ServerBackupEnvelope envelope;
  bool schema_rollout_waiting = false;
};
Result<BackupUploadResult> sync_schema_v1_rollout_gate(const SyncConnection& connection, const VaultUpload& upload,
                                                       const vault::ReplicaIdLoader& load_replica_id,
                                                       const SyncCallEnv& call, RandomSource& random = system_random());

// How a backup run treats the server copy before it uploads.
enum class BackupGuard {
  checked,    // look first: upload only when the server holds none, the last sync or the local file
  decided,    // the sync run has just compared both sides
};

// The backup run on the unlocked session (the caller holds the lock). Changes the document in
// memory only. A server copy that changed elsewhere answers kServerSyncConflict, nothing sent.
Result<ServerSyncBackup> run_backup_upload(vault::VaultSession& session, std::string_view totp_code,
                                           const vault::StoreContext& ctx, const SyncEnv& env,
                                           BackupGuard guard = BackupGuard::checked);

// Remote backups on and pending, then a first backup; a failure leaves "initial_backup_pending".
void mark_initial_backup_pending(vault::VaultSession& session, std::string_view totp_code,
                                 const vault::StoreContext& ctx, const SyncEnv& env);

Result<std::int64_t> delete_old_server_backups(vault::VaultSession& session, std::int64_t keep_latest,
                                               std::string_view totp_code, const vault::StoreContext& ctx,
                                               const SyncEnv& env);

// The commands, each holding the session lock throughout.
Result<ServerSyncBackup> server_sync_upload_backup(vault::VaultState& state, std::string_view totp_code,
                                                   const vault::StoreContext& ctx, const SyncEnv& env);
// "idle", "synced", "pending" or "conflict" (the server copy changed elsewhere too; no more retries).
Result<std::string> retry_pending_remote_backup(vault::VaultState& state, const vault::StoreContext& ctx,
                                                const SyncEnv& env);
Result<std::vector<ServerSyncBackup>> server_sync_list_backups(vault::VaultState& state, std::string_view totp_code,
                                                               const vault::StoreContext& ctx, const SyncEnv& env);
Result<std::int64_t> server_sync_delete_old_backups(vault::VaultState& state, std::int64_t keep_latest,
                                                    std::string_view totp_code, const vault::StoreContext& ctx,
                                                    const SyncEnv& env);
// The chosen backup becomes the next local version: its document, checked against this vault and
// key, committed over the current one (the differences stamped, the current key header kept), so
// the next sync uploads or merges it instead of taking the server's version back.
Result<ServerSyncOutcome> server_sync_download_backup(vault::VaultState& state, std::string_view backup_id,
                                                      std::string_view backup_dir, std::string_view totp_code,
                                                      const vault::StoreContext& ctx, const SyncEnv& env);

}  // namespace tessaryn::sync
