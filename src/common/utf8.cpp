#include "common/utf8.hpp"

namespace tessaryn {
namespace {

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

std::optional<std::u32string> utf8_code_points(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());  // never more code points than bytes: no regrowth leaves copies behind
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Char c = decode_utf8(text, i);
    if (c.length == 0) return std::nullopt;
    out.push_back(c.code_point);
    i += c.length;
  }
  return out;
}

std::string lossy_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Char c = decode_utf8(text, i);
    if (c.length == 0) {
      append_utf8(out, 0xFFFD);
      ++i;
    } else {
      out.append(text.substr(i, c.length));
      i += c.length;
    }
  }
  return out;
}

std::size_t utf8_code_point_count(std::string_view text) {
  std::size_t n = 0;
  for (const char c : text) n += !is_continuation(c);
  return n;
}

std::string_view utf8_prefix(std::string_view text, std::size_t count) {
  std::size_t end = 0;
  for (std::size_t seen = 0; end < text.size(); ++end) {
    if (!is_continuation(text[end]) && seen++ == count) break;
  }
  return text.substr(0, end);
}

std::string_view trim_white_space(std::string_view text) {
  while (!text.empty()) {
    const Utf8Char c = decode_utf8(text, 0);
    if (c.length == 0 || !is_white_space(c.code_point)) break;
    text.remove_prefix(c.length);
  }
  while (!text.empty()) {
    // Back to the lead byte of the last character: at most three continuation bytes.
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 && is_continuation(text[start])) --start;
    const Utf8Char c = decode_utf8(text, start);
    if (c.length == 0 || start + c.length != text.size() || !is_white_space(c.code_point)) break;
    text.remove_suffix(c.length);
  }
  return text;
}

bool has_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    // Eight printable ASCII bytes (U+0020..U+007E) at a time. A byte below 0x20 borrows into its
    // high bit, DEL carries into it and any other byte above U+007E has it set; a borrow or a
    // carry reaching the next byte comes only from such a byte, so a clean word passes exactly.
    if (text.size() - i >= 8) {
      constexpr std::uint64_t kHigh = 0x8080808080808080ull;
      std::uint64_t word;
      std::memcpy(&word, text.data() + i, 8);
      if (((word | ((word - 0x2020202020202020ull) & ~word) | (word + 0x0101010101010101ull)) & kHigh) == 0) {
        i += 8;
        continue;
      }
    }
    const Utf8Char c = decode_utf8(text, i);
    if (c.length == 0) return true;
    if (c.code_point <= 0x1F || (c.code_point >= 0x7F && c.code_point <= 0x9F)) return true;
    i += c.length;
  }
  return false;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

std::size_t lower_for_ascii_fragments(std::string_view text, char* out) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\xE2' && text.substr(i, 3) == "\xE2\x84\xAA") {
      out[n++] = 'k';
      i += 2;
    } else {
      out[n++] = ascii_lower(c);
    }
  }
  return n;
}

}  // namespace tessaryn
