/*
 * Builds, checks, opens and reseals vault envelopes in two formats. In version 2 a random vault
 * key is wrapped under a key made from the password, plus a server share in remote-assisted mode,
 * and the document is encrypted under a data key derived from the vault key. In version 1 the
 * password's Argon2id key encrypts the document directly. Header fields go into each encryption as
 * associated data, so a header must be filled in before it is sealed and must read back the same
 * to open. Header checks and field lengths are settled before a password derivation is paid for.
 */
#include "vault/store/container.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "common/crypto.hpp"
#include "common/encoding.hpp"
#include "common/time.hpp"
#include "common/utf8.hpp"
#include "json/parse_tree.hpp"

namespace tessaryn::vault {
namespace {

using K = VaultFileErrorKind;

// HKDF labels that keep keys made for different purposes apart. They are part of the format: with
// one byte changed the derivation gives another key, and envelopes sealed under the old label no
// longer open.
constexpr std::string_view kRemoteKekLabel = "tessaryn/v2/remote-kek";
constexpr std::string_view kRemoteFinalKeyLabel = "corvelune-vault remote-assisted final-key v1";
constexpr std::string_view kDataKeyLabel = "tessaryn/v2/vault-data-key";
// The Poly1305 tag at the end of every ciphertext. An empty plaintext still encrypts to 16 bytes,
// so anything shorter cannot be whole.
constexpr std::size_t kTagBytes = 16;

bool blank(std::string_view text) { return trim_white_space(text).empty(); }

// For salts and nonces, which the envelope stores in the open. A failing random source ends the
// operation as Io, so no partly filled buffer is ever used.
VaultResult<std::vector<std::uint8_t>> random_bytes(const VaultEnv& env, std::size_t n) {
  std::vector<std::uint8_t> out(n);
  if (auto st = env.random->fill(out); !st) return vault_error(K::Io, "random source: " + st.error());
  return out;
}

// Same as random_bytes, but into a SecretBytes, because the vault key must not be left in an
// ordinary buffer.
VaultResult<SecretBytes> random_key(const VaultEnv& env) {
  SecretBytes key(kVaultKeyBytes);
  if (auto st = env.random->fill(key.span()); !st) return vault_error(K::Io, "random source: " + st.error());
  return key;
}

// Strict Base64 of an exact length (any length when `size` is 0).
VaultResult<std::vector<std::uint8_t>> decode_field(std::string_view text, std::size_t size) {
  auto bytes = base64_decode(text);
  if (!bytes || (size != 0 && bytes->size() != size)) return vault_error(K::InvalidEncoding);
  return std::move(*bytes);
}

// The document decrypted straight into the text that holds it (no copy of megabytes of it) and
// checked to be UTF-8 there; one that is not is wiped with its buffer.
VaultResult<SecretString> decrypt_document(std::span<const std::uint8_t> ciphertext, std::span<const std::uint8_t> key,
                                           std::span<const std::uint8_t> nonce,
                                           std::span<const std::uint8_t> associated_data) {
  if (ciphertext.size() < kTagBytes) return vault_error(K::DecryptionFailed, "ciphertext too short");
  auto plain = xchacha20poly1305_decrypt_text(key, nonce, ciphertext, associated_data);
  // The cipher cannot tell a wrong key from altered ciphertext or an altered header, so the error
  // carries no detail.
  if (!plain) return vault_error(K::DecryptionFailed);
  if (!is_valid_utf8(plain->view())) return vault_error(K::DecryptionFailed, "document is not UTF-8");
  return std::move(*plain);
}

}  // namespace

std::string_view vault_error_kind_name(VaultFileErrorKind kind) {
  switch (kind) {
    case K::InvalidFormat: return "InvalidFormat";
    case K::UnsupportedVersion: return "UnsupportedVersion";
    case K::UnsupportedKdf: return "UnsupportedKdf";
    case K::UnsupportedCipher: return "UnsupportedCipher";
    case K::InvalidEncoding: return "InvalidEncoding";
    case K::DecryptionFailed: return "DecryptionFailed";
    case K::KeyDerivationFailed: return "KeyDerivationFailed";
    case K::RollbackDetected: return "RollbackDetected";
    case K::Io: return "Io";
    case K::Json: return "Json";
  }
  // Reached only by a value outside the named kinds. Without a default case, a compiler that warns
  // about switches can point out a new kind that has no name yet.
  return "Unknown";
}

// Built on first use and shared by all callers for the life of the process; initialization of a
// local static is thread-safe.
const VaultEnv& system_vault_env() {
  static const VaultEnv env;
  return env;
}

std::string envelope_now(const VaultEnv& env) { return now_rfc3339_offset(*env.clock); }

// The numbers may come from a file whose header is not yet authenticated, so the upper limits
// bound the memory and time a derivation can take. Argon2 also needs 8 KiB for each lane: a
// parallelism of 4 requires at least 32 KiB.
bool kdf_params_valid(const KdfParams& p) {
  return p.parallelism >= 1 && p.parallelism <= 0xFFFFFF && p.time_cost >= 1 && p.memory_cost_kib >= 8 &&
         static_cast<std::uint64_t>(p.memory_cost_kib) >= 8ull * p.parallelism &&
         p.memory_cost_kib <= kMaxKdfMemoryKib && p.time_cost <= kMaxKdfTimeCost &&
         p.parallelism <= kMaxKdfParallelism;
}

// Either version field saying 2 sends the file to the stricter check, which wants both. A file
// with version 1 and format_version 2 is therefore refused as InvalidFormat and is not opened as
// version 1. The opening functions repeat the same either-field test when they choose a branch.
VaultStatus check_vault_envelope(const VaultFile& f) {
  if (f.format != kVaultFormatName) return vault_error(K::InvalidFormat, "format");
  if (f.version == 2 || f.format_version == 2) return check_v2_header(f);
  if (f.version != 1) return vault_error(K::UnsupportedVersion);
  if (f.kdf != kKdfArgon2id) return vault_error(K::UnsupportedKdf);
  if (f.cipher != kCipherXChaCha) return vault_error(K::UnsupportedCipher, "cipher");
  return {};
}

// Each algorithm name and derivation version must match the one supported value, since the code
// below has a single way to derive and decrypt. Generation 0 is refused, so a missing counter
// cannot pass for an old one.
VaultStatus check_v2_header(const VaultFile& f) {
  if (f.version != 2 || f.format_version != 2 || blank(f.vault_id) || f.generation == 0)
    return vault_error(K::InvalidFormat, "wrapped-key header");
  // Callers dereference key_mode once this function has succeeded, so an absent mode has to stop
  // here.
  if (!f.key_mode) return vault_error(K::InvalidFormat, "key_mode");
  if (f.kdf != kKdfArgon2id) return vault_error(K::UnsupportedKdf);
  if (f.cipher != kCipherXChaCha) return vault_error(K::UnsupportedCipher, "cipher");
  if (f.wrapping_algorithm != kCipherXChaCha) return vault_error(K::UnsupportedCipher, "wrapping_algorithm");
  if (f.data_cipher_algorithm != kCipherXChaCha) return vault_error(K::UnsupportedCipher, "data_cipher_algorithm");
  if (f.kdf_algorithm_version != kArgon2Version19 || f.kdf_output_length != kKdfOutputLength ||
      f.wrapping_context_version != 1 || f.data_key_derivation_version != 1)
    return vault_error(K::InvalidFormat, "algorithm versions");
  const bool remote = *f.key_mode == KeyMode::remote_assisted;
  // The share version must agree with the mode: remote-assisted needs one that is present and not
  // 0, and local must have none at all.
  if (remote ? (!f.server_share_version || *f.server_share_version == 0) : f.server_share_version.has_value())
    return vault_error(K::InvalidFormat, "server_share_version");
  return {};
}

// Both checks come before the hash, so bad parameters cost no derivation. The same password, salt
// and parameters give the same key, which is what lets a stored envelope be opened again.
VaultResult<SecretBytes> derive_argon2_key(std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt,
                                           const KdfParams& params) {
  if (!kdf_params_valid(params)) return vault_error(K::KeyDerivationFailed, "kdf parameters");
  if (salt.size() != kSaltBytes) return vault_error(K::KeyDerivationFailed, "salt length");
  auto key = argon2id_hash_raw(password, salt, params.memory_cost_kib, params.time_cost, params.parallelism,
                               kKdfOutputLength);
  if (!key) return vault_error(K::KeyDerivationFailed, key.error());
  return std::move(*key);
}

namespace {

// Run ahead of Argon2 by both remote derivations, so a share of the wrong length or a blank vault
// id fails at once.
VaultStatus check_remote_inputs(const KdfParams& params, std::span<const std::uint8_t> server_share,
                                std::string_view vault_id) {
  if (blank(vault_id)) return vault_error(K::KeyDerivationFailed, "vault id");
  if (!kdf_params_valid(params)) return vault_error(K::KeyDerivationFailed, "kdf parameters");
  if (server_share.size() != kServerShareBytes) return vault_error(K::KeyDerivationFailed, "server key share length");
  return {};
}

}  // namespace

// Needs both the password and the server share. The share is the HKDF input key, the vault id is
// the salt, and the info is the label followed by the Argon2id output. A change in any of them
// gives another key, so a share used with a different vault id does not open this vault.
VaultResult<SecretBytes> derive_remote_kek(std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt,
                                           const KdfParams& params, std::span<const std::uint8_t> server_share,
                                           std::string_view vault_id) {
  if (auto st = check_remote_inputs(params, server_share, vault_id); !st) return tl::unexpected(st.error());
  auto a = derive_argon2_key(password, salt, params);
  if (!a) return tl::unexpected(a.error());
  SecretBytes info(text_bytes(kRemoteKekLabel));
  info.append(a->span());
  auto kek = hkdf_sha256(text_bytes(vault_id), server_share, info.span(), kVaultKeyBytes);
  if (!kek) return vault_error(K::KeyDerivationFailed, kek.error());
  return std::move(*kek);
}

// Takes the same inputs as derive_remote_kek but combines them differently, so the two keys are
// not interchangeable. Here the Argon2id output, the share and the vault id are joined into the
// input key, and the info is the label alone.
VaultResult<SecretBytes> derive_remote_final_key(std::span<const std::uint8_t> password,
                                                 std::span<const std::uint8_t> salt, const KdfParams& params,
                                                 std::span<const std::uint8_t> server_share,
                                                 std::string_view vault_id) {
  if (auto st = check_remote_inputs(params, server_share, vault_id); !st) return tl::unexpected(st.error());
  auto a = derive_argon2_key(password, salt, params);
  if (!a) return tl::unexpected(a.error());
  // The order is part of the derivation. The first two pieces have fixed lengths, so the vault id
  // at the end, whose length varies, cannot be confused with them.
  SecretBytes ikm = a->clone();
  ikm.append(server_share);
  ikm.append(text_bytes(vault_id));
  auto key = hkdf_sha256({}, ikm.span(), text_bytes(kRemoteFinalKeyLabel), kVaultKeyBytes);
  if (!key) return vault_error(K::KeyDerivationFailed, key.error());
  return std::move(*key);
}

// Keeps the vault key itself from encrypting the document in version 2. No salt is given because
// the vault key is already random; the label alone sets this key apart.
VaultResult<SecretBytes> derive_data_key(std::span<const std::uint8_t> vault_key) {
  auto key = hkdf_sha256({}, vault_key, text_bytes(kDataKeyLabel), kVaultKeyBytes);
  if (!key) return vault_error(K::KeyDerivationFailed, key.error());
  return std::move(*key);
}

// The associated data is written from the file as it stands at the call, so the header must be
// complete when wrapping and unchanged when unwrapping.
VaultResult<std::string> key_envelope_aad(const VaultFile& file) {
  auto aad = write_key_envelope_aad(file);
  if (!aad) return vault_error(K::InvalidFormat, "key_mode");
  return std::move(*aad);
}

VaultResult<std::string> data_aad(const VaultFile& file) {
  auto aad = write_data_aad(file);
  if (!aad) return vault_error(K::InvalidFormat, "key_mode");
  return std::move(*aad);
}

// Covers the version 1 header fields and leaves out the ciphertext. A change to any of them, even
// updated_at, makes decryption fail. The JSON has to come out byte for byte the same when sealing
// and opening, so a change in how it is written would lock out existing version 1 vaults.
std::string v1_header_aad(const VaultFile& f) {
  return write_legacy_vault_file_json(
      LegacyVaultHeader{f.format, f.version, f.kdf, f.kdf_params, f.cipher, f.salt, f.nonce, f.created_at, f.updated_at});
}

namespace {

template <typename T>
VaultResult<T> sealing_result(Result<T> out) {
  if (!out) return vault_error(K::InvalidFormat, out.error());  // only a wrong key or nonce size
  return std::move(*out);
}

}  // namespace

// Takes the text first, then key and nonce, while the function it calls takes key and nonce first.
// The arguments are all byte spans, so a swapped pair would still compile.
VaultResult<std::vector<std::uint8_t>> xchacha_encrypt(std::span<const std::uint8_t> plaintext,
                                                       std::span<const std::uint8_t> key,
                                                       std::span<const std::uint8_t> nonce,
                                                       std::span<const std::uint8_t> associated_data) {
  return sealing_result(xchacha20poly1305_encrypt(key, nonce, plaintext, associated_data));
}

VaultResult<SecretBytes> xchacha_decrypt(std::span<const std::uint8_t> ciphertext, std::span<const std::uint8_t> key,
                                         std::span<const std::uint8_t> nonce,
                                         std::span<const std::uint8_t> associated_data) {
  if (ciphertext.size() < kTagBytes) return vault_error(K::DecryptionFailed, "ciphertext too short");
  auto out = xchacha20poly1305_decrypt(key, nonce, ciphertext, associated_data);
  if (!out) return vault_error(K::DecryptionFailed);
  return std::move(*out);
}

// Expects the rest of the header to be filled in. On failure the file may already hold the new
// nonce beside the old wrapped key, so the caller must drop it; build_v2_envelope does so by
// returning the error.
VaultStatus wrap_vault_key(VaultFile& file, std::span<const std::uint8_t> kek, std::span<const std::uint8_t> vault_key,
                           const VaultEnv& env) {
  auto nonce = random_bytes(env, kNonceBytes);
  if (!nonce) return tl::unexpected(nonce.error());
  // Stored before the associated data is written, so that this text and the one rebuilt at opening
  // come from the same field values.
  file.wrapping_nonce = base64_encode(*nonce);
  auto aad = key_envelope_aad(file);
  if (!aad) return tl::unexpected(aad.error());
  auto sealed = xchacha_encrypt(vault_key, kek, *nonce, text_bytes(*aad));
  if (!sealed) return tl::unexpected(sealed.error());
  file.wrapped_vault_key = base64_encode(*sealed);
  return {};
}

// Replaces data_nonce and data_ciphertext and leaves the wrapped key alone, so a save needs the
// vault key but not the password. A fresh nonce for each call matters: the data key stays the same
// from save to save, and reusing a nonce under it would break the encryption.
VaultStatus encrypt_vault_data(VaultFile& file, std::span<const std::uint8_t> vault_key, std::string_view document,
                               const VaultEnv& env) {
  auto nonce = random_bytes(env, kNonceBytes);
  if (!nonce) return tl::unexpected(nonce.error());
  file.data_nonce = base64_encode(*nonce);
  auto aad = data_aad(file);
  if (!aad) return tl::unexpected(aad.error());
  auto data_key = derive_data_key(vault_key);
  if (!data_key) return tl::unexpected(data_key.error());
  // Sealed straight into the Base64 the envelope stores.
  auto sealed =
      sealing_result(xchacha20poly1305_encrypt_base64(data_key->span(), *nonce, text_bytes(document), text_bytes(*aad)));
  if (!sealed) return tl::unexpected(sealed.error());
  file.data_ciphertext = std::move(*sealed);
  return {};
}

// Does not check the header itself; unwrap_with_kek and open_vault_with_key do that first. The key
// expected here is the unwrapped vault key, not the one derived from the password.
VaultResult<SecretString> decrypt_vault_data(const VaultFile& file, std::span<const std::uint8_t> vault_key) {
  auto nonce = decode_field(file.data_nonce, kNonceBytes);
  if (!nonce) return tl::unexpected(nonce.error());
  auto ciphertext = decode_field(file.data_ciphertext, 0);
  if (!ciphertext) return tl::unexpected(ciphertext.error());
  auto aad = data_aad(file);
  if (!aad) return tl::unexpected(aad.error());
  auto data_key = derive_data_key(vault_key);
  if (!data_key) return tl::unexpected(data_key.error());
  return decrypt_document(*ciphertext, data_key->span(), *nonce, text_bytes(*aad));
}

// Opens in two steps, the vault key under `kek` and then the document under the data key. Both
// must succeed before anything is returned.
VaultResult<OpenedVault> unwrap_with_kek(const VaultFile& file, std::span<const std::uint8_t> kek) {
  if (auto st = check_v2_header(file); !st) return tl::unexpected(st.error());
  auto nonce = decode_field(file.wrapping_nonce, kNonceBytes);
  if (!nonce) return tl::unexpected(nonce.error());
  auto wrapped = decode_field(file.wrapped_vault_key, 0);
  if (!wrapped) return tl::unexpected(wrapped.error());
  auto aad = key_envelope_aad(file);
  if (!aad) return tl::unexpected(aad.error());
  // A wrong password or server share shows up here as DecryptionFailed, before the document is
  // decoded.
  auto vault_key = xchacha_decrypt(*wrapped, kek, *nonce, text_bytes(*aad));
  if (!vault_key) return tl::unexpected(vault_key.error());
  // HKDF accepts input of any length, so a key of the wrong size would otherwise go on unnoticed
  // into the data key derivation.
  if (vault_key->size() != kVaultKeyBytes) return vault_error(K::DecryptionFailed, "unwrapped key length");
  auto document = decrypt_vault_data(file, vault_key->span());
  if (!document) return tl::unexpected(document.error());
  return OpenedVault{std::move(*document), std::move(*vault_key)};
}

namespace {

VaultResult<std::vector<std::uint8_t>> envelope_salt(const VaultFile& file) { return decode_field(file.salt, kSaltBytes); }

}  // namespace

VaultResult<OpenedVault> unwrap_with_password(const VaultFile& file, std::span<const std::uint8_t> password,
                                              const std::function<void()>& key_derived) {
  // Has to come first: it guarantees that key_mode is set before the next line dereferences it.
  if (auto st = check_v2_header(file); !st) return tl::unexpected(st.error());
  // A remote-assisted envelope cannot be opened by the password alone, so it is refused before the
  // costly derivation.
  if (*file.key_mode != KeyMode::local) return vault_error(K::DecryptionFailed, "key mode");
  auto salt = envelope_salt(file);
  if (!salt) return tl::unexpected(salt.error());
  // Nothing runs beside the derivation: it keeps both cores busy, so side work only delays it.
  auto kek = derive_argon2_key(password, *salt, file.kdf_params);
  if (!kek) return tl::unexpected(kek.error());
  // Called once the derivation is over but before anything is decrypted, so it also runs for a
  // wrong password and says nothing about success.
  if (key_derived) key_derived();
  return unwrap_with_kek(file, kek->span());
}

// The counterpart of unwrap_with_password for the other key mode. It differs only in the
// derivation, which adds the server share and the vault id from the header.
VaultResult<OpenedVault> open_remote_assisted_vault(const VaultFile& file, std::span<const std::uint8_t> password,
                                                    std::span<const std::uint8_t> server_share) {
  if (auto st = check_v2_header(file); !st) return tl::unexpected(st.error());
  if (*file.key_mode != KeyMode::remote_assisted) return vault_error(K::DecryptionFailed, "key mode");
  auto salt = envelope_salt(file);
  if (!salt) return tl::unexpected(salt.error());
  auto kek = derive_remote_kek(password, *salt, file.kdf_params, server_share, file.vault_id);
  if (!kek) return tl::unexpected(kek.error());
  return unwrap_with_kek(file, kek->span());
}

namespace {

struct V1Sealed {
  std::vector<std::uint8_t> nonce;
  std::vector<std::uint8_t> ciphertext;
};

VaultResult<V1Sealed> decode_v1_sealed(const VaultFile& file) {
  auto nonce = decode_field(file.nonce, kNonceBytes);
  if (!nonce) return tl::unexpected(nonce.error());
  auto ciphertext = decode_field(file.ciphertext, 0);
  if (!ciphertext) return tl::unexpected(ciphertext.error());
  return V1Sealed{std::move(*nonce), std::move(*ciphertext)};
}

// The header is written again from the parsed fields, so those must hold exactly what was sealed.
VaultResult<SecretString> decrypt_v1(const VaultFile& file, const V1Sealed& sealed, std::span<const std::uint8_t> key) {
  const std::string header = v1_header_aad(file);
  return decrypt_document(sealed.ciphertext, key, sealed.nonce, text_bytes(header));
}

}  // namespace

// Opens either format. The key returned with the document is the one reseal_vault_envelope needs
// later: the unwrapped vault key for version 2, the password's Argon2id key for version 1.
VaultResult<OpenedVault> open_vault_with_password(const VaultFile& file, std::span<const std::uint8_t> password,
                                                  const std::function<void()>& key_derived) {
  if (auto st = check_vault_envelope(file); !st) return tl::unexpected(st.error());
  if (file.version == 2 || file.format_version == 2) return unwrap_with_password(file, password, key_derived);
  auto salt = envelope_salt(file);
  if (!salt) return tl::unexpected(salt.error());
  // Decoded ahead of the derivation, so a damaged field is reported as InvalidEncoding without the
  // wait.
  auto sealed = decode_v1_sealed(file);
  if (!sealed) return tl::unexpected(sealed.error());
  auto key = derive_argon2_key(password, *salt, file.kdf_params);
  if (!key) return tl::unexpected(key.error());
  if (key_derived) key_derived();
  auto document = decrypt_v1(file, *sealed, key->span());
  if (!document) return tl::unexpected(document.error());
  return OpenedVault{std::move(*document), std::move(*key)};
}

// Opens without the password, using the key an earlier opening returned. For version 2 the wrapped
// key is not looked at, so success proves that this key fits the document, not that the password
// would still unwrap it.
VaultResult<SecretString> open_vault_with_key(const VaultFile& file, std::span<const std::uint8_t> key) {
  if (auto st = check_vault_envelope(file); !st) return tl::unexpected(st.error());
  if (file.version == 2 || file.format_version == 2) return decrypt_vault_data(file, key);
  auto sealed = decode_v1_sealed(file);
  if (!sealed) return tl::unexpected(sealed.error());
  return decrypt_v1(file, *sealed, key);
}

// The caller must have derived `kek` from this same salt, these parameters and this mode. They are
// stored for later openings but not compared with `kek`, so a mismatch would give an envelope that
// no password opens.
VaultResult<NewEnvelope> build_v2_envelope(std::string_view document, std::string_view vault_id, KeyMode mode,
                                           std::span<const std::uint8_t> salt, const KdfParams& params,
                                           std::optional<std::uint32_t> server_share_version,
                                           std::span<const std::uint8_t> kek, const VaultEnv& env) {
  if (blank(vault_id)) return vault_error(K::InvalidFormat, "vault id");
  // Drawn at random and not derived from the password, which only protects it through the
  // wrapping.
  auto vault_key = random_key(env);
  if (!vault_key) return tl::unexpected(vault_key.error());
  const std::string now = envelope_now(env);
  VaultFile f;
  f.format = kVaultFormatName;
  f.version = 2;
  f.kdf = kKdfArgon2id;
  f.kdf_params = params;
  f.cipher = kCipherXChaCha;
  f.salt = base64_encode(salt);
  f.created_at = now;
  f.updated_at = now;
  f.vault_id = vault_id;
  f.wrapping_algorithm = kCipherXChaCha;
  f.data_cipher_algorithm = kCipherXChaCha;
  f.server_share_version = server_share_version;
  f.generation = 1;
  f.format_version = 2;
  f.data_schema_version = 1;
  f.kdf_algorithm_version = kArgon2Version19;
  f.kdf_output_length = kKdfOutputLength;
  f.wrapping_context_version = 1;
  f.data_key_derivation_version = 1;
  f.key_mode = mode;
  // Both steps write associated data from `f`, so the fields above must be final by now.
  if (auto st = wrap_vault_key(f, kek, vault_key->span(), env); !st) return tl::unexpected(st.error());
  if (auto st = encrypt_vault_data(f, vault_key->span(), document, env); !st) return tl::unexpected(st.error());
  // Catches arguments that contradict each other, such as local mode with a share version or
  // remote-assisted mode with version 0, before the envelope is handed out.
  if (auto st = check_vault_envelope(f); !st) return tl::unexpected(st.error());
  return NewEnvelope{std::move(f), std::move(*vault_key)};
}

VaultResult<NewEnvelope> create_local_envelope(std::string_view document, std::span<const std::uint8_t> password,
                                               std::string_view vault_id, const VaultEnv& env) {
  auto salt = random_bytes(env, kSaltBytes);
  if (!salt) return tl::unexpected(salt.error());
  auto kek = derive_argon2_key(password, *salt, env.new_kdf_params);
  if (!kek) return tl::unexpected(kek.error());
  return build_v2_envelope(document, vault_id, KeyMode::local, *salt, env.new_kdf_params, std::nullopt, kek->span(),
                           env);
}

VaultResult<NewEnvelope> create_remote_assisted_envelope(std::string_view document,
                                                         std::span<const std::uint8_t> password,
                                                         std::span<const std::uint8_t> server_share,
                                                         std::string_view vault_id,
                                                         std::uint32_t server_share_version, const VaultEnv& env) {
  auto salt = random_bytes(env, kSaltBytes);
  if (!salt) return tl::unexpected(salt.error());
  auto kek = derive_remote_kek(password, *salt, env.new_kdf_params, server_share, vault_id);
  if (!kek) return tl::unexpected(kek.error());
  return build_v2_envelope(document, vault_id, KeyMode::remote_assisted, *salt, env.new_kdf_params,
                           server_share_version, kek->span(), env);
}

// Copies field by field so that the large ciphertexts, about to be replaced, are never duplicated.
// A field added to VaultFile must be added here too, or the next reseal silently drops it. The old
// nonces come along, and sealing overwrites the one it uses.
VaultFile copy_without_document(const VaultFile& f) {
  VaultFile next;
  next.format = f.format;
  next.version = f.version;
  next.kdf = f.kdf;
  next.kdf_params = f.kdf_params;
  next.cipher = f.cipher;
  next.salt = f.salt;
  next.nonce = f.nonce;
  next.created_at = f.created_at;
  next.updated_at = f.updated_at;
  next.format_version = f.format_version;
  next.key_mode = f.key_mode;
  next.vault_id = f.vault_id;
  next.generation = f.generation;
  next.data_schema_version = f.data_schema_version;
  next.kdf_algorithm_version = f.kdf_algorithm_version;
  next.kdf_output_length = f.kdf_output_length;
  next.wrapping_algorithm = f.wrapping_algorithm;
  next.wrapping_nonce = f.wrapping_nonce;
  next.wrapped_vault_key = f.wrapped_vault_key;
  next.wrapping_context_version = f.wrapping_context_version;
  next.server_share_version = f.server_share_version;
  next.data_cipher_algorithm = f.data_cipher_algorithm;
  next.data_nonce = f.data_nonce;
  next.data_key_derivation_version = f.data_key_derivation_version;
  return next;  // ciphertext and data_ciphertext left empty
}

// Works on a copy, so `file` stays usable whatever happens. The key must be the one that opens
// `file`; it is not checked here, and a document sealed under another key could not be opened
// through this header.
VaultResult<VaultFile> reseal_vault_envelope(const VaultFile& file, std::span<const std::uint8_t> key,
                                             std::string_view document, const VaultEnv& env,
                                             std::uint64_t above_generation) {
  if (auto st = check_vault_envelope(file); !st) return tl::unexpected(st.error());
  VaultFile next = copy_without_document(file);
  // The larger of the two numbers is the base and version 2 then adds one. A file at 5 with
  // above_generation 8 becomes 9; with the default 0 it becomes 6.
  next.generation = std::max(next.generation, above_generation);
  if (file.version == 2 || file.format_version == 2) {
    // One more step would wrap around to 0, which check_v2_header refuses, so the reseal fails
    // instead.
    if (next.generation == std::numeric_limits<std::uint64_t>::max())
      return vault_error(K::InvalidFormat, "generation at its maximum");
    // The wrapped key is carried over as it is. Its associated data must therefore not depend on
    // what changes from here on (generation, updated_at, the data nonce), or the next unlock could
    // not unwrap it.
    next.generation += 1;
    next.updated_at = envelope_now(env);
    if (auto st = encrypt_vault_data(next, key, document, env); !st) return tl::unexpected(st.error());
    return next;
  }
  auto nonce = random_bytes(env, kNonceBytes);
  if (!nonce) return tl::unexpected(nonce.error());
  next.nonce = base64_encode(*nonce);
  next.updated_at = envelope_now(env);
  // Nonce and time are both part of the version 1 header, so they are set before it is written.
  // The new ciphertext is then bound to the header it is stored with.
  const std::string header = v1_header_aad(next);
  auto sealed = sealing_result(xchacha20poly1305_encrypt_base64(key, *nonce, text_bytes(document), text_bytes(header)));
  if (!sealed) return tl::unexpected(sealed.error());
  next.ciphertext = std::move(*sealed);
  return next;
}

Result<std::vector<std::uint8_t>> decode_vault_salt(std::string_view text) {
  auto bytes = base64_decode(text);
  if (!bytes || bytes->size() != kSaltBytes) return fail("vault_salt_invalid");
  return std::move(*bytes);
}

// Reads the format from raw JSON without a key or a full envelope check, so an accepted file may
// still fail to open. Every refusal gives the same message.
Result<VaultFormatInfo> inspect_vault_format(std::string_view bytes) {
  const Error unusable = "保险箱格式不可用";
  auto tree = json::parse_json_tree(bytes);
  if (!tree || !tree->is_object()) return fail(unusable);
  const auto format = tree->find("format");
  if (format == tree->end() || !format->is_string() || format->get_ref<const std::string&>() != kVaultFormatName)
    return fail(unusable);
  // A negative number, a fraction or a value of another type counts as absent. The signed branch
  // is there for trees that hold a non-negative value as a signed integer.
  auto non_negative = [&](const char* key) -> std::optional<std::uint64_t> {
    const auto it = tree->find(key);
    if (it == tree->end()) return std::nullopt;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
    return std::nullopt;
  };
  // format_version wins when both are present: version 1 with format_version 2 is reported as 2.
  // With neither, the version is 0 and the file is refused.
  std::uint64_t version = non_negative("version").value_or(0);
  if (auto fv = non_negative("format_version")) version = *fv;
  const auto generation = non_negative("generation");
  if (version == 1) return VaultFormatInfo{1, generation};
  // Version 2 needs a generation of at least 1, while version 1 passes with none.
  if (version == 2 && generation && *generation != 0) return VaultFormatInfo{2, generation};
  return fail(unusable);
}

std::string hex_digest32(std::span<const std::uint8_t> bytes) { return hex_encode(sha256(bytes)); }

// Compares what decides how the vault key is unwrapped, not the document, its nonce or the
// generation. Two saves of one vault therefore match, since resealing keeps the wrapping. Wrapping
// again draws a new nonce, so it gives a different header even for the same password. Version 1
// files never match, not even themselves.
bool same_key_header(const VaultFile& local, const VaultFile& remote) {
  const auto second_format = [](const VaultFile& f) { return f.version == 2 && f.format_version == 2; };
  return second_format(local) && second_format(remote) && local.kdf == remote.kdf &&
         local.kdf_params == remote.kdf_params && local.kdf_algorithm_version == remote.kdf_algorithm_version &&
         local.kdf_output_length == remote.kdf_output_length && local.salt == remote.salt &&
         local.wrapping_algorithm == remote.wrapping_algorithm && local.wrapping_nonce == remote.wrapping_nonce &&
         local.wrapping_context_version == remote.wrapping_context_version &&
         local.wrapped_vault_key == remote.wrapped_vault_key && local.key_mode == remote.key_mode &&
         local.server_share_version == remote.server_share_version;
}

}  // namespace tessaryn::vault
