#include "common/crypto.hpp"

#include "common/encoding.hpp"

#include <argon2.h>
#include <blake3.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <system_error>
#include <utility>

namespace tessaryn {
namespace {

[[noreturn]] void fatal(const char* what) {
  std::fprintf(stderr, "tessaryn: %s\n", what);
  std::fflush(stderr);
  std::abort();
}

// sodium_init() picks the fastest implementations and must precede other libsodium calls; it is
// idempotent and thread-safe, and the static makes it run once.
void ensure_sodium() {
  static const bool ready = [] { return sodium_init() >= 0; }();
  if (!ready) fatal("libsodium could not be initialised");
}

// OpenSSL and libargon2 want a non-null pointer even for empty input in some paths.
const std::uint8_t* nonnull(std::span<const std::uint8_t> bytes) {
  static const std::uint8_t kEmpty = 0;
  return bytes.empty() ? &kEmpty : bytes.data();
}

constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();

tl::unexpected<Error> argon2_fail(int code) { return fail(argon2_error_message(code)); }

void hmac_sha256_init(crypto_auth_hmacsha256_state& state, std::span<const std::uint8_t> key) {
  ensure_sodium();
  crypto_auth_hmacsha256_init(&state, nonnull(key), key.size());
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Argon2

Result<SecretBytes> argon2id_hash_raw(std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt,
                                      std::uint32_t memory_cost_kib, std::uint32_t time_cost,
                                      std::uint32_t parallelism, std::size_t output_length) {
  return argon2_hash_raw(password, salt, memory_cost_kib, time_cost, parallelism, output_length, Argon2Options{});
}

Result<SecretBytes> argon2_hash_raw(std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt,
                                    std::uint32_t memory_cost_kib, std::uint32_t time_cost,
                                    std::uint32_t parallelism, std::size_t output_length,
                                    const Argon2Options& options) {
  if (output_length > kU32Max) return argon2_fail(ARGON2_OUTPUT_TOO_LONG);
  if (password.size() > kU32Max) return argon2_fail(ARGON2_PWD_TOO_LONG);
  if (salt.size() > kU32Max) return argon2_fail(ARGON2_SALT_TOO_LONG);
  if (options.secret.size() > kU32Max) return argon2_fail(ARGON2_SECRET_TOO_LONG);
  if (options.associated_data.size() > kU32Max) return argon2_fail(ARGON2_AD_TOO_LONG);

  SecretBytes out(output_length);
  argon2_context context{};
  context.out = out.data();
  context.outlen = static_cast<std::uint32_t>(output_length);
  // libargon2 only writes through these when the ARGON2_FLAG_CLEAR_* flags are set; they are not.
  context.pwd = const_cast<std::uint8_t*>(password.data());
  context.pwdlen = static_cast<std::uint32_t>(password.size());
  context.salt = const_cast<std::uint8_t*>(salt.data());
  context.saltlen = static_cast<std::uint32_t>(salt.size());
  context.secret = const_cast<std::uint8_t*>(options.secret.data());
  context.secretlen = static_cast<std::uint32_t>(options.secret.size());
  context.ad = const_cast<std::uint8_t*>(options.associated_data.data());
  context.adlen = static_cast<std::uint32_t>(options.associated_data.size());
  context.t_cost = time_cost;
  context.m_cost = memory_cost_kib;
  context.lanes = parallelism;
  context.threads = parallelism;
  context.version = static_cast<std::uint32_t>(options.version);
  context.flags = ARGON2_DEFAULT_FLAGS;
  const int rc = argon2_ctx(&context, static_cast<argon2_type>(options.type));
  if (rc != ARGON2_OK) return argon2_fail(rc);
  return out;
}

Result<SecretString> argon2_hash_encoded(Argon2Type type, Argon2Version version,
                                         std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt,
                                         std::uint32_t memory_cost_kib, std::uint32_t time_cost,
                                         std::uint32_t parallelism, std::size_t hash_length) {
  if (hash_length > kU32Max) return argon2_fail(ARGON2_OUTPUT_TOO_LONG);
  if (salt.size() > kU32Max) return argon2_fail(ARGON2_SALT_TOO_LONG);
  const auto lib_type = static_cast<argon2_type>(type);
  // Room for the whole string and its NUL; "$v=16" and "$v=19" have the same length.
  const std::size_t encoded_length =
      argon2_encodedlen(time_cost, memory_cost_kib, parallelism, static_cast<std::uint32_t>(salt.size()),
                        static_cast<std::uint32_t>(hash_length), lib_type);
  WipedString buffer(encoded_length, '\0');
  const int rc = argon2_hash(time_cost, memory_cost_kib, parallelism, password.data(), password.size(), salt.data(),
                             salt.size(), nullptr, hash_length, buffer.data(), buffer.size(), lib_type,
                             static_cast<std::uint32_t>(version));
  if (rc != ARGON2_OK) return argon2_fail(rc);
  buffer.resize(buffer.find('\0'));
  return SecretString(std::string_view(buffer));
}

Result<bool> argon2_verify_encoded(std::string_view encoded, std::span<const std::uint8_t> password) {
  // The type comes from the prefix up to the second '$' ("$argon2i$" is a prefix of "$argon2id$").
  Argon2Type type;
  if (encoded.starts_with("$argon2id$")) {
    type = Argon2Type::id;
  } else if (encoded.starts_with("$argon2i$")) {
    type = Argon2Type::i;
  } else if (encoded.starts_with("$argon2d$")) {
    type = Argon2Type::d;
  } else {
    return fail("unsupported argon2 hash string");
  }
  if (encoded.find('\0') != std::string_view::npos) return argon2_fail(ARGON2_DECODING_FAIL);
  // libargon2 takes any "$v=" number (and hashes it into H0); only 16 and 19 exist.
  const std::string_view rest = encoded.substr(encoded.find('$', 1) + 1);
  if (rest.starts_with("v=") && !rest.starts_with("v=16$") && !rest.starts_with("v=19$")) {
    return fail("unsupported argon2 version");
  }
  const WipedString terminated(encoded.data(), encoded.size());  // libargon2 wants a C string
  const int rc = argon2_verify(terminated.c_str(), password.data(), password.size(), static_cast<argon2_type>(type));
  if (rc == ARGON2_OK) return true;
  if (rc == ARGON2_VERIFY_MISMATCH) return false;
  return argon2_fail(rc);
}

// ---------------------------------------------------------------------------------------------
// XChaCha20-Poly1305

Result<std::vector<std::uint8_t>> xchacha20poly1305_encrypt(std::span<const std::uint8_t> key,
                                                            std::span<const std::uint8_t> nonce,
                                                            std::span<const std::uint8_t> plaintext,
                                                            std::span<const std::uint8_t> associated_data) {
  if (key.size() != crypto_aead_xchacha20poly1305_ietf_KEYBYTES) return fail("xchacha20poly1305: key must be 32 bytes");
  if (nonce.size() != crypto_aead_xchacha20poly1305_ietf_NPUBBYTES) {
    return fail("xchacha20poly1305: nonce must be 24 bytes");
  }
  ensure_sodium();
  std::vector<std::uint8_t> ciphertext(plaintext.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES);
  unsigned long long ciphertext_length = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(ciphertext.data(), &ciphertext_length, plaintext.data(), plaintext.size(),
                                             associated_data.data(), associated_data.size(), nullptr, nonce.data(),
                                             key.data());
  ciphertext.resize(static_cast<std::size_t>(ciphertext_length));
  return ciphertext;
}

namespace {

// A primitive of OpenSSL's default provider failing is a broken installation: nothing sealed or
// opened could be trusted.
[[noreturn]] void primitive_failed(const char* name) {
  std::fprintf(stderr, "tessaryn: %s failed\n", name);
  std::abort();
}

const EVP_CIPHER& chacha20_cipher() {
  static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20", nullptr);
  if (cipher == nullptr) primitive_failed("ChaCha20");
  return *cipher;
}

EVP_MAC& poly1305_mac() {
  static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "POLY1305", nullptr);
  if (mac == nullptr) primitive_failed("Poly1305");
  return *mac;
}

// Poly1305 under a one-time key. The program's OpenSSL frees are wiped (tune_allocator), its state
// included.
class Poly1305 {
 public:
  explicit Poly1305(std::span<const std::uint8_t, 32> key) : ctx_(EVP_MAC_CTX_new(&poly1305_mac())) {
    if (ctx_ == nullptr || EVP_MAC_init(ctx_, key.data(), key.size(), nullptr) != 1) primitive_failed("Poly1305");
  }
  ~Poly1305() { EVP_MAC_CTX_free(ctx_); }
  Poly1305(const Poly1305&) = delete;
  Poly1305& operator=(const Poly1305&) = delete;
  void update(const std::uint8_t* bytes, std::size_t n) {
    if (n > 0 && EVP_MAC_update(ctx_, bytes, n) != 1) primitive_failed("Poly1305");
  }
  // The 16-byte tag into `tag`.
  void final(std::uint8_t* tag) {
    std::size_t length = 0;
    if (EVP_MAC_final(ctx_, tag, &length, 16) != 1 || length != 16) primitive_failed("Poly1305");
  }

 private:
  EVP_MAC_CTX* ctx_;
};

// The IETF construction's Poly1305 input after a text: zeros up to a multiple of 16.
void poly1305_pad(Poly1305& state, std::size_t length) {
  static constexpr std::uint8_t kZeros[16] = {};
  state.update(kZeros, (0x10 - length) & 0xf);
}

void poly1305_length(Poly1305& state, std::uint64_t length) {
  std::uint8_t le[8];
  for (int i = 0; i < 8; ++i) le[i] = static_cast<std::uint8_t>(length >> (8 * i));
  state.update(le, sizeof le);
}

}  // namespace

namespace {

// Texts from this size on are sealed in two parts at once (below).
constexpr std::size_t kSealInPartsFrom = 1 << 20;

// The one sealing's keys and tag state: HChaCha20's subkey, the IETF ChaCha20 nonce and Poly1305.
// libsodium's construction step for step (the same bytes as its one-shot sealing), its ChaCha20
// and Poly1305 taken from OpenSSL, which on current processors run them over megabytes in less
// than half the time.
struct Sealing {
  std::uint8_t subkey[crypto_core_hchacha20_OUTPUTBYTES];
  std::uint8_t npub[crypto_stream_chacha20_ietf_NONCEBYTES] = {};
  std::optional<Poly1305> poly;
  ~Sealing() { sodium_memzero(subkey, sizeof subkey); }
  // An HChaCha20 subkey from the first 16 nonce bytes, the IETF ChaCha20 nonce of four zero bytes
  // and the last 8, block 0 keying Poly1305, the text from block 1.
  Sealing(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce) {
    std::uint8_t block0[64] = {};
    crypto_core_hchacha20(subkey, nonce.data(), key.data(), nullptr);
    std::copy(nonce.begin() + crypto_core_hchacha20_INPUTBYTES, nonce.end(), npub + 4);
    stream_xor(block0, block0, sizeof block0, 0);
    poly.emplace(std::span<const std::uint8_t, 32>(block0, 32));
    sodium_memzero(block0, sizeof block0);
  }
  Sealing(const Sealing&) = delete;
  Sealing& operator=(const Sealing&) = delete;
  // `n` bytes of text at byte `offset` (a multiple of 64) of the whole, into `out`: the keystream
  // from block 1, since block 0 keyed Poly1305. Any thread may call it at once.
  void encrypt(std::uint8_t* out, const std::uint8_t* in, std::size_t n, std::size_t offset) const {
    stream_xor(out, in, n, static_cast<std::uint32_t>(1 + offset / 64));
  }

