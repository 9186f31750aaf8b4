#pragma once
// Small text rules the import readers share.
#include <string_view>

#include "common/secret.hpp"
#include "vault/model/catalogue.hpp"

namespace tessaryn::import_export {

// Unicode White_Space removed at both ends.
inline std::string_view trim_import_text(std::string_view text) { return vault::trim_white_space(text); }

// ASCII letters A to Z lower-cased, every other byte kept.
inline WipedString ascii_lower(std::string_view text) {
  WipedString out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace tessaryn::import_export
