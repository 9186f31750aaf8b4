#pragma once
// Encrypted backups of the vault file: byte-for-byte copies, never decrypted here except to restore
// one into the unlocked vault.
//
// Versioned backups are named "{stem}-{YYYYMMDD-HHMMSS.mmm}-{uuid v4}.enc" in one folder, and only
// files of exactly that form, holding a valid envelope of this vault (a first-generation envelope
// carries no vault id and counts), are listed or pruned: vaults whose stems share a prefix
// ("vault", "vault-2") or a stem ("保险库.enc" and "vault.enc" both give "vault") can share the
// folder without one vault's retention deleting the other's recovery points. The order is the
// time in the name, newest first, so a file copied in later with a fresh modification time
// cannot push real recovery points out.
//
// Every copy goes through platform::write_file_atomic (temporary file, read back, envelope
// checked, then installed): a failed copy never touches its target and leaves no temporary file.
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "platform/atomic_file.hpp"
#include "vault/model/types.hpp"
#include "vault/store/container.hpp"
#include "vault/store/store_context.hpp"
#include "vault/store/vault_state.hpp"

namespace tessaryn::import_export {

inline constexpr std::string_view kBackupFolderName = "vault-backups";

inline constexpr std::string_view kVaultFileMissing = "保险库文件不存在";
inline constexpr std::string_view kVaultFileUnusable = "保险库文件不可用";
inline constexpr std::string_view kBackupFolderCreateFailed = "无法创建备份目录";
inline constexpr std::string_view kBackupFolderUnreadable = "无法读取备份目录";
inline constexpr std::string_view kVaultFileUnreadable = "无法读取加密保险库文件";
inline constexpr std::string_view kSameSourceAndTarget = "源文件和目标文件不能相同";
inline constexpr std::string_view kTargetFolderCreateFailed = "无法创建目标目录";
inline constexpr std::string_view kCopyFailed = "无法复制加密保险库文件";
inline constexpr std::string_view kBackupNotAVault = "备份文件不是有效的加密保险库";
inline constexpr std::string_view kBackupOfOtherVault = "备份不属于当前保险箱";
inline constexpr std::string_view kBackupAuthenticationFailed = "备份认证失败，已拒绝覆盖";
inline constexpr std::string_view kBackupDocumentUnusable = "备份业务数据不可用，已拒绝覆盖";
inline constexpr std::string_view kBackupMissing = "备份文件不存在";
inline constexpr std::string_view kRestoredVersionRefused = "无法接受恢复的保险库版本";
inline constexpr std::string_view kRemoteEphemeralReadOnly = "remote_ephemeral_read_only";

// One backup file as callers and the front end see it.
struct EncryptedBackupEntry {
  std::string path;         // the folder joined with the file name
  std::string blake3_hash;  // unkeyed BLAKE3 of the whole file, 64 lower-case hex digits
  std::uint64_t size_bytes = 0;
  std::string created_at;   // the modification time (RFC 3339, "+00:00"); now when it cannot be read
  bool operator==(const EncryptedBackupEntry&) const = default;
};

// The vault file name's stem with every character but ASCII letters, digits, "_" and "-" made a
// hyphen and the hyphens at both ends removed; "vault" when nothing is left, the path has no
// file name or the stem is not UTF-8.
std::string backup_file_stem(std::string_view vault_path);
// Whether the path's file name is exactly "{stem}-{YYYYMMDD-HHMMSS.mmm}-{uuid v4}.enc".
bool is_vault_backup_file(std::string_view path, std::string_view stem);
// The trimmed backup_dir, or "vault-backups" beside the vault file when that is empty.
std::string backup_folder(std::string_view vault_path, std::string_view backup_dir);
// The temporary files of this vault's backups that a stopped write left, in the default backup
// folder and in `backup_dir` when it names another; best effort, nothing else touched.
void remove_interrupted_backups(const std::string& vault_path, const std::string& backup_dir,
                                platform::FileOps& files);

// What the listings learnt of each backup file, kept while the file stays the same (device, inode,
// size, modification and change times): the refresh after a save reads only the new backup.
class BackupEntryCache {
 public:
  struct Stamp {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t modified_ns = 0;
    std::int64_t changed_ns = 0;
    bool operator==(const Stamp&) const = default;
  };
  struct Known {
    Stamp stamp;
    bool envelope_valid = false;
    bool second_generation = false;
    std::string vault_id;
    EncryptedBackupEntry entry;
  };

  std::optional<Known> find(const std::string& folder, const std::string& name, const Stamp& stamp) const;
  void store(const std::string& folder, const std::string& name, Known known);
  // Forgets the folder's files that are not in `names` (deleted or renamed since).
  void keep_only(const std::string& folder, const std::vector<std::string>& names);

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::map<std::string, Known>> folders_;
};

// The entry of a file: read whole ("无法读取加密保险库文件"), hashed, its modification time.
Result<EncryptedBackupEntry> read_backup_entry(const std::string& path, const vault::VaultEnv& env);

// A verified atomic copy of one vault file to another path: the source read whole, written to
// ".{name}.txn-{uuid}.tmp" beside the target, read back and its envelope checked, then moved in
// place, an existing target kept as "{name}.previous". Answers the target's entry.
Result<EncryptedBackupEntry> write_backup_copy(const std::string& source, const std::string& target,
                                               const vault::VaultEnv& env);

// This vault's backups in the folder, newest first. `vault_id` is the vault's own: a
// second-generation envelope of another vault is not one of its backups. A missing folder lists
// nothing. `cache` may be null.
Result<std::vector<EncryptedBackupEntry>> list_encrypted_backups_core(const std::string& vault_path,
                                                                      const std::string& backup_dir,
                                                                      std::string_view vault_id,
                                                                      const vault::VaultEnv& env,
                                                                      BackupEntryCache* cache = nullptr);

// A new backup of the vault file (installed only where no file of its name exists), then the
// oldest of this vault's backups in the folder deleted beyond max(keep_latest, 1); the new one
// always counts among those kept.
Result<EncryptedBackupEntry> create_versioned_backup_core(const std::string& vault_path, const std::string& backup_dir,
                                                          std::uint64_t keep_latest, const vault::VaultEnv& env,
                                                          BackupEntryCache* cache = nullptr);

// ---- the command bodies, each under the session lock ----

Result<EncryptedBackupEntry> create_versioned_backup(vault::VaultState& state, const std::string& backup_dir,
                                                     const vault::StoreContext& ctx, BackupEntryCache* cache);
Result<std::vector<EncryptedBackupEntry>> list_encrypted_backups(vault::VaultState& state,
                                                                 const std::string& backup_dir,
                                                                 const vault::StoreContext& ctx,
                                                                 BackupEntryCache* cache);
Result<EncryptedBackupEntry> export_encrypted_backup(vault::VaultState& state, const std::string& backup_path,
                                                     const vault::StoreContext& ctx);
// Commits the document of a backup of the same vault that opens with the session's key as the
// vault's next generation (the replaced file kept as "{name}.previous"), then locks the vault.
// `vault_path` must name the session's vault file. A refused backup leaves the vault file, its
// rollback anchor and the session as they were.
Result<EncryptedBackupEntry> restore_encrypted_backup(vault::VaultState& state, const std::string& backup_path,
                                                      const std::string& vault_path, const vault::StoreContext& ctx);
// Stores both targets (normalised, the stored last_backup_at kept) and commits; answers them.
Result<vault::BackupAutomationSettings> save_backup_settings(vault::VaultState& state,
                                                             vault::BackupAutomationSettings settings,
                                                             const vault::StoreContext& ctx);

}  // namespace tessaryn::import_export