 private:
  // OpenSSL's ChaCha20 IV is the 32-bit little-endian block counter and then the IETF nonce.
  void stream_xor(std::uint8_t* out, const std::uint8_t* in, std::size_t n, std::uint32_t block) const {
    std::uint8_t iv[16];
    for (int i = 0; i < 4; ++i) iv[i] = static_cast<std::uint8_t>(block >> (8 * i));
    std::copy(std::begin(npub), std::end(npub), iv + 4);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int written = 0;
    const bool done = ctx != nullptr && n <= static_cast<std::size_t>(std::numeric_limits<int>::max()) &&
                      EVP_EncryptInit_ex2(ctx, &chacha20_cipher(), subkey, iv, nullptr) == 1 &&
                      EVP_EncryptUpdate(ctx, out, &written, in, static_cast<int>(n)) == 1 &&
                      static_cast<std::size_t>(written) == n;
    EVP_CIPHER_CTX_free(ctx);  // OpenSSL cleanses the key state
    if (!done) primitive_failed("ChaCha20");
  }
};

}  // namespace

Result<std::string> xchacha20poly1305_encrypt_base64(std::span<const std::uint8_t> key,
                                                    std::span<const std::uint8_t> nonce,
                                                    std::span<const std::uint8_t> plaintext,
                                                    std::span<const std::uint8_t> associated_data) {
  static_assert(kXChaCha20Poly1305SealPieceBytes % 64 == 0 && kXChaCha20Poly1305SealPieceBytes % 3 == 0);
  if (key.size() != crypto_aead_xchacha20poly1305_ietf_KEYBYTES) return fail("xchacha20poly1305: key must be 32 bytes");
  if (nonce.size() != crypto_aead_xchacha20poly1305_ietf_NPUBBYTES) {
    return fail("xchacha20poly1305: nonce must be 24 bytes");
  }
  ensure_sodium();
  Sealing s(key, nonce);
  s.poly->update(associated_data.data(), associated_data.size());
  poly1305_pad(*s.poly, associated_data.size());

  const std::size_t sealed_size = plaintext.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES;
  std::string text(4 * ((sealed_size + 2) / 3), '\0');
  // A large text: two other threads seal it (keystream and Base64), taking its pieces in turn, and
  // this one takes each piece into the tag as soon as it is there; the tag is a third of the work,
  // so each thread has about as much to do. The pieces start on boundaries of both a ChaCha20 block
  // and a Base64 group; their ciphertext is kept for the tag, and the last bytes short of a group
  // wait for the tag. A smaller text is sealed here alone, a piece at a time.
  const std::size_t first = plaintext.size() >= kSealInPartsFrom ? 0 : plaintext.size();
  const std::size_t rest_size = plaintext.size() - first;
  constexpr std::size_t kPiece = kXChaCha20Poly1305SealPieceBytes;
  constexpr std::size_t kSealers = 2;
  const std::size_t rest_pieces = (rest_size + kPiece - 1) / kPiece;
  // Ciphertext, public: taken from malloc, so the program's operator delete does not wipe its
  // megabytes when it goes.
  const std::unique_ptr<std::uint8_t, decltype(&std::free)> rest(
      rest_size > 0 ? static_cast<std::uint8_t*>(std::malloc(rest_size)) : nullptr, &std::free);
  if (rest_size > 0 && !rest) throw std::bad_alloc();
  std::unique_ptr<std::atomic<bool>[]> piece_done(rest_pieces > 0 ? new std::atomic<bool>[rest_pieces]() : nullptr);
  const auto seal_rest = [&](std::size_t sealer) {
    for (std::size_t j = sealer; j < rest_pieces; j += kSealers) {
      const std::size_t at = j * kPiece;
      const std::size_t n = std::min(kPiece, rest_size - at);
      s.encrypt(rest.get() + at, plaintext.data() + first + at, n, first + at);
      const std::size_t grouped = at + n == rest_size ? n / 3 * 3 : n;
      base64_encode_to(std::span<const std::uint8_t>(rest.get() + at, grouped), text.data() + (first + at) / 3 * 4);
      piece_done[j].store(true, std::memory_order_release);
      piece_done[j].notify_one();
    }
  };
  std::array<std::future<void>, kSealers> rest_sealed;
  for (std::size_t sealer = 0; sealer < kSealers && rest_pieces > 0; ++sealer) {
    try {
      rest_sealed[sealer] = std::async(std::launch::async, seal_rest, sealer);
    } catch (const std::system_error&) {
      seal_rest(sealer);  // no thread to spare: its pieces sealed here, before the tag
    }
  }

  // The ciphertext is public; the piece buffer holds the last piece with the tag after it.
  std::vector<std::uint8_t> piece(std::min(first, kXChaCha20Poly1305SealPieceBytes) + 2 +
                                  crypto_aead_xchacha20poly1305_ietf_ABYTES);
  // `left` bytes of the piece buffer wait to be encoded with the tag after them: a text sealed
  // here alone keeps its last piece there, one sealed in parts the rest's bytes short of a group.
  std::size_t done = 0, written = 0, left = 0;
  while (done < first) {
    const std::size_t n = std::min(kXChaCha20Poly1305SealPieceBytes, first - done);
    s.encrypt(piece.data(), plaintext.data() + done, n, done);
    s.poly->update(piece.data(), n);
    done += n;
    if (done == plaintext.size()) {
      left = n;
      break;
    }
    written += base64_encode_to(std::span<const std::uint8_t>(piece.data(), n), text.data() + written);
  }
  if (rest_size > 0) {
    for (std::size_t j = 0; j < rest_pieces; ++j) {
      piece_done[j].wait(false, std::memory_order_acquire);
      const std::size_t at = j * kPiece;
      s.poly->update(rest.get() + at, std::min(kPiece, rest_size - at));
    }
    for (auto& sealed : rest_sealed)
      if (sealed.valid()) sealed.get();
    written += rest_size / 3 * 4;
    left = rest_size % 3;
    std::copy(rest.get() + (rest_size - left), rest.get() + rest_size, piece.data());
  }
  poly1305_pad(*s.poly, plaintext.size());
  poly1305_length(*s.poly, associated_data.size());
  poly1305_length(*s.poly, plaintext.size());
  s.poly->final(piece.data() + left);
  written += base64_encode_to(std::span<const std::uint8_t>(piece.data(), left + crypto_aead_xchacha20poly1305_ietf_ABYTES),
                              text.data() + written);
  text.resize(written);
  return text;
}

namespace {

// A large ciphertext opened as libsodium opens it: two other threads decrypt its pieces, taking
// the next one not yet taken, while this one works out the tag over the whole ciphertext (a third
// of the work) and then takes pieces too, so no thread waits on another. Nothing is handed out
// unless the tag matches; a plaintext decrypted under a wrong tag is wiped with its buffer.
template <typename Plaintext>
Result<Plaintext> decrypt_in_parts(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                                   std::span<const std::uint8_t> ciphertext,
                                   std::span<const std::uint8_t> associated_data) {
  const std::size_t size = ciphertext.size() - crypto_aead_xchacha20poly1305_ietf_ABYTES;
  Sealing s(key, nonce);

  Plaintext plaintext;
  plaintext.resize(size + 1);  // as the one-shot opening: one spare byte
  auto* const out = reinterpret_cast<std::uint8_t*>(plaintext.data());
  constexpr std::size_t kPiece = kXChaCha20Poly1305SealPieceBytes;
  constexpr std::size_t kOpeners = 2;
  const std::size_t pieces = (size + kPiece - 1) / kPiece;
  std::atomic<std::size_t> next_piece{0};
  const auto open_pieces = [&] {
    for (std::size_t j; (j = next_piece.fetch_add(1, std::memory_order_relaxed)) < pieces;) {
      const std::size_t at = j * kPiece;
      s.encrypt(out + at, ciphertext.data() + at, std::min(kPiece, size - at), at);
    }
  };
  std::array<std::future<void>, kOpeners> opened;
  for (auto& opener : opened) {
    try {
      opener = std::async(std::launch::async, open_pieces);
    } catch (const std::system_error&) {
      break;  // no thread to spare: the pieces left are opened here after the tag
    }
  }
  s.poly->update(associated_data.data(), associated_data.size());
  poly1305_pad(*s.poly, associated_data.size());
  s.poly->update(ciphertext.data(), size);
  poly1305_pad(*s.poly, size);
  poly1305_length(*s.poly, associated_data.size());
  poly1305_length(*s.poly, size);
  std::uint8_t tag[crypto_aead_xchacha20poly1305_ietf_ABYTES];
  s.poly->final(tag);
  open_pieces();
  for (auto& opener : opened)
    if (opener.valid()) opener.get();
  const bool authentic = crypto_verify_16(tag, ciphertext.data() + size) == 0;
  sodium_memzero(tag, sizeof tag);
  if (!authentic) return fail("xchacha20poly1305: decryption failed");
  plaintext.resize(size);
  return plaintext;
}

// The opening into either kind of secret buffer (both have data(), resize() and wipe themselves).
template <typename Plaintext>
Result<Plaintext> xchacha20poly1305_decrypt_into(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                                                 std::span<const std::uint8_t> ciphertext,
                                                 std::span<const std::uint8_t> associated_data) {
  if (key.size() != crypto_aead_xchacha20poly1305_ietf_KEYBYTES) return fail("xchacha20poly1305: key must be 32 bytes");
  if (nonce.size() != crypto_aead_xchacha20poly1305_ietf_NPUBBYTES) {
    return fail("xchacha20poly1305: nonce must be 24 bytes");
  }
  if (ciphertext.size() < crypto_aead_xchacha20poly1305_ietf_ABYTES) return fail("xchacha20poly1305: decryption failed");
  ensure_sodium();
  const std::size_t text_size = ciphertext.size() - crypto_aead_xchacha20poly1305_ietf_ABYTES;
  if (text_size >= kSealInPartsFrom) return decrypt_in_parts<Plaintext>(key, nonce, ciphertext, associated_data);
  // One spare byte so the buffer has storage even for an empty plaintext.
  Plaintext plaintext;
  plaintext.resize(text_size + 1);
  unsigned long long plaintext_length = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(reinterpret_cast<std::uint8_t*>(plaintext.data()), &plaintext_length,
                                                 nullptr, ciphertext.data(), ciphertext.size(), associated_data.data(),
                                                 associated_data.size(), nonce.data(), key.data()) != 0) {
    return fail("xchacha20poly1305: decryption failed");
  }
  plaintext.resize(static_cast<std::size_t>(plaintext_length));
  return plaintext;
}

}  // namespace

Result<SecretBytes> xchacha20poly1305_decrypt(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                                              std::span<const std::uint8_t> ciphertext,
                                              std::span<const std::uint8_t> associated_data) {
  return xchacha20poly1305_decrypt_into<SecretBytes>(key, nonce, ciphertext, associated_data);
}

Result<SecretString> xchacha20poly1305_decrypt_text(std::span<const std::uint8_t> key,
                                                    std::span<const std::uint8_t> nonce,
                                                    std::span<const std::uint8_t> ciphertext,
                                                    std::span<const std::uint8_t> associated_data) {
  return xchacha20poly1305_decrypt_into<SecretString>(key, nonce, ciphertext, associated_data);
}

// ---------------------------------------------------------------------------------------------
// Digests and MACs

Sha256Digest sha256(std::span<const std::uint8_t> data) {
  // OpenSSL's SHA-256 uses the CPU's SHA extensions; vault files are hashed whole on every save.
  Sha256Digest digest{};
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
      length != digest.size()) {
    std::fputs("tessaryn: SHA-256 failed\n", stderr);
    std::abort();
  }
  return digest;
}

