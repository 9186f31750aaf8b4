#pragma once
// Unicode operations that need the character database (ICU).
#include <string>
#include <string_view>

namespace tessaryn {

// Full Unicode lower-casing (the root locale's mapping, one character may become several) of
// UTF-8 text; ASCII text is lowered letter by letter without ICU.
std::string lower_text(std::string_view text);

}  // namespace tessaryn
