#include "common/encoding.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <array>
#include <cstring>
#include <future>
#include <optional>
#include <sodium.h>

namespace tessaryn {
namespace {

constexpr const char* kInvalidBase64 = "invalid base64";
constexpr const char* kInvalidBase64Url = "invalid base64url";
constexpr const char* kInvalidHex = "invalid hex";
constexpr const char* kInvalidBase32 = "invalid base32";

int base64_variant(bool url_safe, bool padded) {
  if (url_safe) return padded ? sodium_base64_VARIANT_URLSAFE : sodium_base64_VARIANT_URLSAFE_NO_PADDING;
  return padded ? sodium_base64_VARIANT_ORIGINAL : sodium_base64_VARIANT_ORIGINAL_NO_PADDING;
}

// Encodes into any contiguous char buffer with resize(); libsodium's encoder is constant-time.
template <typename Text>
Text base64_encode_into(std::span<const std::uint8_t> bytes, int variant) {
  Text text;
  const std::size_t encoded_len = sodium_base64_ENCODED_LEN(bytes.size(), variant);  // includes the NUL
  text.resize(encoded_len);
  sodium_bin2base64(text.data(), encoded_len, bytes.data(), bytes.size(), variant);
  text.resize(encoded_len - 1);
  return text;
}

// libsodium 1.0.18 passes the text's chars to its digit mapping as signed values, so every byte
// from 0x80 up reads as the digit '/' (or '_'). Refuse those bytes first, without branching on
// them (the text may be a key).
bool has_high_bit_byte(std::string_view text) {
  unsigned high = 0;
  for (char c : text) high |= static_cast<unsigned char>(c);
  return (high & 0x80u) != 0;
}

// libsodium's decoder is strict otherwise: no ignored characters, and with b64_end null it fails
// unless the whole text is consumed; it requires exact padding for the padded variants, refuses '='
// for the unpadded ones and refuses non-zero trailing bits.
template <typename Bytes>
Result<Bytes> base64_decode_into(std::string_view text, int variant, const char* error) {
  if (has_high_bit_byte(text)) return fail(error);
  Bytes out;
  const std::size_t max_len = text.size() / 4 * 3 + 3;
  out.resize(max_len);
  std::size_t out_len = 0;
  if (sodium_base642bin(out.data(), max_len, text.data(), text.size(), nullptr, &out_len, nullptr, variant) != 0) {
    return fail(error);
  }
  out.resize(out_len);
  return out;
}

template <typename Bytes>
Result<Bytes> hex_decode_into(std::string_view text) {
  if (text.size() % 2 != 0) return fail(kInvalidHex);
  Bytes out;
  if (text.empty()) return out;  // libsodium must not get a null buffer
  out.resize(text.size() / 2);
  std::size_t out_len = 0;
  if (sodium_hex2bin(out.data(), out.size(), text.data(), text.size(), nullptr, &out_len, nullptr) != 0 ||
      out_len != text.size() / 2) {
    return fail(kInvalidHex);
  }
  return out;
}

constexpr char kBase32Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

// The 5-bit value of a Base32 digit (either case), or -1; branch-free on the character so secret
// texts do not leak through timing.
int base32_value(unsigned char c) {
  const int ch = c;
  // Each mask is -1 when ch lies in the range, else 0 (both differences negative only inside).
  const int in_upper = ((('A' - 1) - ch) & (ch - ('Z' + 1))) >> 8;
  const int in_lower = ((('a' - 1) - ch) & (ch - ('z' + 1))) >> 8;
  const int in_digit = ((('2' - 1) - ch) & (ch - ('7' + 1))) >> 8;
  int value = -1;
  value ^= in_upper & ((ch - 'A') ^ value);
  value ^= in_lower & ((ch - 'a') ^ value);
  value ^= in_digit & ((ch - '2' + 26) ^ value);
  return value;
}

template <typename Bytes>
Result<Bytes> base32_decode_into(std::string_view text) {
  // Lengths 1, 3 and 6 (mod 8) cannot come from whole bytes.
  const std::size_t rest = text.size() % 8;
  if (rest == 1 || rest == 3 || rest == 6) return fail(kInvalidBase32);
  Bytes out;
  out.resize(text.size() * 5 / 8);
  std::size_t n = 0;
  std::uint32_t acc = 0;
  unsigned bits = 0;
  int bad = 0;
  for (char c : text) {
    const int v = base32_value(static_cast<unsigned char>(c));
    bad |= v;  // only -1 sets the sign bit
    acc = (acc << 5) | static_cast<std::uint32_t>(v & 0x1F);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out[n++] = static_cast<std::uint8_t>(acc >> bits);
      acc &= (1u << bits) - 1;
    }
  }
  if (bad < 0 || acc != 0) return fail(kInvalidBase32);  // acc holds the trailing bits now
  return out;
}

}  // namespace

