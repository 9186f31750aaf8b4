#pragma once
// RFC 6238 time-based one-time codes (HMAC-SHA1, 30-second steps from the epoch), as an
// authenticator app shows them: what the fake sync and key services accept, and what tests type.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tessaryn::fakes {

inline constexpr std::int64_t kTotpStepSeconds = 30;

// The code of `secret` at `unix_seconds`, `digits` long (zero-padded).
std::string totp_code(std::span<const std::uint8_t> secret, std::int64_t unix_seconds, int digits = 6);
// The same at the fake clock's milliseconds.
inline std::string totp_code_at_ms(std::span<const std::uint8_t> secret, std::int64_t unix_ms) {
  return totp_code(secret, unix_ms / 1000);
}

// Strict standard Base64 with padding; false for anything else.
bool decode_base64(std::string_view text, std::vector<std::uint8_t>& out);
std::string encode_base64(std::span<const std::uint8_t> bytes);

}  // namespace tessaryn::fakes
