/*
 * Changes how a vault key is protected and moves version 1 files to the wrapped-key format. The
 * re-wraps and the conversion work in memory: they open the given envelope with the current
 * password, derive a new key-encryption key from a fresh salt, and return a NewEnvelope that the
 * caller has to store. The migrations work on disk: they check the source, copy the old file,
 * build a new envelope and install it through a check that reopens the written text. The operation
 * ids at the centre name sync uploads, repeatable for re-keys and random otherwise.
 */
#include "vault/store/rekey.hpp"

#include <algorithm>
#include <chrono>
#include <limits>

#include <fmt/format.h>

#include "common/encoding.hpp"
#include "common/utf8.hpp"
#include "common/uuid.hpp"
#include "json/parse_tree.hpp"
#include "vault/codec/readers.hpp"
#include "vault/store/vault_file_io.hpp"

namespace tessaryn::vault {
namespace {

using K = VaultFileErrorKind;

// Draws kSaltBytes from the environment's random source, so tests can make it predictable. A
// failing source becomes an Io error, and callers stop before deriving any key.
VaultResult<std::vector<std::uint8_t>> new_salt(const VaultEnv& env) {
  std::vector<std::uint8_t> salt(kSaltBytes);
  if (auto st = env.random->fill(salt); !st) return vault_error(K::Io, "random source: " + st.error());
  return salt;
}

// The cost of a re-wrapped or converted envelope: the file's, raised to the default of new
// envelopes wherever the file's is lower, so an old or hostile file never keeps a cheap wrap.
// Each value stays within the format's limits and the lanes within the memory, as both inputs are.
KdfParams raised_kdf_params(const KdfParams& file, const VaultEnv& env) {
  // The three costs are compared separately, so the result may match neither input. With a file at
  // 64 KiB and time cost 5, and defaults of 128 KiB and 3, the outcome is 128 KiB and 5.
  const KdfParams& floor = env.new_kdf_params;
  return KdfParams{std::max(file.memory_cost_kib, floor.memory_cost_kib), std::max(file.time_cost, floor.time_cost),
                   std::max(file.parallelism, floor.parallelism)};
}

// The part shared by both re-wraps, after the current password opened the envelope.
VaultResult<NewEnvelope> rewrap_with(const VaultFile& file, SecretBytes vault_key, std::span<const std::uint8_t> salt,
                                     const KdfParams& params, std::span<const std::uint8_t> kek,
                                     const VaultEnv& env) {
  // Working on a clone leaves the caller's envelope untouched and carries over vault id,
  // generation, key mode, share version and the sealed document. Because the vault key stays the
  // same, that ciphertext still opens.
  VaultFile next = clone_vault_file(file);
  // Costs and salt must be the very ones `kek` was derived from. A later unlock reads them from
  // the envelope, and with other values it would derive a different key and fail.
  next.kdf_params = params;
  next.salt = base64_encode(salt);
  next.updated_at = envelope_now(env);
  // Wraps only after salt, costs and time are set, so the call sees the envelope's final metadata.
  // The key is lent as a span here and moved into the result afterwards.
  if (auto st = wrap_vault_key(next, kek, vault_key.span(), env); !st) return tl::unexpected(st.error());
  return NewEnvelope{std::move(next), std::move(vault_key)};
}

}  // namespace

VaultResult<NewEnvelope> rewrap_for_new_password(const VaultFile& file, std::span<const std::uint8_t> current_password,
                                                 std::span<const std::uint8_t> new_password, const VaultEnv& env) {
  // Opening with the current password both proves it and yields the vault key. A wrong password
  // ends here with the opener's error, before any randomness is drawn.
  auto opened = unwrap_with_password(file, current_password);
  if (!opened) return tl::unexpected(opened.error());
  // A re-wrap needs just the key, so the decrypted document is cleared before the costly
  // derivation rather than held until return.
  opened->document.clear();
  auto salt = new_salt(env);
  if (!salt) return tl::unexpected(salt.error());
  const KdfParams params = raised_kdf_params(file.kdf_params, env);
  auto kek = derive_argon2_key(new_password, *salt, params);
  if (!kek) return tl::unexpected(kek.error());
  return rewrap_with(file, std::move(opened->key), *salt, params, kek->span(), env);
}

// Same course as the local re-wrap, except that the server share takes part both in opening and in
// deriving the new key. Key mode and share version come unchanged from the clone, so the share
// passed in has to be the one the file already uses.
VaultResult<NewEnvelope> rewrap_remote_for_new_password(const VaultFile& file,
                                                        std::span<const std::uint8_t> current_password,
                                                        std::span<const std::uint8_t> new_password,
                                                        std::span<const std::uint8_t> server_share,
                                                        const VaultEnv& env) {
  auto opened = open_remote_assisted_vault(file, current_password, server_share);
  if (!opened) return tl::unexpected(opened.error());
  opened->document.clear();
  auto salt = new_salt(env);
  if (!salt) return tl::unexpected(salt.error());
  const KdfParams params = raised_kdf_params(file.kdf_params, env);
  // The derivation also takes the vault id. The clone in rewrap_with keeps that id, so the stored
  // envelope and the derived key agree.
  auto kek = derive_remote_kek(new_password, *salt, params, server_share, file.vault_id);
  if (!kek) return tl::unexpected(kek.error());
  return rewrap_with(file, std::move(opened->key), *salt, params, kek->span(), env);
}

// Moves a local envelope to one that needs password and server share together. The password stays
// the same, while `document` is what gets sealed; the content opened from `file` is discarded.
// Nothing is written to disk, and `file` itself stays as it was.
VaultResult<NewEnvelope> convert_to_remote_assisted(const VaultFile& file, std::span<const std::uint8_t> password,
                                                    std::span<const std::uint8_t> server_share,
                                                    std::uint32_t server_share_version, std::string_view document,
                                                    const VaultEnv& env) {
  // Doubles as the mode check: an envelope that is already remote-assisted does not open from the
  // password alone, so it is turned away here.
  auto opened = unwrap_with_password(file, password);
  if (!opened) return tl::unexpected(opened.error());
  opened->document.clear();
  auto salt = new_salt(env);
  if (!salt) return tl::unexpected(salt.error());
  const KdfParams params = raised_kdf_params(file.kdf_params, env);
  // The salt is new even though the password is not, and the share enters the derivation, so this
  // key differs from the one that protected the local envelope.
  auto kek = derive_remote_kek(password, *salt, params, server_share, file.vault_id);
  if (!kek) return tl::unexpected(kek.error());
  VaultFile next = clone_vault_file(file);
  next.kdf_params = params;
  next.key_mode = KeyMode::remote_assisted;
  next.server_share_version = server_share_version;
  next.salt = base64_encode(*salt);
  // The counter is unsigned, so adding one at the maximum would wrap to 0 and make the newest
  // envelope look like the oldest. The conversion is refused instead; an ordinary file goes from,
  // say, 1 to 2.
  if (next.generation == std::numeric_limits<std::uint64_t>::max())
    return vault_error(K::InvalidFormat, "generation at its maximum");
  next.generation += 1;
  next.updated_at = envelope_now(env);
  // A fresh vault key: the old one still unwraps from the password alone in ".previous" and in
  // older backups, and must not open anything sealed from now on.
  opened->key.clear();
  SecretBytes vault_key(kVaultKeyBytes);
  if (auto st = env.random->fill(vault_key.span()); !st) return vault_error(K::Io, "random source: " + st.error());
  // Wrapping and sealing must use the same fresh key: the first stores it under `kek`, the second
  // encrypts the document with it. Both run once mode, share version, salt, generation and time
  // have their final values.
  if (auto st = wrap_vault_key(next, kek->span(), vault_key.span(), env); !st) return tl::unexpected(st.error());
  if (auto st = encrypt_vault_data(next, vault_key.span(), document, env); !st) return tl::unexpected(st.error());
  // Checks the finished envelope before handing it out, so a caller gets an error rather than
  // something that breaks the format's rules, for instance through the share version it passed in.
  if (auto st = check_vault_envelope(next); !st) return tl::unexpected(st.error());
  return NewEnvelope{std::move(next), std::move(vault_key)};
}

// Depends on nothing but its arguments, so repeating the same re-key from the same replica gives
// the same id. Another epoch or replica gives a different one.
std::string rekey_operation_id(std::string_view account_id, std::string_view vault_id, std::uint64_t security_epoch,
                               std::string_view replica_id) {
  // Epoch 0 is raised to 1, so both give the same id; 2 gives another. The text layout is part of
  // the id, and changing it would change the id of a re-key being retried.
  const std::string material =
      fmt::format("rekey:{}:{}:{}:{}", account_id, vault_id, std::max<std::uint64_t>(security_epoch, 1), replica_id);
  // Six characters of prefix and 48 hex digits make 54 characters, whatever the length of the
  // inputs.
  return "rekey-" + hex_digest32(text_bytes(material)).substr(0, 48);
}

Result<std::string> sync_upload_operation_id(const ServerSyncSettings& settings, std::uint64_t security_epoch,
                                             bool rekey, const ReplicaIdLoader& load_replica_id,
                                             RandomSource& random) {
  // An ordinary upload returns before the settings are read or the replica loader is called, so it
  // works even when no replica id can be had.
  if (!rekey) return new_uuid_v4(random);
  // Trimmed once and used for both the loader and the id, so stray white space in the settings
  // neither looks up another replica nor alters the id. The view points into `settings`, which
  // outlives this call.
  const std::string_view vault_id = trim_white_space(settings.vault_id);
  auto replica = load_replica_id(vault_id);
  if (!replica) return fail(replica.error());
  return rekey_operation_id(trim_white_space(settings.account_id), vault_id, security_epoch, *replica);
}

namespace {

// 20250101T093000.250Z
std::string backup_time_text(const Clock& clock) {
  using namespace std::chrono;
  // Cut to milliseconds first, so that the subseconds below count milliseconds and fit the three
  // digits of the format.
  const auto now = time_point_cast<milliseconds>(clock.now());
  // Splits the time at UTC midnight: the whole days give the calendar date, and the remainder
  // gives hours, minutes, seconds and milliseconds.
  const auto day = floor<days>(now);
  const year_month_day ymd(day);
  const hh_mm_ss time(now - day);
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}.{:03}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), time.hours().count(),
                     time.minutes().count(), time.seconds().count(), time.subseconds().count());
}

}  // namespace

