#pragma once
// Rollback anchors: per device and user, which version of a wrapped-key vault file this device
// wrote last (vault id, generation, SHA-256 of the file). An older file, or another file of the
// same generation, put back in place is refused at unlock instead of being taken for the
// current vault. The anchor is stored protected for the current user, in ".tessaryn-security"
// beside the vault file. First-generation files are never anchored.
#include <cstdint>
#include <string>
#include <string_view>

#include "json/schema.hpp"
#include "vault/store/container.hpp"

namespace tessaryn::vault {

struct RollbackAnchor {
  std::string vault_id;
  std::uint64_t generation = 0;
  std::string file_hash;
  bool operator==(const RollbackAnchor&) const = default;
};

// {folder of the vault file or "."}/.tessaryn-security/{sanitised vault id}.anchor; every
// character other than an ASCII letter, digit or "-" becomes one "_".
std::string rollback_anchor_path(const std::string& vault_path, std::string_view vault_id);

// SHA-256 of the file's bytes as hex (Io; files above the vault size limit are refused).
VaultResult<std::string> file_sha256_hex(const std::string& path, const VaultEnv& env = system_vault_env());
VaultResult<RollbackAnchor> read_rollback_anchor(std::string_view text);
// DecryptionFailed when the blob does not open for this user.
VaultResult<SecretBytes> dpapi_unprotect_anchor(std::span<const std::uint8_t> blob,
                                                const VaultEnv& env = system_vault_env());

// Right after the vault file was replaced; nothing for a version-1 envelope or a missing file.
VaultStatus write_rollback_anchor(const std::string& vault_path, const VaultFile& file,
                                  const VaultEnv& env = system_vault_env());
// Right after the envelope was loaded and checked, before any password or key is used.
VaultStatus verify_rollback_anchor(const std::string& vault_path, const VaultFile& file,
                                   const VaultEnv& env = system_vault_env());
// The same two with the file's SHA-256 (hex) already known from the bytes just written or read,
// so the file is not read again.
VaultStatus write_rollback_anchor(const std::string& vault_path, const VaultFile& file, std::string file_hash,
                                  const VaultEnv& env);
VaultStatus verify_rollback_anchor(const std::string& vault_path, const VaultFile& file,
                                   std::string_view file_hash, const VaultEnv& env);

}  // namespace tessaryn::vault

namespace tessaryn::json {

template <>
struct Schema<vault::RollbackAnchor> {
  using T = vault::RollbackAnchor;
  static constexpr std::string_view name = "RollbackAnchor";
  static constexpr auto fields = std::make_tuple(required("vault_id", &T::vault_id),
                                                 required("generation", &T::generation),
                                                 required("file_hash", &T::file_hash));
  static T make_default() { return T{}; }
};

}  // namespace tessaryn::json
