/*
 * Lowers UTF-8 text, byte by byte when it is pure ASCII and otherwise through an ICU string that
 * is converted back to UTF-8.
 */
#include "common/unicode.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "common/utf8.hpp"

namespace tessaryn {

std::string lower_text(std::string_view text) {
  if (skip_ascii(text, 0) == text.size()) return ascii_lower(text);
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace tessaryn