// Copies the raw bytes from disk instead of writing out a parsed envelope, so the copy matches the
// old file byte for byte. Returns the path of the copy.
Result<std::string> backup_v1_vault(const std::string& vault_path, const VaultEnv& env) {
  auto bytes = env.files->read_file(vault_path, kMaxVaultFileBytes);
  if (!bytes) return fail("v1_migration_backup_read_failed");
  // Adds a separator only when the folder is neither empty nor already ended by one. An empty
  // folder leaves a bare relative name instead of turning it into a path at the root.
  std::string folder = platform::parent_folder(vault_path);
  if (!folder.empty() && folder.back() != '/') folder.push_back('/');
  // The UUID keeps two copies made within the same millisecond apart. It is drawn from the
  // environment's random source, after any vault id that migrate_v1_vault had to draw.
  const std::string copy = folder + platform::file_name_or(vault_path, "vault.enc") + ".v1-backup-" +
                           backup_time_text(*env.clock) + "-" + new_uuid_v4(*env.random);
  // The file has to be new: when the name is taken the create step fails and the existing file
  // keeps its content. The failed step picks the error text, so callers can tell a taken name from
  // a bad write or a failed verification.
  auto written = platform::write_new_file_verified(copy, *bytes, *env.files);
  if (!written) {
    switch (written.error().step) {
      case platform::ExclusiveWriteStep::create: return fail("v1_migration_backup_create_failed");
      case platform::ExclusiveWriteStep::write: return fail("v1_migration_backup_write_failed");
      case platform::ExclusiveWriteStep::verify: return fail("v1_migration_backup_verify_failed");
    }
  }
  return copy;
}

