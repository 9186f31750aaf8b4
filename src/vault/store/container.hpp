#pragma once
// The container of the vault file: the checks every reader applies to the envelope, the key
// derivations, the wrapping of the vault key, the encryption of the document, and the
// operations that build, open and re-seal envelopes of both generations.
//
// Generation 1 encrypts the document directly under an Argon2id key, with the compact header as
// associated data. Generation 2 encrypts it under a data key derived (HKDF) from a random vault
// key, and stores that vault key wrapped under a key-encryption key from the password (local)
// or from the password and a server key share (remote-assisted).
//
// Every key buffer is a SecretBytes; every intermediate secret is wiped on every path.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "common/random.hpp"
#include "common/result.hpp"
#include "common/secret.hpp"
#include "platform/atomic_file.hpp"
#include "platform/protect.hpp"
#include "vault/model/vault_file.hpp"

namespace tessaryn::vault {

enum class VaultFileErrorKind {
  InvalidFormat,
  UnsupportedVersion,
  UnsupportedKdf,
  UnsupportedCipher,
  InvalidEncoding,
  DecryptionFailed,
  KeyDerivationFailed,
  RollbackDetected,
  Io,
  Json,
};

// Internal only: callers turn it into their own text. `detail` carries the operating-system or
// JSON error; it never holds key material or plaintext.
struct VaultFileError {
  VaultFileErrorKind kind;
  std::string detail;
};

template <typename T>
using VaultResult = tl::expected<T, VaultFileError>;
using VaultStatus = VaultResult<void>;

inline tl::unexpected<VaultFileError> vault_error(VaultFileErrorKind kind, std::string detail = {}) {
  return tl::unexpected(VaultFileError{kind, std::move(detail)});
}

std::string_view vault_error_kind_name(VaultFileErrorKind kind);

inline constexpr std::string_view kVaultFormatName = "corvelune-vault";
inline constexpr std::string_view kKdfArgon2id = "argon2id";
inline constexpr std::string_view kCipherXChaCha = "xchacha20poly1305";
inline constexpr std::uint32_t kArgon2Version19 = 19;
inline constexpr std::uint32_t kKdfOutputLength = 32;
inline constexpr std::size_t kVaultKeyBytes = 32;
inline constexpr std::size_t kSaltBytes = 32;
inline constexpr std::size_t kNonceBytes = 24;
inline constexpr std::size_t kServerShareBytes = 32;

// The cost of every new envelope: 256 MiB, 3 passes, 2 lanes.
inline constexpr KdfParams kNewEnvelopeKdfParams{262'144, 3, 2};

// The key-derivation costs come from the file and run before anything is authenticated, so a
// hostile or damaged file must not be able to ask for more than these.
inline constexpr std::uint32_t kMaxKdfMemoryKib = 2'097'152;  // 2 GiB
inline constexpr std::uint32_t kMaxKdfTimeCost = 32;
inline constexpr std::uint32_t kMaxKdfParallelism = 64;

// What the store takes from outside: randomness, the clock, the cost of new envelopes (tests
// use cheap ones), the file operations (tests fail single steps), the per-user protection of
// rollback anchors (the process environment's key store when none is given) and the data folder
// whose device store keeps this device's own copy of every anchor (the process's data folder
// when empty).
struct VaultEnv {
  RandomSource* random = &system_random();
  const Clock* clock = &system_clock();
  KdfParams new_kdf_params = kNewEnvelopeKdfParams;
  platform::FileOps* files = &platform::system_file_ops();
  const platform::UserKeyStore* user_keys = nullptr;
  std::filesystem::path device_data_dir;
  // Where a write holds the backup it replaces (platform::ReplacedFiles); none: until it returns.
  platform::ReplacedFiles* replaced = nullptr;
};

const VaultEnv& system_vault_env();

// A decrypted document with the key that opened it (the vault key, or a first-generation
// document key).
struct OpenedVault {
  SecretString document;
  SecretBytes key;
};

struct NewEnvelope {
  VaultFile envelope;
  SecretBytes vault_key;
};

// The parameter rule of the format, plus the upper limits above.
bool kdf_params_valid(const KdfParams& params);

VaultStatus check_vault_envelope(const VaultFile& file);
VaultStatus check_v2_header(const VaultFile& file);

VaultResult<SecretBytes> derive_argon2_key(std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt,
                                           const KdfParams& params);
// HKDF-SHA256(salt = vault id bytes as given, IKM = server share, info = "tessaryn/v2/remote-kek" ‖ A).
VaultResult<SecretBytes> derive_remote_kek(std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt,
                                           const KdfParams& params, std::span<const std::uint8_t> server_share,
                                           std::string_view vault_id);
// HKDF-SHA256(no salt, IKM = A ‖ share ‖ vault id, info = "corvelune-vault remote-assisted final-key v1").
VaultResult<SecretBytes> derive_remote_final_key(std::span<const std::uint8_t> password,
                                                 std::span<const std::uint8_t> salt, const KdfParams& params,
                                                 std::span<const std::uint8_t> server_share,
                                                 std::string_view vault_id);
// HKDF-SHA256(no salt, IKM = vault key, info = "tessaryn/v2/vault-data-key").
VaultResult<SecretBytes> derive_data_key(std::span<const std::uint8_t> vault_key);

// The associated-data texts; InvalidFormat without a key mode.
VaultResult<std::string> key_envelope_aad(const VaultFile& file);
VaultResult<std::string> data_aad(const VaultFile& file);
// The compact first-generation header of the envelope as it stands.
std::string v1_header_aad(const VaultFile& file);

VaultResult<std::vector<std::uint8_t>> xchacha_encrypt(std::span<const std::uint8_t> plaintext,
                                                       std::span<const std::uint8_t> key,
                                                       std::span<const std::uint8_t> nonce,
                                                       std::span<const std::uint8_t> associated_data);
VaultResult<SecretBytes> xchacha_decrypt(std::span<const std::uint8_t> ciphertext, std::span<const std::uint8_t> key,
                                         std::span<const std::uint8_t> nonce,
                                         std::span<const std::uint8_t> associated_data);

// Sets wrapping_nonce and wrapped_vault_key.
VaultStatus wrap_vault_key(VaultFile& file, std::span<const std::uint8_t> kek, std::span<const std::uint8_t> vault_key,
                           const VaultEnv& env = system_vault_env());
// Sets data_nonce and data_ciphertext.
VaultStatus encrypt_vault_data(VaultFile& file, std::span<const std::uint8_t> vault_key, std::string_view document,
                               const VaultEnv& env = system_vault_env());
VaultResult<SecretString> decrypt_vault_data(const VaultFile& file, std::span<const std::uint8_t> vault_key);

VaultResult<OpenedVault> unwrap_with_kek(const VaultFile& file, std::span<const std::uint8_t> kek);
// `key_derived`, when given, is called once the password's key is derived and before the data is
// decrypted: where a caller's own work can start without slowing the derivation down.
VaultResult<OpenedVault> unwrap_with_password(const VaultFile& file, std::span<const std::uint8_t> password,
                                              const std::function<void()>& key_derived = {});
VaultResult<OpenedVault> open_remote_assisted_vault(const VaultFile& file, std::span<const std::uint8_t> password,
                                                    std::span<const std::uint8_t> server_share);
// Either generation; the key returned is the one the session keeps.
VaultResult<OpenedVault> open_vault_with_password(const VaultFile& file, std::span<const std::uint8_t> password,
                                                  const std::function<void()>& key_derived = {});
VaultResult<SecretString> open_vault_with_key(const VaultFile& file, std::span<const std::uint8_t> key);

VaultResult<NewEnvelope> build_v2_envelope(std::string_view document, std::string_view vault_id, KeyMode mode,
                                           std::span<const std::uint8_t> salt, const KdfParams& params,
                                           std::optional<std::uint32_t> server_share_version,
                                           std::span<const std::uint8_t> kek,
                                           const VaultEnv& env = system_vault_env());
VaultResult<NewEnvelope> create_local_envelope(std::string_view document, std::span<const std::uint8_t> password,
                                               std::string_view vault_id, const VaultEnv& env = system_vault_env());
VaultResult<NewEnvelope> create_remote_assisted_envelope(std::string_view document,
                                                         std::span<const std::uint8_t> password,
                                                         std::span<const std::uint8_t> server_share,
                                                         std::string_view vault_id,
                                                         std::uint32_t server_share_version,
                                                         const VaultEnv& env = system_vault_env());

// The envelope without its document ciphertext, which re-sealing replaces: that is nearly all of
// its size, so copying it only to overwrite it would double the cost of every save.
VaultFile copy_without_document(const VaultFile& f);

// The container half of every save: a new envelope holding `document` under the session key.
// Generation 2: generation + 1 (InvalidFormat at its maximum), updated_at now, fresh data nonce.
// Generation 1: fresh nonce, updated_at now, same salt and costs. The new generation is first
// raised to `above_generation` when that is higher (the envelope given is left as it is).
VaultResult<VaultFile> reseal_vault_envelope(const VaultFile& file, std::span<const std::uint8_t> key,
                                             std::string_view document, const VaultEnv& env = system_vault_env(),
                                             std::uint64_t above_generation = 0);

// "vault_salt_invalid" unless the text is strict Base64 of 32 bytes.
Result<std::vector<std::uint8_t>> decode_vault_salt(std::string_view text);

struct VaultFormatInfo {
  std::uint32_t format_version = 0;
  std::optional<std::uint64_t> generation;
  bool operator==(const VaultFormatInfo&) const = default;
};
// A lenient look at a file's bytes without the typed reader; "保险箱格式不可用" otherwise.
Result<VaultFormatInfo> inspect_vault_format(std::string_view bytes);

// SHA-256 as 64 lower-case hexadecimal digits.
std::string hex_digest32(std::span<const std::uint8_t> bytes);

// The envelope's current time text (RFC 3339, "+00:00", fraction only when non-zero).
std::string envelope_now(const VaultEnv& env);

// Both of the second format and wrapped under the same key header (key derivation, salt,
// wrapping, key mode, server share): whatever opens one's vault key opens the other's.
bool same_key_header(const VaultFile& a, const VaultFile& b);

}  // namespace tessaryn::vault