namespace {
[[noreturn]] void sha256_failed() {
  std::fputs("tessaryn: SHA-256 failed\n", stderr);
  std::abort();
}
}  // namespace

Sha256Stream::Sha256Stream() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr || EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1) sha256_failed();
}
Sha256Stream::~Sha256Stream() { EVP_MD_CTX_free(ctx_); }
Sha256Stream::Sha256Stream(Sha256Stream&& other) noexcept : ctx_(std::exchange(other.ctx_, nullptr)) {}
Sha256Stream& Sha256Stream::operator=(Sha256Stream&& other) noexcept {
  std::swap(ctx_, other.ctx_);
  return *this;
}
void Sha256Stream::update(std::span<const std::uint8_t> data) {
  if (data.empty()) return;
  if (ctx_ == nullptr || EVP_DigestUpdate(ctx_, data.data(), data.size()) != 1) sha256_failed();
}
Sha256Stream Sha256Stream::copy() const {
  Sha256Stream other(EVP_MD_CTX_new());
  if (ctx_ == nullptr || other.ctx_ == nullptr || EVP_MD_CTX_copy_ex(other.ctx_, ctx_) != 1) sha256_failed();
  return other;
}
Sha256Digest Sha256Stream::finish() {
  Sha256Digest digest{};
  unsigned int length = 0;
  if (ctx_ == nullptr || EVP_DigestFinal_ex(ctx_, digest.data(), &length) != 1 || length != digest.size())
    sha256_failed();
  return digest;
}

