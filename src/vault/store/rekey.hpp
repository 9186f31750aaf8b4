#pragma once
// Changing the key material of a vault file without changing its document: re-wrapping the
// vault key for a new master password, converting a local envelope to remote-assisted, and
// upgrading first-generation files to the wrapped-key format (with a verified copy of the old
// file kept beside it). Also the identifiers of re-key operations for sync.
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "vault/model/sync_types.hpp"
#include "vault/store/container.hpp"

namespace tessaryn::vault {

// Same vault key, generation and document ciphertext; new salt, wrapping and updated_at.
VaultResult<NewEnvelope> rewrap_for_new_password(const VaultFile& file, std::span<const std::uint8_t> current_password,
                                                 std::span<const std::uint8_t> new_password,
                                                 const VaultEnv& env = system_vault_env());
VaultResult<NewEnvelope> rewrap_remote_for_new_password(const VaultFile& file,
                                                        std::span<const std::uint8_t> current_password,
                                                        std::span<const std::uint8_t> new_password,
                                                        std::span<const std::uint8_t> server_share,
                                                        const VaultEnv& env = system_vault_env());
// A new vault key; key mode, share version, salt, wrapping, generation + 1 and the document
// ciphertext change (vault id and costs stay).
VaultResult<NewEnvelope> convert_to_remote_assisted(const VaultFile& file, std::span<const std::uint8_t> password,
                                                    std::span<const std::uint8_t> server_share,
                                                    std::uint32_t server_share_version, std::string_view document,
                                                    const VaultEnv& env = system_vault_env());

// "rekey-" + the first 48 hex digits of SHA-256("rekey:{account}:{vault}:{max(epoch,1)}:{replica}").
std::string rekey_operation_id(std::string_view account_id, std::string_view vault_id, std::uint64_t security_epoch,
                               std::string_view replica_id);

// This device's sync replica id for a vault id (owned by sync; passed in so the store does not
// depend on it).
using ReplicaIdLoader = std::function<Result<std::string>(std::string_view vault_id)>;
// A re-key upload carries rekey_operation_id; any other a fresh UUID v4.
Result<std::string> sync_upload_operation_id(const ServerSyncSettings& settings, std::uint64_t security_epoch,
                                             bool rekey, const ReplicaIdLoader& load_replica_id,
                                             RandomSource& random = system_random());

// The pre-upgrade copy "{file name}.v1-backup-{%Y%m%dT%H%M%S%.3fZ}-{uuid}" beside the file,
// created new, flushed and verified; never deleted by the program. Error texts
// "v1_migration_backup_*_failed".
Result<std::string> backup_v1_vault(const std::string& vault_path, const VaultEnv& env = system_vault_env());

// Upgrades an opened first-generation file in place: pre-upgrade copy, new local envelope,
// install with a verifying open. Error texts "v1_migration_*".
Result<NewEnvelope> migrate_v1_vault(const std::string& vault_path, const VaultFile& v1_file,
                                     std::string_view document, std::span<const std::uint8_t> password,
                                     const VaultEnv& env = system_vault_env());
Result<NewEnvelope> migrate_v1_remote_assisted_vault(const std::string& vault_path, const VaultFile& v1_file,
                                                     std::string_view document,
                                                     std::span<const std::uint8_t> password,
                                                     std::span<const std::uint8_t> server_share,
                                                     std::string_view vault_id, std::uint32_t server_share_version,
                                                     const VaultEnv& env = system_vault_env());

}  // namespace tessaryn::vault
