#pragma once
// Thin wrappers over the cryptographic libraries (libargon2, libsodium, OpenSSL 3, BLAKE3's C API).
// Each function is a few lines over the library call; none of them rolls its own primitive.
// Inputs are byte spans (SecretBytes::span() and SecretString::bytes() fit); every secret output
// (a derived key, a decrypted plaintext, a password hash, an expanded signing key) comes back in a
// wiping buffer. Error texts never contain key material, plaintext or passwords.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "common/secret.hpp"

struct evp_md_ctx_st;  // OpenSSL's EVP_MD_CTX

namespace tessaryn {

// ---------------------------------------------------------------------------------------------
// Argon2 (libargon2)

// Values match libargon2's argon2_type.
enum class Argon2Type : int { d = 0, i = 1, id = 2 };
// Values match libargon2's argon2_version: 0x10 (16) and 0x13 (19, the current one).
enum class Argon2Version : std::uint32_t { v16 = 0x10, v19 = 0x13 };

struct Argon2Options {
  Argon2Type type = Argon2Type::id;
  Argon2Version version = Argon2Version::v19;
  std::span<const std::uint8_t> secret{};           // the optional key K (RFC 9106)
  std::span<const std::uint8_t> associated_data{};  // the optional X (RFC 9106)
};

// Argon2id over the raw output (no PHC string). `parallelism` is both the lane and the thread
// count, so p > 1 runs in that many threads. Error: libargon2's argon2_error_message text (for
// example "Salt is too short", "Memory cost is too small").
Result<SecretBytes> argon2id_hash_raw(std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt,
                                      std::uint32_t memory_cost_kib, std::uint32_t time_cost,
                                      std::uint32_t parallelism, std::size_t output_length = 32);

// The general form (argon2_ctx): any type and version, with the optional secret and associated data.
Result<SecretBytes> argon2_hash_raw(std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt,
                                    std::uint32_t memory_cost_kib, std::uint32_t time_cost,
                                    std::uint32_t parallelism, std::size_t output_length,
                                    const Argon2Options& options);

// A PHC string such as "$argon2id$v=19$m=65536,t=3,p=4$<salt>$<hash>" (libargon2's encoding:
// Base64 without padding; version 16 strings carry "$v=16"). The string is a password verifier,
// so it comes back as a SecretString; store it with view().
Result<SecretString> argon2_hash_encoded(Argon2Type type, Argon2Version version,
                                         std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt,
                                         std::uint32_t memory_cost_kib, std::uint32_t time_cost,
                                         std::uint32_t parallelism, std::size_t hash_length = 32);

// Verifies a password against a PHC string; the type (argon2i, argon2d, argon2id) and the version
// (a missing "$v=" means 16, as in libargon2) come from the string. A wrong password gives false;
// a malformed or unsupported string gives an error (argon2_error_message text, or "unsupported
// argon2 hash string" for an unknown or missing type prefix). The string's own cost parameters are
// used, so a string from an untrusted source should have its m= checked before calling this.
Result<bool> argon2_verify_encoded(std::string_view encoded, std::span<const std::uint8_t> password);

// ---------------------------------------------------------------------------------------------
// XChaCha20-Poly1305 IETF (libsodium)

inline constexpr std::size_t kXChaCha20Poly1305KeyBytes = 32;
inline constexpr std::size_t kXChaCha20Poly1305NonceBytes = 24;
inline constexpr std::size_t kXChaCha20Poly1305TagBytes = 16;

// Returns ciphertext || 16-byte tag. Errors: "xchacha20poly1305: key must be 32 bytes",
// "xchacha20poly1305: nonce must be 24 bytes".
Result<std::vector<std::uint8_t>> xchacha20poly1305_encrypt(std::span<const std::uint8_t> key,
                                                            std::span<const std::uint8_t> nonce,
                                                            std::span<const std::uint8_t> plaintext,
                                                            std::span<const std::uint8_t> associated_data = {});

// The same sealing written straight as standard padded Base64 of ciphertext || tag: byte for byte
// base64_encode(xchacha20poly1305_encrypt(...)), in pieces of kXChaCha20Poly1305SealPieceBytes that
// are encrypted, authenticated and encoded while in cache. A text of a mebibyte or more is sealed
// by two other threads at once, their pieces taken in turn (their ciphertext kept for the tag).
inline constexpr std::size_t kXChaCha20Poly1305SealPieceBytes = 48 * 1024;  // a multiple of 64 and of 3
Result<std::string> xchacha20poly1305_encrypt_base64(std::span<const std::uint8_t> key,
                                                    std::span<const std::uint8_t> nonce,
                                                    std::span<const std::uint8_t> plaintext,
                                                    std::span<const std::uint8_t> associated_data = {});

// Any authentication failure (wrong key, nonce or associated data, tampered or truncated
// ciphertext) is the one error "xchacha20poly1305: decryption failed"; the size errors are as above.
Result<SecretBytes> xchacha20poly1305_decrypt(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                                              std::span<const std::uint8_t> ciphertext,
                                              std::span<const std::uint8_t> associated_data = {});
// The same into a SecretString, for a plaintext that is text (a vault's document): no copy of it
// is made to turn it into one.
Result<SecretString> xchacha20poly1305_decrypt_text(std::span<const std::uint8_t> key,
                                                    std::span<const std::uint8_t> nonce,
                                                    std::span<const std::uint8_t> ciphertext,
                                                    std::span<const std::uint8_t> associated_data);

// ---------------------------------------------------------------------------------------------
// Digests and MACs

using Sha256Digest = std::array<std::uint8_t, 32>;
using Sha1Digest = std::array<std::uint8_t, 20>;

// SHA-256 (libsodium).
Sha256Digest sha256(std::span<const std::uint8_t> data);

// SHA-256 over data that arrives in pieces (a download, a file read in blocks), the same digest
// as sha256() over the pieces joined. Moves; finish() ends it.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(Sha256Stream&& other) noexcept;
  Sha256Stream& operator=(Sha256Stream&& other) noexcept;
  void update(std::span<const std::uint8_t> data);
  Sha256Digest finish();
  // A second stream that has seen what this one has seen so far.
  Sha256Stream copy() const;

