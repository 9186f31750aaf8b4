#pragma once
// How reader messages describe a value that was found where another was expected:
// null, boolean `true`, integer `5`, floating point `1.5`, string "x" (its first 64 characters
// and "…" for a longer one), sequence, map.
#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "json/source.hpp"

namespace tessaryn::json {

std::string describe_value(const nlohmann::json& value);

// What of an outside value a message quotes: at most 64 characters (never a cut UTF-8 sequence),
// then "…" when there was more, so a huge value, or a secret sent in the wrong place, never
// comes back whole.
inline constexpr std::size_t kMessageExcerptCharacters = 64;
std::string message_excerpt(std::string_view text);

// "invalid type: {found}, expected {expected}"
std::string invalid_type_message(std::string_view found, std::string_view expected);

}  // namespace tessaryn::json