namespace {

// Version alone is not enough; format name, key derivation and cipher must match as well. Both
// migrations ask this before touching the disk.
bool is_v1_source(const VaultFile& f) {
  return f.format == kVaultFormatName && f.version == 1 && f.kdf == kKdfArgon2id && f.cipher == kCipherXChaCha;
}

using Opener = std::function<VaultResult<OpenedVault>(const VaultFile&)>;

// Steps shared by both upgrades once the vault id is known: copy, build, install with a
// verifying open whose document must equal the old one as JSON.
Result<NewEnvelope> upgrade(const std::string& vault_path, const nlohmann::json& old_document,
                            const std::function<VaultResult<NewEnvelope>()>& build, const Opener& open,
                            const VaultEnv& env) {
  // The copy comes before anything else, so every later failure leaves it beside the vault file.
  // If it cannot be made, the upgrade stops with the vault file unchanged.
  if (auto copy = backup_v1_vault(vault_path, env); !copy) return fail(copy.error());
  auto built = build();
  if (!built) return fail("v1_migration_encrypt_failed");
  const std::string text = write_vault_file_json(built->envelope);
  // Takes the text handed back by the installer through the full path of an unlock: parse, open
  // with the user's secrets, parse the document. A result that could not be unlocked again thus
  // counts as a failed install.
  auto check = [&](std::string_view back) -> VaultStatus {
    auto file = read_vault_file(back);
    if (!file) return vault_error(K::Json, file.error());
    auto opened = open(*file);
    if (!opened) return tl::unexpected(opened.error());
    auto tree = json::parse_json_tree(opened->document.view());
    // Compares parsed trees, so white space and the order of object keys do not matter. A document
    // that does not parse counts as different.
    if (!tree || *tree != old_document) return vault_error(K::DecryptionFailed, "document differs");
    return {};
  };
  if (auto st = install_file_checked(vault_path, text_bytes(text), check, env); !st)
    return fail("v1_migration_install_failed");
  return std::move(*built);
}

}  // namespace