Sha256Digest hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
  crypto_auth_hmacsha256_state state;
  hmac_sha256_init(state, key);
  crypto_auth_hmacsha256_update(&state, data.data(), data.size());
  Sha256Digest mac{};
  crypto_auth_hmacsha256_final(&state, mac.data());
  sodium_memzero(&state, sizeof state);
  return mac;
}

Sha1Digest sha1(std::span<const std::uint8_t> data) {
  Sha1Digest digest{};
  unsigned int length = 0;
  if (EVP_Digest(nonnull(data), data.size(), digest.data(), &length, EVP_sha1(), nullptr) != 1 ||
      length != digest.size()) {
    fatal("OpenSSL SHA-1 failed");
  }
  return digest;
}

Sha1Digest hmac_sha1(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
  if (key.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) fatal("HMAC-SHA1 key too long");
  Sha1Digest mac{};
  unsigned int length = 0;
  if (HMAC(EVP_sha1(), nonnull(key), static_cast<int>(key.size()), nonnull(data), data.size(), mac.data(), &length) ==
          nullptr ||
      length != mac.size()) {
    fatal("OpenSSL HMAC-SHA1 failed");
  }
  return mac;
}

bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

// ---------------------------------------------------------------------------------------------
// HKDF-SHA256

SecretBytes hkdf_sha256_extract(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm) {
  static const std::array<std::uint8_t, crypto_auth_hmacsha256_BYTES> kZeroSalt{};
  crypto_auth_hmacsha256_state state;
  hmac_sha256_init(state, salt.empty() ? std::span<const std::uint8_t>(kZeroSalt) : salt);
  crypto_auth_hmacsha256_update(&state, ikm.data(), ikm.size());
  SecretBytes prk(crypto_auth_hmacsha256_BYTES);
  crypto_auth_hmacsha256_final(&state, prk.data());
  sodium_memzero(&state, sizeof state);
  return prk;
}