namespace {

// Public data (ciphertexts, nonces, salts, public keys) takes a table-driven encoder: the vault's
// ciphertext is megabytes at every save. Secrets go through base64_encode_secret, which keeps
// libsodium's constant-time encoder.
constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The two digits of every 12-bit value, in memory order.
constexpr std::array<std::array<char, 2>, 4096> make_base64_pairs() {
  std::array<std::array<char, 2>, 4096> t{};
  for (std::size_t v = 0; v < t.size(); ++v) t[v] = {kBase64Alphabet[v >> 6], kBase64Alphabet[v & 63]};
  return t;
}
constexpr auto kBase64Pairs = make_base64_pairs();

void put_pair(char* out, std::uint64_t twelve_bits) { std::memcpy(out, kBase64Pairs[twelve_bits & 0xFFF].data(), 2); }

// Whole groups of three bytes, then the padded last group.
std::size_t base64_encode_tail(const std::uint8_t* in, std::size_t n, char* out) {
  std::size_t i = 0, o = 0;
  for (; i + 3 <= n; i += 3, o += 4) {
    const std::uint64_t v = std::uint64_t{in[i]} << 16 | std::uint64_t{in[i + 1]} << 8 | in[i + 2];
    put_pair(out + o, v >> 12);
    put_pair(out + o + 2, v);
  }
  if (i < n) {
    const bool two = i + 1 < n;
    const std::uint32_t v = std::uint32_t{in[i]} << 16 | (two ? std::uint32_t{in[i + 1]} << 8 : 0u);
    out[o] = kBase64Alphabet[v >> 18];
    out[o + 1] = kBase64Alphabet[(v >> 12) & 63];
    out[o + 2] = two ? kBase64Alphabet[(v >> 6) & 63] : '=';
    out[o + 3] = '=';
    o += 4;
  }
  return o;
}

// Six bytes from one eight-byte read, as four pairs written at once.
std::size_t base64_encode_words(const std::uint8_t* in, std::size_t n, char* out) {
  std::size_t i = 0, o = 0;
  for (; i + 8 <= n; i += 6, o += 8) {
    std::uint64_t x;
    std::memcpy(&x, in + i, 8);
    x = __builtin_bswap64(x);
    char digits[8];
    put_pair(digits, x >> 52);
    put_pair(digits + 2, x >> 40);
    put_pair(digits + 4, x >> 28);
    put_pair(digits + 6, x >> 16);
    std::memcpy(out + o, digits, 8);
  }
  return o + base64_encode_tail(in + i, n - i, out + o);
}

#if defined(__x86_64__)
// 24 bytes to 32 digits per step with AVX2: each lane's twelve bytes are spread to four 32-bit
// words of three, cut into four 6-bit indexes by two multiplies, and the indexes become digits by
// adding the offset of their range of the alphabet (A-Z, a-z, 0-9, "+", "/").
__attribute__((target("avx2"))) std::size_t base64_encode_avx2(const std::uint8_t* in, std::size_t n, char* out) {
  std::size_t i = 0, o = 0;
  const __m256i spread = _mm256_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10,  //
                                          1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
  const __m256i offsets = _mm256_setr_epi8(71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 65, 0, 0,  //
                                           71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 65, 0, 0);
  // 32 bytes must be readable from every step's start: the second lane reads at i + 12.
  for (; i + 32 <= n; i += 24, o += 32) {
    const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i + 12));
    const __m256i v = _mm256_shuffle_epi8(_mm256_inserti128_si256(_mm256_castsi128_si256(low), high, 1), spread);
    const __m256i ac = _mm256_mulhi_epu16(_mm256_and_si256(v, _mm256_set1_epi32(0x0FC0FC00)),
                                          _mm256_set1_epi32(0x04000040));
    const __m256i bd = _mm256_mullo_epi16(_mm256_and_si256(v, _mm256_set1_epi32(0x003F03F0)),
                                          _mm256_set1_epi32(0x01000010));
    const __m256i index = _mm256_or_si256(ac, bd);
    // Range 0 for A-Z, 1 for a-z, 2..11 for the digits, 12 for "+" and 13 for "/".
    __m256i range = _mm256_subs_epu8(index, _mm256_set1_epi8(51));
    range = _mm256_or_si256(range, _mm256_and_si256(_mm256_cmpgt_epi8(_mm256_set1_epi8(26), index),
                                                    _mm256_set1_epi8(13)));
    const __m256i digits = _mm256_add_epi8(_mm256_shuffle_epi8(offsets, range), index);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + o), digits);
  }
  return o + base64_encode_words(in + i, n - i, out + o);
}
#endif

}  // namespace