// `v1_file` serves just to confirm the source format; the content comes from `document`, which the
// caller has already decrypted, and the backup from the file at `vault_path`.
Result<NewEnvelope> migrate_v1_vault(const std::string& vault_path, const VaultFile& v1_file,
                                     std::string_view document, std::span<const std::uint8_t> password,
                                     const VaultEnv& env) {
  if (!is_v1_source(v1_file)) return fail("v1_migration_invalid_source");
  // Parsed before any file is touched, so invalid JSON leaves no copy behind. The tree is used
  // twice: for the vault id here and for the comparison after installation.
  auto tree = json::parse_json_tree(document);
  if (!tree) return fail("v1_migration_invalid_data");
  std::string vault_id;
  if (tree->is_object()) {
    const auto it = tree->find("vault_id");
    // Trimming merely decides whether the id is blank. A usable one is kept exactly as written, so
    // " spaced id " keeps its spaces, while a blank, missing or non-string id leads to a fresh
    // UUID.
    if (it != tree->end() && it->is_string() && !trim_white_space(it->get_ref<const std::string&>()).empty())
      vault_id = it->get<std::string>();
  }
  if (vault_id.empty()) vault_id = new_uuid_v4(*env.random);
  // The two lambdas are what differs between the upgrades: how to build the new envelope and how
  // to open it again. They capture by reference, which holds because upgrade runs them before it
  // returns.
  return upgrade(
      vault_path, *tree, [&] { return create_local_envelope(document, password, vault_id, env); },
      [&](const VaultFile& f) { return unwrap_with_password(f, password); }, env);
}

// The vault id comes from the caller here, and an id inside the document is not consulted. The
// same share must serve for building and for the verifying open, or the install check fails.
Result<NewEnvelope> migrate_v1_remote_assisted_vault(const std::string& vault_path, const VaultFile& v1_file,
                                                     std::string_view document,
                                                     std::span<const std::uint8_t> password,
                                                     std::span<const std::uint8_t> server_share,
                                                     std::string_view vault_id, std::uint32_t server_share_version,
                                                     const VaultEnv& env) {
  if (!is_v1_source(v1_file)) return fail("v1_migration_invalid_source");
  auto tree = json::parse_json_tree(document);
  if (!tree) return fail("v1_migration_invalid_data");
  return upgrade(
      vault_path, *tree,
      [&] {
        return create_remote_assisted_envelope(document, password, server_share, vault_id, server_share_version, env);
      },
      [&](const VaultFile& f) { return open_remote_assisted_vault(f, password, server_share); }, env);
}

}  // namespace tessaryn::vault