Result<SecretBytes> hkdf_sha256_expand(std::span<const std::uint8_t> prk, std::span<const std::uint8_t> info,
                                       std::size_t length) {
  if (length > kHkdfSha256MaxOutput) return fail("hkdf: output length too large");
  SecretBytes okm(length);
  SecretBytes block(crypto_auth_hmacsha256_BYTES);  // T(i)
  std::size_t done = 0;
  for (std::uint8_t counter = 1; done < length; ++counter) {
    // T(i) = HMAC(PRK, T(i-1) || info || i), with T(0) empty.
    crypto_auth_hmacsha256_state state;
    hmac_sha256_init(state, prk);
    if (counter > 1) crypto_auth_hmacsha256_update(&state, block.data(), block.size());
    crypto_auth_hmacsha256_update(&state, info.data(), info.size());
    crypto_auth_hmacsha256_update(&state, &counter, 1);
    crypto_auth_hmacsha256_final(&state, block.data());
    sodium_memzero(&state, sizeof state);
    const std::size_t take = std::min(block.size(), length - done);
    std::copy_n(block.data(), take, okm.data() + done);
    done += take;
  }
  return okm;
}

Result<SecretBytes> hkdf_sha256(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm,
                                std::span<const std::uint8_t> info, std::size_t length) {
  if (length > kHkdfSha256MaxOutput) return fail("hkdf: output length too large");
  const SecretBytes prk = hkdf_sha256_extract(salt, ikm);
  return hkdf_sha256_expand(prk.span(), info, length);
}