std::size_t base64_encode_to(std::span<const std::uint8_t> bytes, char* out) {
#if defined(__x86_64__)
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2) return base64_encode_avx2(bytes.data(), bytes.size(), out);
#endif
  return base64_encode_words(bytes.data(), bytes.size(), out);
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  std::string text(4 * ((bytes.size() + 2) / 3), '\0');
  text.resize(base64_encode_to(bytes, text.data()));
  return text;
}

SecretString base64_encode_secret(std::span<const std::uint8_t> bytes) {
  WipedString text = base64_encode_into<WipedString>(bytes, base64_variant(false, true));
  SecretString secret(std::string_view(text.data(), text.size()));
  return secret;  // `text` wipes itself on release
}

namespace {

// The 6-bit value of each byte of the standard alphabet, -1 for every other byte.
constexpr std::array<std::int8_t, 256> make_base64_values() {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < alphabet.size(); ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}
constexpr auto kBase64Values = make_base64_values();

#if defined(__x86_64__)
// 32 digits to 24 bytes per step with AVX2, while whole steps of alphabet digits last (no padding,
// nothing else): each digit's two nibbles are looked up in tables whose bits agree only for a
// byte outside the alphabet, the digits become their 6-bit values by adding the offset of their
// range, and two multiply-adds and two shuffles pack four values into three bytes. Returns the
// digits read, a multiple of 32; each step stores 32 bytes, so `room` must reach 8 past them.
__attribute__((target("avx2"))) std::size_t base64_decode_avx2(const unsigned char* in, std::size_t n,
                                                              std::uint8_t* out, std::size_t room) {
  const __m256i lut_lo = _mm256_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A,
                                          0x1B, 0x1B, 0x1B, 0x1A,  //
                                          0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A,
                                          0x1B, 0x1B, 0x1B, 0x1A);
  const __m256i lut_hi = _mm256_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10,
                                          0x10, 0x10, 0x10, 0x10,  //
                                          0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10,
                                          0x10, 0x10, 0x10, 0x10);
  const __m256i lut_roll = _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0,  //
                                            0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m256i mask_2f = _mm256_set1_epi8(0x2F);
  const __m256i pack = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1,  //
                                        2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, -1, -1);
  std::size_t i = 0, o = 0;
  for (; i + 32 <= n && o + 32 <= room; i += 32, o += 24) {
    __m256i digits = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
    const __m256i hi_nibbles = _mm256_and_si256(_mm256_srli_epi32(digits, 4), mask_2f);
    const __m256i lo_nibbles = _mm256_and_si256(digits, mask_2f);
    const __m256i hi = _mm256_shuffle_epi8(lut_hi, hi_nibbles);
    const __m256i lo = _mm256_shuffle_epi8(lut_lo, lo_nibbles);
    if (!_mm256_testz_si256(lo, hi)) break;  // a byte outside the alphabet: the digit loop below decides
    const __m256i roll = _mm256_shuffle_epi8(lut_roll, _mm256_add_epi8(_mm256_cmpeq_epi8(digits, mask_2f), hi_nibbles));
    digits = _mm256_add_epi8(digits, roll);
    const __m256i pairs = _mm256_maddubs_epi16(digits, _mm256_set1_epi32(0x01400140));
    const __m256i words = _mm256_madd_epi16(pairs, _mm256_set1_epi32(0x00011000));
    const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(words, pack), lanes);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + o), bytes);
  }
  return i;
}
#endif

