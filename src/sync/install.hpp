#pragma once
// What comes from the sync server is checked before it may replace or join the local vault: the
// transport check of a downloaded ciphertext, the candidate check of the decoded file against the
// local envelope and key, and the atomic install over the vault file with its rollback anchor,
// the original put back when the anchor cannot follow. Also the check, after an upload refused for
// the sync schema, that the server copy really uses the newer schema.
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "common/secret.hpp"
#include "sync/outcome.hpp"
#include "sync/server_client.hpp"
#include "vault/model/types.hpp"
#include "vault/model/vault_file.hpp"
#include "vault/store/store_context.hpp"
#include "vault/store/vault_file_io.hpp"
#include "vault/store/vault_state.hpp"

namespace tessaryn::sync {

inline constexpr std::string_view kCiphertextNotBase64 = "服务器返回的密文不是有效 base64";
inline constexpr std::string_view kCiphertextSizeMismatch = "服务器密文大小校验失败，已拒绝覆盖";
inline constexpr std::string_view kCiphertextHashMismatch = "服务器密文 hash 校验失败，已拒绝覆盖";
inline constexpr std::string_view kOriginalReadFailed = "server_vault_original_read_failed";
inline constexpr std::string_view kCandidateRejected = "server_vault_candidate_rejected";
inline constexpr std::string_view kAtomicInstallFailed = "server_vault_atomic_install_failed";
inline constexpr std::string_view kAnchorUpdateFailed = "server_vault_anchor_update_failed";
inline constexpr std::string_view kRestoreOriginalFailed = "server_vault_restore_original_failed";
inline constexpr std::string_view kRestoreAnchorFailed = "server_vault_restore_anchor_failed";
inline constexpr std::string_view kRemoteValidationFailed = "server_sync_conflict_remote_validation_failed";
inline constexpr std::string_view kLocalReadFailed = "server_sync_local_read_failed";
inline constexpr std::string_view kSchemaReadOnlyMessage =
    "云端保险箱已使用新同步协议；当前 Linux 版本进入只读，请升级或等待放行。";

// Bytes read or decoded from a vault file, as the text the vault readers take.
inline std::string_view bytes_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The server's current copy: with the code when one is given, else with this device's token.
Result<ServerEncryptedVaultDownload> fetch_current_copy(const SyncConnection& connection, std::string_view totp_code,
                                                        const SyncCallEnv& call);

// The decoded server file and the SHA-256 (lower-case hex) worked out from it.
struct VerifiedCiphertext {
  WipedBytes bytes;
  std::string digest;
};
// With `beside`, that runs on the decoded bytes (of the announced size) on another thread while
// they are hashed, and has ended when this returns.
Result<VerifiedCiphertext> verify_server_ciphertext(
    const ServerEncryptedVaultDownload& download,
    const std::function<void(std::span<const std::uint8_t>)>& beside = nullptr);

// A candidate that passed: its envelope and its decrypted, normalised document.
struct CheckedCandidate {
  vault::VaultFile file;
  vault::VaultData data;
  // The document's sync schema as stored: normalising lifts 0 to 1, which must not read as a
  // copy written under the newer schema.
  std::uint32_t stored_schema_version = 0;
};
// Same vault id and key mode as `current`, both of the second format; unless `allow_older`, a
// generation no lower than the current one; opens with the vault key; and its key header is no
// older than the one this device holds (vault/store/key_header.hpp; `one_below_allowed` while
// this device's own re-key waits for the server). nullopt when refused; `refusal`, when given,
// then receives the header check's text if that was the reason.
std::optional<CheckedCandidate> validate_server_vault_candidate(std::string_view bytes, const vault::VaultFile& current,
                                                                std::span<const std::uint8_t> vault_key,
                                                                bool allow_older, const vault::StoreContext& ctx,
                                                                std::string* refusal = nullptr,
                                                                bool one_below_allowed = false);

// Where an install goes: the vault file, with its rollback anchor (the original put back when the
// anchor fails), or a session's work copy, which has none.
enum class InstallTarget : std::uint8_t { vault_file, work_copy };
inline InstallTarget install_target_of(const vault::VaultSession& session) {
  return session.is_work_copy() ? InstallTarget::work_copy : InstallTarget::vault_file;
}

// The server's current version (an older generation refused) and a chosen backup (taken). The
// session is not touched: the caller takes the envelope and document returned. A caller that has
// already checked these very bytes (validate_server_vault_candidate, older generations refused)
// hands its candidate over instead of having them decrypted once more.
Result<CheckedCandidate> install_current_server_vault(const std::string& path, std::span<const std::uint8_t> bytes,
                                                      const vault::VaultFile& current,
                                                      std::span<const std::uint8_t> vault_key, InstallTarget target,
                                                      const vault::StoreContext& ctx,
                                                      std::optional<CheckedCandidate> checked = std::nullopt);
Result<CheckedCandidate> install_server_vault(const std::string& path, std::span<const std::uint8_t> bytes,
                                              const vault::VaultFile& current,
                                              std::span<const std::uint8_t> vault_key, InstallTarget target,
                                              const vault::StoreContext& ctx);
// The check of bytes read back before they replace a vault file: an envelope that passes the
// envelope check and equals `expected` (which must outlive the check).
vault::ReadBackCheck envelope_read_back_equal_to(const vault::VaultFile& expected);
Status restore_original_after_failed_install(const std::string& path, std::span<const std::uint8_t> original,
                                             const vault::VaultFile& original_file, const vault::StoreContext& ctx);

// Before a server version replaces the local file: a versioned local copy of it (when it exists
// and a backup hook is set). The copy failing stops the replace only when the file holds a change
// the server has not seen (it differs from `last_sync_hash`): that change would be lost.
Status keep_local_copy_before_replace(const vault::VaultSession& session, std::string_view backup_dir,
                                      std::string_view local_digest, const vault::StoreContext& ctx);

// What the server copy says about a refused schema: a confirmed read-only outcome, or not confirmed.
struct SchemaUpgradeCheck {
  bool confirmed = false;
  ServerSyncOutcome outcome;
};
// `generation_before` (when not 0) is the local generation before the caller raised its version
// above the server's to send it: the server copy is checked against that one.
Result<SchemaUpgradeCheck> confirm_sync_schema_upgrade(vault::VaultSession& session, const SyncConnection& connection,
                                                       std::string_view totp_code, const SyncCallEnv& call,
                                                       const vault::StoreContext& ctx,
                                                       std::uint64_t generation_before = 0);

}  // namespace tessaryn::sync
