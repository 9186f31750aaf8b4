/*
 * Guards wrapped-key vaults against an older file being put back. For each vault id it keeps the
 * generation and file hash in two protected copies, one in a folder beside the vault and one in
 * the device's store. Both are written after the vault file is in place, the device's first, and
 * verifying compares an opened file with the copy that counts. Files of other versions pass
 * through writing and verifying untouched; a lookup by path tells whether this device has anchored
 * a vault at that place.
 */
#include "vault/store/anchors.hpp"

#include <array>

#include "common/encoding.hpp"
#include "common/utf8.hpp"
#include "json/read.hpp"
#include "vault/store/device_store.hpp"
#include "vault/store/paths.hpp"
#include "vault/store/vault_file_io.hpp"

namespace tessaryn::vault {
namespace {

// The device's copy of an anchor: the folder's three members, and the vault file it was written
// for (absolute, lexically normal), so that a first-generation file put back at that path is
// known before it is decrypted.
struct DeviceAnchor {
  std::string vault_id;
  std::uint64_t generation = 0;
  std::string file_hash;
  std::string vault_path;
};

}  // namespace
}  // namespace tessaryn::vault

namespace tessaryn::json {

template <>
struct Schema<vault::DeviceAnchor> {
  using T = vault::DeviceAnchor;
  static constexpr std::string_view name = "DeviceAnchor";
  // vault_path alone is not required: an entry without it still reads and still answers for its
  // vault id, but the search by path cannot find it.
  static constexpr auto fields =
      std::make_tuple(required("vault_id", &T::vault_id), required("generation", &T::generation),
                      required("file_hash", &T::file_hash), field("vault_path", &T::vault_path));
  static T make_default() { return T{}; }
};

}  // namespace tessaryn::json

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
    // For example, "a/é b" gives "a___b": the two-byte letter becomes one underscore, like the
    // slash and the space.
    const std::size_t length = decode_utf8(id, i).length;
    const char c = id[i];
    const bool keep =
        length == 1 && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-');
    out.push_back(keep ? c : '_');
    // A length of 0 still moves on by one byte; otherwise the loop would never end on malformed
    // text.
    i += length == 0 ? 1 : length;
  }
  return out;
}

std::string anchor_json(const RollbackAnchor& anchor) {
  json::JsonOut out;
  json::write_value(out, anchor);
  return out.str();
}

// Must choose between the environment's keys and the platform's in the same way as
// dpapi_unprotect_anchor, since what one protects the other need not be able to open.
Result<std::vector<std::uint8_t>> protect(std::span<const std::uint8_t> plain, const VaultEnv& env) {
  return env.user_keys ? env.user_keys->protect(plain) : platform::protect_for_user(plain);
}

std::string_view plain_text(const SecretBytes& plain) {
  return {reinterpret_cast<const char*>(plain.data()), plain.size()};
}

DeviceStore device_store_of(const VaultEnv& env) {
  std::optional<platform::UserKeyStore> keys;
  if (env.user_keys) keys.emplace(*env.user_keys);
  // A data folder given in the environment wins over the platform's own, and every device read and
  // write here goes through this choice, so they all meet in one place.
  return DeviceStore(env.device_data_dir.empty() ? data_locations().data_dir : env.device_data_dir, std::move(keys));
}

// Purely textual apart from the current folder: from /home/u, "a/../v.json" becomes
// "/home/u/v.json", and links are not followed. Writing and searching both use it, so the same
// path gives the same text.
std::string normal_vault_path(const std::string& vault_path) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(vault_path, ec);
  // When no absolute path can be formed, the path is used as given, so the function has no failure
  // of its own to report.
  if (ec) absolute = vault_path;
  return absolute.lexically_normal().string();
}

// Keeps three outcomes apart: an error when the entry cannot be unprotected or parsed, an empty
// optional when there is no entry, and the anchor itself. Callers must not treat the first two
// alike.
VaultResult<std::optional<DeviceAnchor>> read_device_anchor_at(const DeviceStore& store,
                                                               const std::filesystem::path& path) {
  auto plain = store.read_device_secure_blob(path);
  if (!plain) return vault_error(K::DecryptionFailed, plain.error());
  if (!*plain) return std::optional<DeviceAnchor>();
  auto anchor = json::read_json_text<DeviceAnchor>(plain_text(**plain), /*bytes=*/true);
  if (!anchor) return vault_error(K::Json, anchor.error());
  return std::optional<DeviceAnchor>(std::move(*anchor));
}

