#pragma once
// Reading vault files and replacing them atomically. Every write goes to a new temporary file
// beside the target, is read back and checked, and only then replaces the target, the old file
// staying beside it as "{file name}.previous".
#include <cstdint>
#include <functional>
#include <future>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vault/store/container.hpp"

namespace tessaryn::vault {

// No vault file is larger: a bigger file is refused before it is parsed or any key derived.
inline constexpr std::size_t kMaxVaultFileBytes = 512u * 1024 * 1024;

// The whole file (Io, also for a file above the limit).
VaultResult<WipedBytes> read_vault_file_bytes(const std::string& path,
                                                             const VaultEnv& env = system_vault_env());
// Read, parse (read_vault_file; a failure is Json) and check_vault_envelope.
VaultResult<VaultFile> load_vault_envelope(const std::string& path, const VaultEnv& env = system_vault_env());
// The same, also giving the SHA-256 (hex) of the very bytes the envelope was read from.
VaultResult<VaultFile> load_vault_envelope(const std::string& path, const VaultEnv& env, std::string& file_hash);
// The same with the hash not yet worked out (a deferred future: it runs in the thread that first
// waits for it), for a caller that picks when and where: the unlock's key derivation keeps both
// cores busy, so the hash waits for it and then runs beside the document's parse.
VaultResult<VaultFile> load_vault_envelope(const std::string& path, const VaultEnv& env,
                                           std::future<std::string>& file_hash);
// hex_digest32 of the file's bytes, or "无法读取加密保险库文件".
Result<std::string> read_vault_file_with_hash(const std::string& path, const VaultEnv& env = system_vault_env());

// ".{file name}.txn-{uuid}.tmp" / "{file name}.previous" beside the target ("vault.enc" for a
// name that is not UTF-8).
std::string vault_temp_path(const std::string& target, const VaultEnv& env = system_vault_env());
std::string previous_file_path(const std::string& target);

VaultStatus write_vault_file_atomic(const std::string& target, const VaultFile& file,
                                    const VaultEnv& env = system_vault_env());
// The same, also giving the SHA-256 (hex) of the bytes installed (read back identical). The hash
// is worked out on a thread of its own while the file is written and flushed, and `beside`, when
// given, runs there after it.
VaultStatus write_vault_file_atomic(const std::string& target, const VaultFile& file, const VaultEnv& env,
                                    std::string& file_hash, const std::function<void()>& beside = {});
// A new vault file where nothing exists: a file already there (even one created at the same
// moment) is never replaced. Io when the target exists.
VaultStatus install_new_vault_file(const std::string& target, const VaultFile& file,
                                   const VaultEnv& env = system_vault_env());
// The same for a file's exact bytes (one from the sync server, a versioned backup), which must
// read as an envelope.
VaultStatus install_new_vault_file(const std::string& target, std::span<const std::uint8_t> bytes,
                                   const VaultEnv& env = system_vault_env());
// Bytes from the sync engine: must also read back identical and carry the expected identity.
// Without `keep_previous` the replaced file is not kept as ".previous", which stays as it is.
VaultStatus install_synced_vault_file(const std::string& target, std::span<const std::uint8_t> bytes,
                                      std::string_view expected_vault_id, std::uint64_t expected_generation,
                                      const VaultEnv& env = system_vault_env(), bool keep_previous = true);
// A file's exact bytes over whatever is there (a backup copy, an import's rollback), which must read
// back as an envelope.
VaultStatus install_imported_vault_file(const std::string& target, std::span<const std::uint8_t> bytes,
                                        const VaultEnv& env = system_vault_env());

// The shared install: `check` runs on the bytes read back from the temporary file; a failure it
// reports keeps its own kind, a failing file step is Io, a read-back that differs from the bytes
// written is InvalidFormat.
using ReadBackCheck = std::function<VaultStatus(std::string_view read_back)>;
VaultStatus install_file_checked(const std::string& target, std::span<const std::uint8_t> bytes,
                                 const ReadBackCheck& check, const VaultEnv& env, bool keep_previous = true);

}  // namespace tessaryn::vault
