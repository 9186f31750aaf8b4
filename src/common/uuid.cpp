/*
 * Builds a UUID text from sixteen random bytes, and tests by position whether a given text has
 * that shape; the two functions share no state.
 */
#include "common/uuid.hpp"

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

namespace tessaryn {

std::string new_uuid_v4(RandomSource& random) {
  std::array<std::uint8_t, 16> bytes{};
  if (Status filled = random.fill(bytes); !filled) {
    std::fputs(fmt::format("could not retrieve random bytes for uuid: {}\n", filled.error()).c_str(), stderr);
    std::fflush(stderr);
    std::abort();
  }
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  // Only the low six bits stay random, so the first digit of byte 8 is 8, 9, a or b: 0xff becomes
  // 0xbf.
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant 10xx
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // The index counts bytes, not characters: hyphens before bytes 4, 6, 8 and 10 land at text
    // positions 8, 13, 18 and 23, the ones is_uuid_text tests.
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(kDigits[bytes[i] >> 4]);
    text.push_back(kDigits[bytes[i] & 0x0F]);
  }
  return text;
}

bool is_uuid_text(std::string_view text) noexcept {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

}  // namespace tessaryn
