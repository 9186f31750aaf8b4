#pragma once
// How reader messages describe a value that was found where another was expected:
// null, boolean `true`, integer `5`, floating point `1.5`, string "x", sequence, map.
#include <string>

#include <nlohmann/json.hpp>

#include "json/source.hpp"

namespace tessaryn::json {

std::string describe_value(const nlohmann::json& value);

// "invalid type: {found}, expected {expected}"
std::string invalid_type_message(std::string_view found, std::string_view expected);

}  // namespace tessaryn::json