// ---------------------------------------------------------------------------------------------
// Ed25519

Result<Ed25519KeyPair> ed25519_keypair_from_seed(std::span<const std::uint8_t> seed) {
  if (seed.size() != crypto_sign_SEEDBYTES) return fail("ed25519: seed must be 32 bytes");
  ensure_sodium();
  Ed25519KeyPair pair;
  pair.secret_key = SecretBytes(crypto_sign_SECRETKEYBYTES);
  crypto_sign_seed_keypair(pair.public_key.data(), pair.secret_key.data(), seed.data());
  return pair;
}

Result<Ed25519PublicKey> ed25519_public_key_from_seed(std::span<const std::uint8_t> seed) {
  auto pair = ed25519_keypair_from_seed(seed);
  if (!pair) return fail(pair.error());
  return pair->public_key;  // pair->secret_key is wiped when `pair` goes
}

Result<Ed25519Signature> ed25519_sign(std::span<const std::uint8_t> seed, std::span<const std::uint8_t> message) {
  auto pair = ed25519_keypair_from_seed(seed);
  if (!pair) return fail(pair.error());
  return ed25519_sign(*pair, message);
}

Ed25519Signature ed25519_sign(const Ed25519KeyPair& key_pair, std::span<const std::uint8_t> message) {
  if (key_pair.secret_key.size() != crypto_sign_SECRETKEYBYTES) fatal("ed25519: key pair without a secret key");
  ensure_sodium();
  Ed25519Signature signature{};
  crypto_sign_detached(signature.data(), nullptr, message.data(), message.size(), key_pair.secret_key.data());
  return signature;
}

