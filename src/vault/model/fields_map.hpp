#pragma once
// A record's or draft's `fields` member read from a JSON value tree (a command argument): an
// object whose members are all strings. Nothing is converted.
#include <nlohmann/json.hpp>
#include <string>
#include <unordered_map>

#include "common/result.hpp"

namespace tessaryn::vault {

using FieldsMap = std::unordered_map<std::string, std::string>;

// The map, or "invalid type: {found}, expected a map" / "... expected a string" for the first
// offending member in ascending key order.
Result<FieldsMap> fields_map_from_value(const nlohmann::json& value);

}  // namespace tessaryn::vault
