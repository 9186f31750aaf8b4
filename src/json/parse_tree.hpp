#pragma once
// Text → value tree, for command bodies, HTTP answers and bridge payloads. Stricter than
// nlohmann::json::parse in the ways the readers rely on: a key repeated in one object is refused
// ("duplicate field `k`"), nesting deeper than 128 is refused, nothing but white space may follow
// the value, strings must be valid UTF-8, and integers stay apart from floats (fractions,
// exponents, -0 and integers beyond 64 bits are floats). A text that is refused leaves no copy of
// what was read of it in freed memory.
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.hpp"

namespace tessaryn::json {

Result<nlohmann::json> parse_json_tree(std::string_view text);

// Whether parse_json_tree would accept the text (an error text when not, for a repeated key
// placed where its object closes), without building the tree:
// memory stays near the size of the keys of the objects open at one time, not of the value, so a
// reader can check a whole file before it walks the parts it needs with a TextSource.
Status check_json_text(std::string_view text);

}  // namespace tessaryn::json