// The strict decoder: the bytes of the `n` digits at `s` written at `out`, which has room for
// n / 4 * 3 + 2 of them, and their count; nothing when the digits are not Base64.
std::optional<std::size_t> decode_base64_at(const unsigned char* s, std::size_t n, std::uint8_t* out,
                                            std::size_t room) {
  std::size_t i = 0, o = 0;
#if defined(__x86_64__)
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2 && n >= 64) {
    i = base64_decode_avx2(s, n, out, room);
    o = i / 4 * 3;
  }
#endif
  while (i + 4 <= n) {
    const int a = kBase64Values[s[i]], b = kBase64Values[s[i + 1]], c = kBase64Values[s[i + 2]],
              d = kBase64Values[s[i + 3]];
    if ((a | b | c | d) < 0) break;
    const auto v = static_cast<std::uint32_t>(a << 18 | b << 12 | c << 6 | d);
    out[o] = static_cast<std::uint8_t>(v >> 16);
    out[o + 1] = static_cast<std::uint8_t>(v >> 8);
    out[o + 2] = static_cast<std::uint8_t>(v);
    o += 3;
    i += 4;
  }
  // At most three more digits, then exactly the padding their bit count calls for, then the end.
  std::uint32_t acc = 0;
  std::size_t digits = 0;
  while (i < n && digits < 4 && kBase64Values[s[i]] >= 0) {
    acc = (acc << 6) | static_cast<std::uint32_t>(kBase64Values[s[i]]);
    ++digits;
    ++i;
  }
  std::size_t padding = 0;
  if (digits == 2) {
    if ((acc & 0xF) != 0) return std::nullopt;
    out[o++] = static_cast<std::uint8_t>(acc >> 4);
    padding = 2;
  } else if (digits == 3) {
    if ((acc & 0x3) != 0) return std::nullopt;
    out[o++] = static_cast<std::uint8_t>(acc >> 10);
    out[o++] = static_cast<std::uint8_t>(acc >> 2);
    padding = 1;
  } else if (digits != 0) {
    return std::nullopt;
  }
  for (; padding > 0; --padding, ++i)
    if (i >= n || s[i] != '=') return std::nullopt;
  if (i != n) return std::nullopt;
  return o;
}

}  // namespace

Result<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  // Public data only (ciphertexts, nonces, salts), like base64_encode: a table-driven decoder,
  // several times faster than libsodium's constant-time one on a vault-sized ciphertext, and just
  // as strict (exact padding, nothing outside the alphabet, zero trailing bits).
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 2);
  const std::optional<std::size_t> written =
      decode_base64_at(reinterpret_cast<const unsigned char*>(text.data()), text.size(), out.data(), out.size());
  if (!written) return fail(kInvalidBase64);
  out.resize(*written);
  return out;
}

namespace {

// Digits are decoded a piece at a time, a multiple of the wide step's 32.
constexpr std::size_t kBase64Piece = 64 * 1024;

// Whether the `n` digits at `s` decode to `bytes` exactly, padding only at their end. (Digits that
// are not the end of the text and end in padding decode to too few bytes.)
bool base64_digits_equal(const unsigned char* s, std::size_t n, std::span<const std::uint8_t> bytes) {
  std::array<std::uint8_t, kBase64Piece / 4 * 3 + 2> piece;
  std::size_t at = 0, compared = 0;
  while (at < n) {
    const std::size_t length = std::min(kBase64Piece, n - at);
    const std::optional<std::size_t> got = decode_base64_at(s + at, length, piece.data(), piece.size());
    if (!got) return false;
    if (at + length < n && *got != length / 4 * 3) return false;
    if (*got > bytes.size() - compared || !std::equal(piece.begin(), piece.begin() + *got, bytes.begin() + compared))
      return false;
    compared += *got;
    at += length;
  }
  return compared == bytes.size();
}

}  // namespace

