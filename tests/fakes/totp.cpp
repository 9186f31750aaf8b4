/*
 * Produces one-time codes through the server's own routine and converts bytes to and from Base64.
 * The decoder and encoder share one alphabet and work in groups of four characters for up to three
 * bytes.
 */
#include "fakes/totp.hpp"

#include <stdexcept>

#include "server/sync/accounts.hpp"

namespace tessaryn::fakes {

std::string totp_code(std::span<const std::uint8_t> secret, std::int64_t unix_seconds, int digits) {
  if (digits < 1 || digits > 9) throw std::invalid_argument("totp_code: 1 to 9 digits");
  // The server's own code, so what tests type is what it checks.
  return server::totp_code_at_step(secret, unix_seconds / kTotpStepSeconds, digits);
}

namespace {
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}

// Empty text succeeds with no bytes. On failure, out may hold the groups decoded so far, so
// callers must check the result first.
bool decode_base64(std::string_view text, std::vector<std::uint8_t>& out) {
  out.clear();
  if (text.size() % 4 != 0) return false;
  for (std::size_t i = 0; i < text.size(); i += 4) {
    std::uint32_t group = 0;
    int pad = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      const char c = text[i + j];
      if (c == '=') {
        // Padding only at the end, at most two.
        if (i + 4 != text.size() || j < 2) return false;
        ++pad;
        // Padding shifts in zeros so the earlier characters keep their places.
        group <<= 6;
        continue;
      }
      if (pad > 0) return false;
      const auto at = kAlphabet.find(c);
      if (at == std::string_view::npos) return false;
      group = (group << 6) | static_cast<std::uint32_t>(at);
    }
    // For "aGk=" the values 26, 6, 36 and 0 form 0x686900: 0x68 and 0x69 are "hi", and the one pad
    // drops the last byte.
    out.push_back(static_cast<std::uint8_t>(group >> 16));
    if (pad < 2) out.push_back(static_cast<std::uint8_t>(group >> 8));
    if (pad < 1) out.push_back(static_cast<std::uint8_t>(group));
  }
  return true;
}

std::string encode_base64(std::span<const std::uint8_t> bytes) {
  std::string out;
  // Rounds up to whole groups: two bytes need four characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    std::uint32_t group = static_cast<std::uint32_t>(bytes[i]) << 16;
    if (n > 1) group |= static_cast<std::uint32_t>(bytes[i + 1]) << 8;
    if (n > 2) group |= bytes[i + 2];
    out += kAlphabet[(group >> 18) & 63];
    out += kAlphabet[(group >> 12) & 63];
    out += n > 1 ? kAlphabet[(group >> 6) & 63] : '=';
    out += n > 2 ? kAlphabet[group & 63] : '=';
  }
  return out;
}

}  // namespace tessaryn::fakes
