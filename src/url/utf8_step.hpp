#pragma once
// The one strict UTF-8 decoding step of this library (the parser's input check and the trimming of
// white space at the ends). Kept to this single function so it can give way to the shared decoder.
#include <cstddef>
#include <optional>
#include <string_view>

namespace tessaryn::url::detail {

// The code point that starts at `pos`, moving `pos` past it; nothing (and `pos` unchanged) for an
// ill-formed sequence: a stray continuation byte, a truncated sequence, an overlong form, a
// surrogate or a value beyond U+10FFFF.
inline std::optional<char32_t> next_code_point(std::string_view text, std::size_t& pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(pos);
  if (lead < 0x80) {
    ++pos;
    return lead;
  }
  std::size_t length = 0;
  char32_t value = 0;
  char32_t least = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, value = lead & 0x1F, least = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, value = lead & 0x0F, least = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, value = lead & 0x07, least = 0x10000;
  } else {
    return std::nullopt;
  }
  if (text.size() - pos < length) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned char next = byte(pos + i);
    if ((next & 0xC0) != 0x80) return std::nullopt;
    value = (value << 6) | (next & 0x3F);
  }
  if (value < least || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
  pos += length;
  return value;
}

}  // namespace tessaryn::url::detail
