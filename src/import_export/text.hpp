#pragma once
// Small text rules the import readers share.
#include <string_view>

#include "common/secret.hpp"
#include "common/utf8.hpp"

namespace tessaryn::import_export {

// Unicode White_Space removed at both ends.
inline std::string_view trim_import_text(std::string_view text) { return trim_white_space(text); }

// ASCII letters A to Z lower-cased, every other byte kept; wiped when released.
inline WipedString ascii_lower(std::string_view text) {
  WipedString out(text);
  for (char& c : out) c = tessaryn::ascii_lower(c);
  return out;
}

}  // namespace tessaryn::import_export
