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

}  // namespace tessaryn::json
