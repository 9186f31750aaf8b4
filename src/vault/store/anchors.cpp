#include "vault/store/anchors.hpp"

#include "common/encoding.hpp"
#include "common/utf8.hpp"
#include "json/read.hpp"
#include "vault/store/vault_file_io.hpp"

namespace tessaryn::vault {
namespace {

using K = VaultFileErrorKind;

constexpr std::string_view kAnchorFolder = ".tessaryn-security";
// An anchor is a short JSON text inside a blob; anything much larger is not one of ours.
constexpr std::size_t kMaxAnchorFileBytes = 64 * 1024;

// One "_" per Unicode scalar value outside [A-Za-z0-9-]; a byte that starts no character counts as one.
std::string sanitise_vault_id(std::string_view id) {
  std::string out;
  for (std::size_t i = 0; i < id.size();) {
    const std::size_t length = decode_utf8(id, i).length;
    const char c = id[i];
    const bool keep =
        length == 1 && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-');
    out.push_back(keep ? c : '_');
    i += length == 0 ? 1 : length;
  }
  return out;
}

std::string anchor_json(const RollbackAnchor& anchor) {
  json::JsonOut out;
  json::write_value(out, anchor);
  return out.str();
}

Result<std::vector<std::uint8_t>> protect(std::span<const std::uint8_t> plain, const VaultEnv& env) {
  return env.user_keys ? env.user_keys->protect(plain) : platform::protect_for_user(plain);
}

}  // namespace

std::string rollback_anchor_path(const std::string& vault_path, std::string_view vault_id) {
  std::string folder = platform::parent_folder(vault_path);
  if (folder.empty()) folder = ".";
  if (folder.back() != '/') folder.push_back('/');
  return folder + std::string(kAnchorFolder) + "/" + sanitise_vault_id(vault_id) + ".anchor";
}

VaultResult<std::string> file_sha256_hex(const std::string& path, const VaultEnv& env) {
  auto bytes = env.files->read_file(path, kMaxVaultFileBytes);
  if (!bytes) return vault_error(K::Io, bytes.error());
  return hex_digest32(*bytes);
}

VaultResult<RollbackAnchor> read_rollback_anchor(std::string_view text) {
  auto anchor = json::read_json_text<RollbackAnchor>(text, /*bytes=*/true);
  if (!anchor) return vault_error(K::Json, anchor.error());
  return std::move(*anchor);
}

VaultResult<SecretBytes> dpapi_unprotect_anchor(std::span<const std::uint8_t> blob, const VaultEnv& env) {
  auto plain = env.user_keys ? env.user_keys->unprotect(blob) : platform::unprotect_for_user(blob);
  if (!plain) return vault_error(K::DecryptionFailed, plain.error());
  return std::move(*plain);
}

VaultStatus write_rollback_anchor(const std::string& vault_path, const VaultFile& file, const VaultEnv& env) {
  if (file.version != 2) return {};
  if (!platform::is_regular_file(vault_path)) return {};
  auto hash = file_sha256_hex(vault_path, env);
  if (!hash) return tl::unexpected(hash.error());
  return write_rollback_anchor(vault_path, file, std::move(*hash), env);
}

VaultStatus write_rollback_anchor(const std::string& vault_path, const VaultFile& file, std::string file_hash,
                                  const VaultEnv& env) {
  if (file.version != 2) return {};
  if (!platform::is_regular_file(vault_path)) return {};
  const RollbackAnchor anchor{file.vault_id, file.generation, std::move(file_hash)};
  auto blob = protect(text_bytes(anchor_json(anchor)), env);
  if (!blob) return vault_error(K::DecryptionFailed, blob.error());
  const std::string path = rollback_anchor_path(vault_path, file.vault_id);
  if (auto st = env.files->make_folders(platform::parent_folder(path)); !st) return vault_error(K::Io, st.error());
  auto check = [&](std::string_view back) -> VaultStatus {
    auto plain = dpapi_unprotect_anchor(text_bytes(back), env);
    if (!plain) return tl::unexpected(plain.error());
    auto stored = read_rollback_anchor(std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
    if (!stored) return tl::unexpected(stored.error());
    if (!(*stored == anchor)) return vault_error(K::InvalidFormat, "anchor read back differs");
    return {};
  };
  return install_file_checked(path, *blob, check, env);
}

VaultStatus verify_rollback_anchor(const std::string& vault_path, const VaultFile& file, const VaultEnv& env) {
  if (file.version != 2) return {};
  if (!platform::is_regular_file(rollback_anchor_path(vault_path, file.vault_id))) return {};
  auto hash = file_sha256_hex(vault_path, env);
  if (!hash) return tl::unexpected(hash.error());
  return verify_rollback_anchor(vault_path, file, *hash, env);
}

VaultStatus verify_rollback_anchor(const std::string& vault_path, const VaultFile& file,
                                   std::string_view file_hash, const VaultEnv& env) {
  if (file.version != 2) return {};
  const std::string path = rollback_anchor_path(vault_path, file.vault_id);
  if (!platform::is_regular_file(path)) return {};
  auto blob = env.files->read_file(path, kMaxAnchorFileBytes);
  if (!blob) return vault_error(K::Io, blob.error());
  auto plain = dpapi_unprotect_anchor(*blob, env);
  if (!plain) return tl::unexpected(plain.error());
  auto anchor = read_rollback_anchor(std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
  if (!anchor) return tl::unexpected(anchor.error());
  const bool passes = anchor->vault_id == file.vault_id &&
                      (file.generation > anchor->generation ||
                       (file.generation == anchor->generation && file_hash == anchor->file_hash));
  if (!passes) return vault_error(K::RollbackDetected);
  return {};
}

}  // namespace tessaryn::vault
