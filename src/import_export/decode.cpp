/*
 * Turns the bytes of an import file into UTF-8 text and a label for how the file began. decode()
 * strips up to two byte order marks, takes the label from the first and the decoding from the last
 * one found, then either validates and copies the UTF-8 or converts the UTF-16. decode_import_text
 * wraps it and releases the input whatever the outcome.
 */
#include "import_export/decode.hpp"

#include <cstdint>
#include <span>

#include "common/utf8.hpp"

namespace tessaryn::import_export {
namespace {

constexpr std::string_view kUnsupported = "import_encoding_unsupported";

// The order matches kLabels in decode(), which is indexed by these values.
enum class Encoding { utf8, utf16le, utf16be };

bool decode_utf16(std::span<const std::uint8_t> s, bool little_endian, WipedString& out) {
  // An even length is what lets unit(i) read s[i + 1] without a check.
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
    // A low surrogate cannot come first, and a high one needs another unit after it.
    if (u > 0xDBFF || i + 2 >= s.size()) return false;
    const char32_t low = unit(i + 2);
    if (low < 0xDC00 || low > 0xDFFF) return false;
    // Each half carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600.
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
    // Length and encoding stay as they were, so the second sniff in decode() falls back on the
    // first mark's encoding.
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
    const std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
    if (!is_valid_utf8(text)) return fail(std::string(kUnsupported));
    out.text.assign(text.data(), text.size());
  } else if (!decode_utf16(body, encoding == Encoding::utf16le, out.text)) {
    return fail(std::string(kUnsupported));
  }
  return out;
}

}  // namespace

Result<DecodedImportText> decode_import_text(WipedBytes&& bytes) {
  auto result = decode(bytes);
  // The result holds its own copy of the text, so the input can go before it is returned.
  WipedBytes().swap(bytes);  // released through the wiping allocator
  return result;
}

}  // namespace tessaryn::import_export