 private:
  explicit Sha256Stream(::evp_md_ctx_st* ctx) : ctx_(ctx) {}
  ::evp_md_ctx_st* ctx_;
};
// HMAC-SHA256 with a key of any length (libsodium's crypto_auth_hmacsha256 streaming API).
Sha256Digest hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data);
// SHA-1 and HMAC-SHA1 (OpenSSL 3). OpenSSL can only fail here when it cannot allocate or load its
// default provider; that is treated as fatal (message on stderr, then abort), like running out of memory.
Sha1Digest sha1(std::span<const std::uint8_t> data);
Sha1Digest hmac_sha1(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data);

// Constant-time equality (sodium_memcmp); different lengths compare unequal (the length is not secret).
bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept;

// ---------------------------------------------------------------------------------------------
// HKDF-SHA256 (RFC 5869) over libsodium's HMAC-SHA256

inline constexpr std::size_t kHkdfSha256MaxOutput = 255 * 32;

// PRK = HMAC-SHA256(salt, IKM); an empty salt means 32 zero bytes, as in the RFC.
SecretBytes hkdf_sha256_extract(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm);
// OKM of `length` bytes (at most 255 * 32). Error: "hkdf: output length too large".
Result<SecretBytes> hkdf_sha256_expand(std::span<const std::uint8_t> prk, std::span<const std::uint8_t> info,
                                       std::size_t length);
// Extract then expand; the arguments in the RFC's order HKDF(salt, IKM, info, L).
Result<SecretBytes> hkdf_sha256(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm,
                                std::span<const std::uint8_t> info, std::size_t length);

// ---------------------------------------------------------------------------------------------
// Ed25519 (libsodium)

inline constexpr std::size_t kEd25519SeedBytes = 32;
inline constexpr std::size_t kEd25519PublicKeyBytes = 32;
inline constexpr std::size_t kEd25519SecretKeyBytes = 64;
inline constexpr std::size_t kEd25519SignatureBytes = 64;

using Ed25519PublicKey = std::array<std::uint8_t, kEd25519PublicKeyBytes>;
using Ed25519Signature = std::array<std::uint8_t, kEd25519SignatureBytes>;

struct Ed25519KeyPair {
  Ed25519PublicKey public_key{};
  SecretBytes secret_key;  // libsodium's 64-byte expanded key (seed || public key); wiped on release
};

// Errors: "ed25519: seed must be 32 bytes".
Result<Ed25519KeyPair> ed25519_keypair_from_seed(std::span<const std::uint8_t> seed);
// The public key alone; the expanded key made on the way is wiped before this returns.
Result<Ed25519PublicKey> ed25519_public_key_from_seed(std::span<const std::uint8_t> seed);
// Detached signature from the 32-byte seed (the expanded key is made, used and wiped).
Result<Ed25519Signature> ed25519_sign(std::span<const std::uint8_t> seed, std::span<const std::uint8_t> message);
// Detached signature with a key pair made earlier.
Ed25519Signature ed25519_sign(const Ed25519KeyPair& key_pair, std::span<const std::uint8_t> message);
// False for a bad signature and for a public key or signature of the wrong size.
bool ed25519_verify(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t> signature) noexcept;

// ---------------------------------------------------------------------------------------------
// BLAKE3 (the official C implementation); any output length (extendable output)

inline constexpr std::size_t kBlake3KeyBytes = 32;
inline constexpr std::size_t kBlake3DefaultOutput = 32;

std::vector<std::uint8_t> blake3_hash(std::span<const std::uint8_t> data,
                                      std::size_t output_length = kBlake3DefaultOutput);
// The hash of the pieces one after another, as of their concatenation, without joining them.
std::vector<std::uint8_t> blake3_hash_of_pieces(std::span<const std::span<const std::uint8_t>> pieces,
                                                std::size_t output_length = kBlake3DefaultOutput);
// Error: "blake3: key must be 32 bytes".
Result<std::vector<std::uint8_t>> blake3_keyed_hash(std::span<const std::uint8_t> key,
                                                    std::span<const std::uint8_t> data,
                                                    std::size_t output_length = kBlake3DefaultOutput);
// SipHash-2-4 with a 128-bit output under a 16-byte key (libsodium's siphashx24): a keyed digest
// of many short inputs, where it is several times faster than the hashes above. Not a hash for
// signatures or files; a change detector whose key no one else knows. Error: a key of another size.
inline constexpr std::size_t kSipHashKeyBytes = 16;
using SipHash128 = std::array<std::uint8_t, 16>;
Result<SipHash128> siphash128(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data);

// derive_key mode: the context is a hard-coded, globally unique, application-specific string.
SecretBytes blake3_derive_key(std::string_view context, std::span<const std::uint8_t> key_material,
                              std::size_t output_length = kBlake3DefaultOutput);

}  // namespace tessaryn
