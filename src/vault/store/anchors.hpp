#pragma once
// Rollback anchors: per device and user, which version of a wrapped-key vault file this device
// wrote last (vault id, generation, SHA-256 of the file). An older file, or another file of the
// same generation, put back in place is refused at unlock instead of being taken for the
// current vault. The anchor is stored protected for the current user, in ".tessaryn-security"
// beside the vault file, and again in this device's store (entry "anchor" of the vault id, under
// the user key, readable before an unlock), which whoever can write the vault's folder cannot
// reach: verifying takes the higher of the two, so deleting or replacing the folder's copy
// never makes an older file pass. First-generation files are never anchored.
#include <cstdint>
#include <filesystem>
#include <optional>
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

// The device store's entry of the device's copy (beside the entries of device_store.hpp).
inline constexpr std::string_view kAnchorEntry = "anchor";

// What the unlock tells the user when it refuses a file: what was found, and what to do.
// The folder's anchor is gone and the file is older than the version this device last wrote.
inline constexpr std::string_view kRefusedAnchorRemoved =
    "此保险库在本机的版本记录（保险库文件夹中的 .tessaryn-security）已被删除，而现在的保险库文件比本机上次写入的版本旧，"
    "已拒绝打开。请通过“恢复备份”明确恢复所需版本。";
// An older file, or another file of the version this device last wrote.
inline constexpr std::string_view kRefusedOlderFile =
    "检测到保险库文件被替换为旧版本（不是本机上次写入的版本），已拒绝打开。请通过“恢复备份”明确恢复所需版本。";
// Either copy of the anchor does not open for this user or does not parse.
inline constexpr std::string_view kRefusedAnchorUnreadable =
    "此保险库在本机的版本记录已损坏或无法读取，无法确认保险库文件是否被换成了旧版本，已拒绝打开。"
    "请通过“恢复备份”明确恢复所需版本。";
// The file does not open while the file beside it (".previous") does, and that one is not a file
// this device may put back.
inline constexpr std::string_view kRefusedDamagedFile =
    "保险库文件已损坏，无法打开；旁边的上一版本文件（.previous）不是本机可以确认的版本，因此没有替换任何文件，"
    "已拒绝打开。请通过“恢复备份”恢复所需版本。";
// A first-generation file where this device has written the vault in the current format.
inline constexpr std::string_view kRefusedFirstGenerationFile =
    "检测到保险库文件被替换为第一代格式的旧文件（本机已用新格式写入过此保险库），已拒绝打开。"
    "请通过“恢复备份”明确恢复所需版本。";
// Whether a failure text is one of the five above, which the unlock answers as they stand.
bool is_vault_file_refusal(std::string_view text);
// The text of a refusal of verify_rollback_anchor.
std::string_view rollback_refusal_text(const VaultFileError& refusal);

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
// Right after the envelope was loaded and checked, before any password or key is used. Judged
// against the higher of the folder's anchor and the device's copy (the device's copy at the same
// generation); neither: a vault this device never wrote, which passes. A refusal is
// RollbackDetected (detail kAnchorRemovedDetail when the folder's anchor is missing), an anchor
// that cannot be read its own kind.
inline constexpr std::string_view kAnchorRemovedDetail = "anchor_removed";
VaultStatus verify_rollback_anchor(const std::string& vault_path, const VaultFile& file,
                                   const VaultEnv& env = system_vault_env());
// The same two with the file's SHA-256 (hex) already known from the bytes just written or read,
// so the file is not read again.
VaultStatus write_rollback_anchor(const std::string& vault_path, const VaultFile& file, std::string file_hash,
                                  const VaultEnv& env);
VaultStatus verify_rollback_anchor(const std::string& vault_path, const VaultFile& file,
                                   std::string_view file_hash, const VaultEnv& env);

// Whether this device has written, in the current format, a vault file at `vault_path`
// (absolute or not; by the device's copies of the anchors, each naming its file), or the vault
// of `vault_id` beside `vault_path` (either copy of its anchor): a first-generation file found
// there is then a copy put back. An anchor of the vault id that cannot be read counts as one;
// another vault's device copy that cannot be read names no path.
bool vault_path_anchored(const std::string& vault_path, const VaultEnv& env);
bool vault_id_anchored(const std::string& vault_path, std::string_view vault_id, const VaultEnv& env);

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
