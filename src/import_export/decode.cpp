#include "import_export/decode.hpp"

#include <cstdint>
#include <span>

namespace tessaryn::import_export {
namespace {

constexpr std::string_view kUnsupported = "import_encoding_unsupported";

enum class Encoding { utf8, utf16le, utf16be };

// Plain UTF-8 checking and writing, kept in these two functions only so that one shared strict
// codec can take their place.
bool valid_utf8(std::span<const std::uint8_t> s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const std::uint8_t lead = s[i];
    if (lead < 0x80) {
      ++i;
      continue;
    }
    std::size_t length;
    std::uint8_t low = 0x80, high = 0xBF;  // the range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;   // no overlong forms
      if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
    } else {
      return false;
    }
    if (s.size() - i < length) return false;
    if (s[i + 1] < low || s[i + 1] > high) return false;
    for (std::size_t k = 2; k < length; ++k)
      if ((s[i + k] & 0xC0) != 0x80) return false;
    i += length;
  }
  return true;
}

void append_utf8(WipedString& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool decode_utf16(std::span<const std::uint8_t> s, bool little_endian, WipedString& out) {
  if (s.size() % 2 != 0) return false;
  const auto unit = [&](std::size_t i) -> char32_t {
    return little_endian ? s[i] | (s[i + 1] << 8) : (s[i] << 8) | s[i + 1];
  };
  out.reserve(s.size() / 2 * 3 / 2);  // CJK text takes three bytes for two
  for (std::size_t i = 0; i < s.size(); i += 2) {
    const char32_t u = unit(i);
    if (u < 0xD800 || u > 0xDFFF) {
      append_utf8(out, u);
      continue;
    }
    if (u > 0xDBFF || i + 2 >= s.size()) return false;
    const char32_t low = unit(i + 2);
    if (low < 0xDC00 || low > 0xDFFF) return false;
    append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
    i += 2;
  }
  return true;
}

bool starts_with(std::span<const std::uint8_t> s, std::initializer_list<std::uint8_t> mark) {
  return s.size() >= mark.size() && std::equal(mark.begin(), mark.end(), s.begin());
}

// A byte order mark at the start of `body`, if any: its length and encoding.
bool sniff_mark(std::span<const std::uint8_t> body, std::size_t& length, Encoding& encoding) {
  if (starts_with(body, {0xEF, 0xBB, 0xBF})) {
    length = 3, encoding = Encoding::utf8;
  } else if (starts_with(body, {0xFF, 0xFE})) {
    length = 2, encoding = Encoding::utf16le;
  } else if (starts_with(body, {0xFE, 0xFF})) {
    length = 2, encoding = Encoding::utf16be;
  } else {
    return false;
  }
  return true;
}

Result<DecodedImportText> decode(std::span<const std::uint8_t> bytes) {
  static constexpr std::string_view kLabels[] = {kEncodingUtf8Bom, kEncodingUtf16Le, kEncodingUtf16Be};
  DecodedImportText out{{}, kEncodingUtf8};
  std::size_t length = 0;
  Encoding encoding = Encoding::utf8;
  std::span<const std::uint8_t> body = bytes;
  if (sniff_mark(body, length, encoding)) {
    out.encoding = kLabels[static_cast<int>(encoding)];
    body = body.subspan(length);
  }
  // The body is sniffed once more, the first mark's encoding being only the fallback.
  if (sniff_mark(body, length, encoding)) body = body.subspan(length);
  if (encoding == Encoding::utf8) {
    if (!valid_utf8(body)) return fail(std::string(kUnsupported));
    out.text.assign(reinterpret_cast<const char*>(body.data()), body.size());
  } else if (!decode_utf16(body, encoding == Encoding::utf16le, out.text)) {
    return fail(std::string(kUnsupported));
  }
  return out;
}

}  // namespace

Result<DecodedImportText> decode_import_text(WipedBytes&& bytes) {
  auto result = decode(bytes);
  WipedBytes().swap(bytes);  // released through the wiping allocator
  return result;
}

}  // namespace tessaryn::import_export
