#pragma once
// UTF-8 as the whole program reads it: one strict decoder (no overlong forms, no surrogates,
// nothing above U+10FFFF, no cut sequences), the checks and conversions built on it, trimming of
// Unicode White_Space and ASCII case. The decoder and the validity check are inline: the JSON
// text reader runs them over every string it reads.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace tessaryn {

// ---- decoding ----

// One decoded character: its code point and how many bytes it took (0: no valid sequence).
struct Utf8Char {
  char32_t code_point = 0;
  std::size_t length = 0;
};

// The character whose encoding starts at text[at] (at < text.size()), or length 0 when the bytes
// there are not a strict UTF-8 sequence.
inline Utf8Char decode_utf8(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) return {lead, 1};
  std::size_t length;
  char32_t cp;
  char32_t min;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, cp = lead & 0x1F, min = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, cp = lead & 0x0F, min = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, cp = lead & 0x07, min = 0x10000;
  } else {
    return {};  // a continuation byte, C0/C1 (always overlong) or F5..FF (always above U+10FFFF)
  }
  if (text.size() - at < length) return {};
  for (std::size_t k = 1; k < length; ++k) {
    const unsigned char c = byte(at + k);
    if ((c & 0xC0) != 0x80) return {};
    cp = (cp << 6) | (c & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {};
  return {cp, length};
}

// Where the run of ASCII bytes from `at` ends, eight bytes at a time while they last.
inline std::size_t skip_ascii(std::string_view text, std::size_t at) {
  while (text.size() - at >= 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + at, 8);
    if ((word & 0x8080808080808080ull) != 0) break;
    at += 8;
  }
  while (at < text.size() && static_cast<unsigned char>(text[at]) < 0x80) ++at;
  return at;
}

// True when the whole text is strict UTF-8.
inline bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = skip_ascii(text, 0); i < text.size(); i = skip_ascii(text, i)) {
    const std::size_t length = decode_utf8(text, i).length;
    if (length == 0) return false;
    i += length;
  }
  return true;
}

// The code points of strict UTF-8 text; nullopt when it is not.
std::optional<std::u32string> utf8_code_points(std::string_view text);

// The text with every byte at which no valid sequence starts replaced by U+FFFD (one per byte).
std::string lossy_utf8(std::string_view text);

// ---- encoding ----

// Bytes of the code point's encoding (1 to 4).
constexpr std::size_t utf8_length(char32_t code_point) {
  return code_point < 0x80 ? 1 : code_point < 0x800 ? 2 : code_point < 0x10000 ? 3 : 4;
}

// Appends the encoding of a code point (callers pass scalar values: no surrogates) to a string
// of char, whatever its allocator (the wiping strings too).
template <typename String>
void append_utf8(String& out, char32_t cp) {
  switch (utf8_length(cp)) {
    case 1:
      out.push_back(static_cast<char>(cp));
      break;
    case 2:
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
      break;
    case 3:
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
      break;
    default:
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// ---- counting ----

// The number of code points of valid UTF-8 text: the bytes that are not continuation bytes.
std::size_t utf8_code_point_count(std::string_view text);
// The longest start of valid UTF-8 text that holds at most `count` code points.
std::string_view utf8_prefix(std::string_view text, std::size_t count);

// ---- white space ----

// Unicode White_Space: U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000.
constexpr bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The text without the White_Space characters at both ends; trimming stops at a byte that does
// not decode.
std::string_view trim_white_space(std::string_view text);

// ---- control characters ----

// Whether the text holds a C0 or C1 control character or DEL (U+0000..U+001F, U+007F..U+009F);
// a byte that does not decode counts as one, so bad input is refused rather than let through.
bool has_control_character(std::string_view text);

// ---- ASCII case ----

constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
// A-Z lowered, every other byte kept.
inline std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}
// Equal when lowered letter by letter (A-Z only).
bool ascii_iequals(std::string_view a, std::string_view b);
inline bool ascii_istarts_with(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && ascii_iequals(text.substr(0, prefix.size()), prefix);
}

// The lower-casing that finds ASCII fragments exactly where the full Unicode lower-case mapping
// would: A-Z and KELVIN SIGN (U+212A, to "k") are the only characters that lower to ASCII alone.
// (U+0130 lowers to "i" plus a combining dot, so it can end a match only of a fragment ending in
// "i"; fragments here never do.) Other characters are kept as they are. Writes at most
// text.size() bytes to `out` and answers how many.
std::size_t lower_for_ascii_fragments(std::string_view text, char* out);

}  // namespace tessaryn
