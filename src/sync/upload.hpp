#pragma once
// Making the local encrypted vault the sync server's current version: the upload with its one
// fall-back from sync schema 1 to 0 while the server has not released the new schema for the
// vault, the codes of a refused upload, the choice of the expected previous generation, the
// overwrite guard, and the two commands that push a vault on the user's request.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "common/secret.hpp"
#include "sync/credentials.hpp"
#include "sync/outcome.hpp"
#include "sync/server_answers.hpp"
#include "sync/server_client.hpp"
#include "vault/store/container.hpp"
#include "vault/store/rekey.hpp"
#include "vault/store/store_context.hpp"
#include "vault/store/vault_state.hpp"

namespace tessaryn::sync {

inline constexpr std::string_view kRolloutWaitingForRekey = "sync_schema_rekey_rollout_waiting";
inline constexpr std::string_view kRolloutNotEnabled = "sync_schema_v1_rollout_not_enabled";
inline constexpr std::string_view kUpgradeRequired = "sync_schema_upgrade_required";
inline constexpr std::string_view kServerSyncConflict = "server_sync_conflict";
inline constexpr std::string_view kUploadFailed = "server_sync_upload_failed";
inline constexpr std::string_view kUpgradeConfirmationFailed = "sync_schema_upgrade_confirmation_failed";
inline constexpr std::string_view kUploadSizeMismatch = "自有服务器上传响应大小不一致";
inline constexpr std::string_view kUploadSummaryMismatch = "server_backup_current_summary_mismatch";
inline constexpr std::string_view kLocalVaultUnreadable = "无法读取本地保险箱文件";
inline constexpr std::string_view kRemoteSessionSerializeFailed = "无法序列化远程临时 vault.enc";
inline constexpr std::string_view kNotRemoteSession = "当前不是远程临时会话";
inline constexpr std::string_view kUploadConflictMessage = "发现冲突：本地和自有服务器都有变化，请明确选择覆盖方向";
inline constexpr std::string_view kRemoteSessionConflictMessage = "发现冲突：远程文件已变化，请确认是否覆盖服务器版本";
inline constexpr std::string_view kRekeyWaitingMessage =
    "主密码修改需等待该保险箱放行新协议；放行后将自动继续完成主密码修改";

struct VaultUploadResult {
  ServerEncryptedVaultSummary summary;
  bool schema_rollout_waiting = false;  // stored only on the sync-schema-0 fall-back
};

// The values of one upload besides the connection.
struct VaultUpload {
  std::string_view text;     // the whole vault file text
  std::string_view digest;   // its SHA-256, lower-case hex
  std::optional<vault::VaultFormatInfo> format;  // inspect_vault_format of the text, when the caller has it
  std::string version_tag;
  std::string_view totp_code;
  std::optional<std::uint64_t> expected_previous_generation;
  std::uint32_t sync_schema = 1;
  std::uint64_t security_epoch = 1;
  bool rekey = false;
};

std::string_view map_sync_upload_error(RefusalClass kind, bool rekey);

// Where an upload goes: the current vault (the vault URL, the code set, with the expected
// previous generation) or a new backup ("backups", the backup token when there is one, without it).
enum class UploadTarget { vault, backup };

// The 2xx answer of an upload under the rollout rule: one POST, and one more with sync schema 0
// while the server has not released schema 1 (not for a re-key, an epoch of 2 or more, or schema
// 0 already); the operation id is the same for both.
struct RolloutAnswer {
  WipedString body;
  bool schema_rollout_waiting = false;
};
Result<RolloutAnswer> post_under_rollout(const SyncConnection& connection, const VaultUpload& upload,
                                         UploadTarget target, const vault::ReplicaIdLoader& load_replica_id,
                                         const SyncCallEnv& call, RandomSource& random = system_random());

Result<VaultUploadResult> upload_sync_vault(const SyncConnection& connection, const VaultUpload& upload,
                                            const vault::ReplicaIdLoader& load_replica_id, const SyncCallEnv& call,
                                            RandomSource& random = system_random());

// What the server holds, as far as an exchange outside the sync run needs to know.
struct ServerCopy {
  bool present = false;
  std::string digest;       // as announced
  std::string version_tag;
  std::optional<std::uint64_t> generation;  // of a readable second-format file
  WipedBytes file;                          // the decoded file, when its text decoded
};
// Fetches with the code (without one, with this device's token). Without `force` only "remote_restore_not_found" means no copy and any
// other failure is answered: a failed fetch says nothing about what the server holds. With
// `force` every failure counts as no copy.
Result<ServerCopy> fetch_server_copy(const SyncConnection& connection, std::string_view totp_code, bool force,
                                     const SyncCallEnv& call);

// Whether an upload may replace the server copy without `force`: the server holds none, holds
// the last-synced version, or holds the local file already. Digests compare byte for byte.
bool upload_guard_passes(const ServerCopy& copy, std::string_view local_digest, std::string_view last_sync_hash);

// The summary must describe the bytes sent: their size, and their digest ignoring letter case.
Status check_upload_summary(const ServerEncryptedVaultSummary& summary, std::string_view text,
                            std::string_view digest);

// After a refused upload of the session's vault: a sync-schema upgrade confirmed from the server
// copy (its read-only outcome; not confirmed: kUpgradeConfirmationFailed), a re-key the server
// holds back (marked, and the re-key outcome), or the refusal passed on.
Result<ServerSyncOutcome> answer_refused_upload(vault::VaultSession& session, const SyncConnection& connection,
                                                std::string_view refusal, std::string_view totp_code,
                                                std::string_view local_digest, std::string_view remote_digest,
                                                const vault::StoreContext& ctx, const SyncEnv& env,
                                                std::uint64_t generation_before = 0);

// The commands; both hold the session lock throughout and answer the outcome's JSON.
Result<ServerSyncOutcome> server_sync_upload(vault::VaultState& state, bool force, std::string_view totp_code,
                                             const vault::StoreContext& ctx, const SyncEnv& env);
Result<ServerSyncOutcome> server_sync_upload_remote_session(vault::VaultState& state, bool force,
                                                            std::string_view totp_code,
                                                            const vault::StoreContext& ctx, const SyncEnv& env);

}  // namespace tessaryn::sync