// The device's copy of the vault id's anchor; none when this device never wrote one.
VaultResult<std::optional<DeviceAnchor>> read_device_anchor(std::string_view vault_id, const VaultEnv& env) {
  const DeviceStore store = device_store_of(env);
  auto path = store.device_secure_store_path(kAnchorEntry, vault_id);
  if (!path) return vault_error(K::Io, path.error());
  auto anchor = read_device_anchor_at(store, *path);
  // The entry is found by a path made from the id, so the id stored inside is compared as well
  // before the anchor is believed.
  if (anchor && *anchor && (*anchor)->vault_id != vault_id) return vault_error(K::InvalidFormat, "device anchor");
  return anchor;
}

VaultStatus write_device_anchor(const std::string& vault_path, const RollbackAnchor& anchor, const VaultEnv& env) {
  const DeviceStore store = device_store_of(env);
  auto path = store.device_secure_store_path(kAnchorEntry, anchor.vault_id);
  if (!path) return vault_error(K::Io, path.error());
  json::JsonOut out;
  // The path is stored in its normal form because vault_path_anchored compares it as plain text.
  json::write_value(out, DeviceAnchor{anchor.vault_id, anchor.generation, anchor.file_hash, normal_vault_path(vault_path)});
  if (auto st = store.write_device_secure_blob(*path, text_bytes(out.str())); !st) return vault_error(K::Io, st.error());
  return {};
}

// The folder's anchor of the vault id; none when no regular file is there.
VaultResult<std::optional<RollbackAnchor>> read_folder_anchor(const std::string& vault_path, std::string_view vault_id,
                                                              const VaultEnv& env) {
  const std::string path = rollback_anchor_path(vault_path, vault_id);
  if (!platform::is_regular_file(path)) return std::optional<RollbackAnchor>();
  auto blob = env.files->read_file(path, kMaxAnchorFileBytes);
  if (!blob) return vault_error(K::Io, blob.error());
  auto plain = dpapi_unprotect_anchor(*blob, env);
  if (!plain) return tl::unexpected(plain.error());
  auto anchor = read_rollback_anchor(plain_text(*plain));
  if (!anchor) return tl::unexpected(anchor.error());
  return std::optional<RollbackAnchor>(std::move(*anchor));
}

}  // namespace

bool is_vault_file_refusal(std::string_view text) {
  // Only a whole, exact match counts, so a new refusal text must be added to this list to be
  // recognised.
  static constexpr std::array<std::string_view, 5> kTexts = {kRefusedAnchorRemoved, kRefusedOlderFile,
                                                             kRefusedAnchorUnreadable, kRefusedDamagedFile,
                                                             kRefusedFirstGenerationFile};
  for (const std::string_view known : kTexts)
    if (text == known) return true;
  return false;
}

std::string_view rollback_refusal_text(const VaultFileError& refusal) {
  // Any other kind means that the check could not be carried out, for instance because an anchor
  // failed to open, and gets the text for an unreadable anchor.
  if (refusal.kind != K::RollbackDetected) return kRefusedAnchorUnreadable;
  return refusal.detail == kAnchorRemovedDetail ? kRefusedAnchorRemoved : kRefusedOlderFile;
}

// With the parent folder "/data" and the id "a b" this gives
// "/data/.tessaryn-security/a_b.anchor"; an empty parent becomes "./".
std::string rollback_anchor_path(const std::string& vault_path, std::string_view vault_id) {
  std::string folder = platform::parent_folder(vault_path);
  if (folder.empty()) folder = ".";
  if (folder.back() != '/') folder.push_back('/');
  return folder + std::string(kAnchorFolder) + "/" + sanitise_vault_id(vault_id) + ".anchor";
}

// Hashes the bytes as stored, so the same record laid out with other spacing gives a different
// hash.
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

// Call it once the new vault file is in place, since the hash comes from the file on disk. With no
// regular file there, it succeeds without writing an anchor.
VaultStatus write_rollback_anchor(const std::string& vault_path, const VaultFile& file, const VaultEnv& env) {
  if (file.version != 2) return {};
  if (!platform::is_regular_file(vault_path)) return {};
  auto hash = file_sha256_hex(vault_path, env);
  if (!hash) return tl::unexpected(hash.error());
  return write_rollback_anchor(vault_path, file, std::move(*hash), env);
}