bool ed25519_verify(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t> signature) noexcept {
  if (public_key.size() != crypto_sign_PUBLICKEYBYTES || signature.size() != crypto_sign_BYTES) return false;
  ensure_sodium();
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(), public_key.data()) == 0;
}

// ---------------------------------------------------------------------------------------------
// BLAKE3

namespace {

template <typename Out>
Out blake3_finish(blake3_hasher& hasher, std::span<const std::uint8_t> data, std::size_t output_length) {
  blake3_hasher_update(&hasher, data.data(), data.size());
  Out out(output_length);
  blake3_hasher_finalize(&hasher, out.data(), output_length);
  secure_wipe(&hasher, sizeof hasher);  // the keyed and derive-key states hold key material
  return out;
}

}  // namespace

std::vector<std::uint8_t> blake3_hash(std::span<const std::uint8_t> data, std::size_t output_length) {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  return blake3_finish<std::vector<std::uint8_t>>(hasher, data, output_length);
}

std::vector<std::uint8_t> blake3_hash_of_pieces(std::span<const std::span<const std::uint8_t>> pieces,
                                                std::size_t output_length) {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  for (const auto piece : pieces) blake3_hasher_update(&hasher, piece.data(), piece.size());
  return blake3_finish<std::vector<std::uint8_t>>(hasher, {}, output_length);
}

Result<SipHash128> siphash128(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
  if (key.size() != kSipHashKeyBytes) return fail("siphash: key must be 16 bytes");
  SipHash128 out{};
  crypto_shorthash_siphashx24(out.data(), data.data(), data.size(), key.data());
  return out;
}

Result<std::vector<std::uint8_t>> blake3_keyed_hash(std::span<const std::uint8_t> key,
                                                    std::span<const std::uint8_t> data, std::size_t output_length) {
  if (key.size() != BLAKE3_KEY_LEN) return fail("blake3: key must be 32 bytes");
  blake3_hasher hasher;
  blake3_hasher_init_keyed(&hasher, key.data());
  return blake3_finish<std::vector<std::uint8_t>>(hasher, data, output_length);
}

SecretBytes blake3_derive_key(std::string_view context, std::span<const std::uint8_t> key_material,
                              std::size_t output_length) {
  blake3_hasher hasher;
  blake3_hasher_init_derive_key_raw(&hasher, context.data(), context.size());
  return blake3_finish<SecretBytes>(hasher, key_material, output_length);
}

}  // namespace tessaryn
