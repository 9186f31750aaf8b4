#pragma once
// Byte/text encodings: Base64 (standard and URL-safe), hex, Base32 (RFC 4648), percent-encoding.
// All decoders are strict: one canonical text per byte string. Error texts never quote the input.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "common/secret.hpp"

namespace tessaryn {

// base64_encode, base64_encode_to and base32_encode look their digits up in tables (fast on
// megabytes of ciphertext, but their memory accesses depend on the bytes): they are for public
// data only, and refuse the bytes of a secret buffer (SecretBytes::span(), SecretString::bytes())
// at compile time. A secret takes the *_secret form, which runs in constant time and answers a
// wiping buffer. The URL-safe and hex encoders are libsodium's constant-time ones.

// Standard alphabet (A-Z a-z 0-9 + /) with '=' padding.
std::string base64_encode(std::span<const std::uint8_t> bytes);
template <typename T>
std::string base64_encode(SecretSpan<T>) = delete;
// The standard padded Base64 of public bytes written at `out`, which has room for
// 4 * ceil(size / 3) characters; returns how many it wrote. A run of pieces whose sizes, all but
// the last, are multiples of 3 gives base64_encode of the whole run.
std::size_t base64_encode_to(std::span<const std::uint8_t> bytes, char* out);
template <typename T>
std::size_t base64_encode_to(SecretSpan<T>, char*) = delete;
// The same, into a secret buffer (for a key that is kept as text, such as a private key seed).
SecretString base64_encode_secret(std::span<const std::uint8_t> bytes);
// Refuses missing or wrong padding, characters outside the alphabet (white space included) and
// non-zero trailing bits. Error: "invalid base64".
Result<std::vector<std::uint8_t>> base64_decode(std::string_view text);
// The same, into a secret buffer (for keys, so decoded secrets never sit in a plain vector).
Result<SecretBytes> base64_decode_secret(std::string_view text);
// Whether `text` is the Base64 (strict, as base64_decode) of the public `bytes`: decoded and
// compared a piece at a time, so nothing the size of the bytes is allocated; a text of megabytes
// in two halves on two threads.
bool base64_equals(std::string_view text, std::span<const std::uint8_t> bytes);

// URL-safe alphabet (A-Z a-z 0-9 - _), with or without '=' padding.
std::string base64url_encode(std::span<const std::uint8_t> bytes, bool padded);
// Strict like base64_decode; `padded` says whether padding is required (true) or refused (false).
// Error: "invalid base64url".
Result<std::vector<std::uint8_t>> base64url_decode(std::string_view text, bool padded);
Result<SecretBytes> base64url_decode_secret(std::string_view text, bool padded);

// Lower-case hex.
std::string hex_encode(std::span<const std::uint8_t> bytes);
// Accepts both cases; refuses odd length and non-hex characters. Error: "invalid hex".
Result<std::vector<std::uint8_t>> hex_decode(std::string_view text);
Result<SecretBytes> hex_decode_secret(std::string_view text);

// RFC 4648 Base32 alphabet A-Z 2-7, upper case, no padding.
std::string base32_encode(std::span<const std::uint8_t> bytes);
template <typename T>
std::string base32_encode(SecretSpan<T>) = delete;
// The same without a table, into a secret buffer (an authenticator seed).
SecretString base32_encode_secret(std::span<const std::uint8_t> bytes);
// Accepts upper and lower case; refuses '=', other characters, impossible lengths and non-zero
// trailing bits. Error: "invalid base32".
Result<std::vector<std::uint8_t>> base32_decode(std::string_view text);
Result<SecretBytes> base32_decode_secret(std::string_view text);

// Unreserved bytes (A-Z a-z 0-9 - . _ ~) kept, every other byte as %XX with upper-case hex.
std::string percent_encode_path_segment(std::string_view text);

inline constexpr std::string_view kPathSegmentInvalid = "path segment invalid";
// A value from outside as exactly one segment of a URL path: percent-encoded as above, and
// refused (kPathSegmentInvalid) when it is empty or only dots, which would name no segment, the
// folder itself or its parent ("." and ".." stay dots in any encoding a server decodes).
Result<std::string> url_path_segment(std::string_view value);

// A byte view of text, for calling the encoders on strings.
inline std::span<const std::uint8_t> text_bytes(std::string_view text) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace tessaryn