// Takes the caller's hash as it is and does not read the vault again, so it must be the hash of
// the bytes now at vault_path.
VaultStatus write_rollback_anchor(const std::string& vault_path, const VaultFile& file, std::string file_hash,
                                  const VaultEnv& env) {
  if (file.version != 2) return {};
  if (!platform::is_regular_file(vault_path)) return {};
  const RollbackAnchor anchor{file.vault_id, file.generation, std::move(file_hash)};
  // The device's copy first: at the same generation it is the one that decides, so a stop
  // between the two writes never leaves the folder's copy naming a file the device's does not.
  if (auto st = write_device_anchor(vault_path, anchor, env); !st) return st;
  auto blob = protect(text_bytes(anchor_json(anchor)), env);
  if (!blob) return vault_error(K::DecryptionFailed, blob.error());
  const std::string path = rollback_anchor_path(vault_path, file.vault_id);
  // The anchor folder does not exist before a vault's first anchor, so it is made before the file
  // is installed.
  if (auto st = env.files->make_folders(platform::parent_folder(path)); !st) return vault_error(K::Io, st.error());
  // Opens the bytes read back the way a later verify will, and requires an equal anchor. This
  // shows that the copy can be unprotected and parsed, which comparing protected bytes would not.
  auto check = [&](std::string_view back) -> VaultStatus {
    auto plain = dpapi_unprotect_anchor(text_bytes(back), env);
    if (!plain) return tl::unexpected(plain.error());
    auto stored = read_rollback_anchor(std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
    if (!stored) return tl::unexpected(stored.error());
    if (!(*stored == anchor)) return vault_error(K::InvalidFormat, "anchor read back differs");
    return {};
  };
  // If this fails, the device may hold generation 5 and the folder still 4; verifying then goes by
  // the device's copy, the higher one.
  return install_file_checked(path, *blob, check, env);
}

VaultStatus verify_rollback_anchor(const std::string& vault_path, const VaultFile& file, const VaultEnv& env) {
  if (file.version != 2) return {};
  auto hash = file_sha256_hex(vault_path, env);
  if (!hash) return tl::unexpected(hash.error());
  return verify_rollback_anchor(vault_path, file, *hash, env);
}

// The hash must belong to the same bytes that file was parsed from, or the comparison says nothing
// about the record being opened.
VaultStatus verify_rollback_anchor(const std::string& vault_path, const VaultFile& file,
                                   std::string_view file_hash, const VaultEnv& env) {
  if (file.version != 2) return {};
  auto folder = read_folder_anchor(vault_path, file.vault_id, env);
  // A copy that exists but cannot be read ends the check with its error, even if the other copy is
  // fine. Only when both are plainly absent does a vault pass as not yet anchored.
  if (!folder) return tl::unexpected(folder.error());
  auto device = read_device_anchor(file.vault_id, env);
  if (!device) return tl::unexpected(device.error());
  if (!*folder && !*device) return {};
  // The higher of the two; the device's copy, out of reach of whoever can write the vault's
  // folder, at the same generation.
  RollbackAnchor held;
  // With the folder at 7 and the device at 6 the folder's copy is held; with both at 6 it is the
  // device's.
  if (*device && (!*folder || (*device)->generation >= (*folder)->generation))
    held = RollbackAnchor{(*device)->vault_id, (*device)->generation, (*device)->file_hash};
  else held = **folder;
  // With 5 held, a file at 6 passes whatever its hash, a file at 5 passes only with the same hash,
  // and a file at 4 fails. The id must match too, because different ids can share one sanitised
  // file name in the folder.
  const bool passes = held.vault_id == file.vault_id &&
                      (file.generation > held.generation ||
                       (file.generation == held.generation && file_hash == held.file_hash));
  if (passes) return {};
  // The detail is set when only the device's copy was there to compare with; rollback_refusal_text
  // turns it into the text about a removed anchor.
  return vault_error(K::RollbackDetected, *folder ? std::string() : std::string(kAnchorRemovedDetail));
}

bool vault_id_anchored(const std::string& vault_path, std::string_view vault_id, const VaultEnv& env) {
  auto folder = read_folder_anchor(vault_path, vault_id, env);
  auto device = read_device_anchor(vault_id, env);
  // A copy that cannot be read counts as an anchor, so the answer is false only when both lookups
  // succeed and find nothing.
  return !folder || *folder || !device || *device;
}

bool vault_path_anchored(const std::string& vault_path, const VaultEnv& env) {
  const DeviceStore store = device_store_of(env);
  // The folder, prefix and ending must agree with the paths device_secure_store_path builds,
  // because write_device_anchor stores its entries there.
  const std::filesystem::path folder = store.data_dir() / "config" / "device-security";
  const std::string path = normal_vault_path(vault_path);
  const std::string prefix = std::string(kAnchorEntry) + "-";
  std::error_code ec;
  // Entries are looked up by vault id, not by path, so each one has to be opened. If the folder
  // does not exist, ec is set, the loop does not run and the answer is false.
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(prefix) || !name.ends_with(".dpapi")) continue;
    auto anchor = read_device_anchor_at(store, it->path());
    // An entry that gives no anchor has no path to compare, so the search goes on to the next.
    if (anchor && *anchor && (*anchor)->vault_path == path) return true;
  }
  return false;
}

}  // namespace tessaryn::vault