bool base64_equals(std::string_view text, std::span<const std::uint8_t> bytes) {
  const std::size_t n = text.size();
  if (n % 4 != 0 || n / 4 * 3 < bytes.size() || n / 4 * 3 > bytes.size() + 2) return false;
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  // A text of megabytes (a whole vault file) is decoded in two halves at once; below that a
  // thread costs more than it saves.
  constexpr std::size_t kHalvesFrom = 1 << 20;
  if (n < kHalvesFrom) return base64_digits_equal(s, n, bytes);
  const std::size_t cut = n / 2 / kBase64Piece * kBase64Piece;
  const std::size_t head = cut / 4 * 3;
  std::future<bool> second = std::async(std::launch::async | std::launch::deferred, [&] {
    return base64_digits_equal(s + cut, n - cut, bytes.subspan(head));
  });
  const bool first = base64_digits_equal(s, cut, bytes.first(head));
  return second.get() && first;
}

Result<SecretBytes> base64_decode_secret(std::string_view text) {
  return base64_decode_into<SecretBytes>(text, base64_variant(false, true), kInvalidBase64);
}

std::string base64url_encode(std::span<const std::uint8_t> bytes, bool padded) {
  return base64_encode_into<std::string>(bytes, base64_variant(true, padded));
}

Result<std::vector<std::uint8_t>> base64url_decode(std::string_view text, bool padded) {
  return base64_decode_into<std::vector<std::uint8_t>>(text, base64_variant(true, padded), kInvalidBase64Url);
}

Result<SecretBytes> base64url_decode_secret(std::string_view text, bool padded) {
  return base64_decode_into<SecretBytes>(text, base64_variant(true, padded), kInvalidBase64Url);
}

std::string hex_encode(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return {};
  std::string text(bytes.size() * 2 + 1, '\0');
  sodium_bin2hex(text.data(), text.size(), bytes.data(), bytes.size());
  text.pop_back();
  return text;
}

Result<std::vector<std::uint8_t>> hex_decode(std::string_view text) {
  return hex_decode_into<std::vector<std::uint8_t>>(text);
}

Result<SecretBytes> hex_decode_secret(std::string_view text) { return hex_decode_into<SecretBytes>(text); }

namespace {

// The 5-bit groups of `bytes`, most significant first, each written by `digit`.
template <typename Text, typename Digit>
void base32_encode_into(Text& text, std::span<const std::uint8_t> bytes, Digit digit) {
  text.reserve((bytes.size() * 8 + 4) / 5);
  std::uint32_t acc = 0;
  unsigned bits = 0;
  for (std::uint8_t b : bytes) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      text.push_back(digit((acc >> bits) & 0x1F));
    }
    acc &= (1u << bits) - 1;
  }
  if (bits > 0) text.push_back(digit((acc << (5 - bits)) & 0x1F));
  secure_wipe(&acc, sizeof acc);
}

}  // namespace

std::string base32_encode(std::span<const std::uint8_t> bytes) {
  std::string text;
  base32_encode_into(text, bytes, [](std::uint32_t v) { return kBase32Alphabet[v]; });
  return text;
}

SecretString base32_encode_secret(std::span<const std::uint8_t> bytes) {
  WipedString text;
  // Each 5-bit value becomes its digit by arithmetic, never an index: 'A' + v for v < 26, and
  // '2' + (v - 26) above, chosen with a mask made from the sign of 25 - v.
  base32_encode_into(text, bytes, [](std::uint32_t v) {
    const std::uint32_t above = (25u - v) >> 31;  // 1 when v > 25
    return static_cast<char>('A' + v + (above * static_cast<std::uint32_t>('2' - 'A' - 26)));
  });
  return SecretString(std::string_view(text.data(), text.size()));
}

Result<std::vector<std::uint8_t>> base32_decode(std::string_view text) {
  return base32_decode_into<std::vector<std::uint8_t>>(text);
}

Result<SecretBytes> base32_decode_secret(std::string_view text) { return base32_decode_into<SecretBytes>(text); }

std::string percent_encode_path_segment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                            c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

Result<std::string> url_path_segment(std::string_view value) {
  if (value.find_first_not_of('.') == std::string_view::npos) return fail(Error(kPathSegmentInvalid));
  return percent_encode_path_segment(value);
}

}  // namespace tessaryn
