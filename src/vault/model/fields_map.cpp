#include "vault/model/fields_map.hpp"

#include "json/value_describe.hpp"

namespace tessaryn::vault {

Result<FieldsMap> fields_map_from_value(const nlohmann::json& value) {
  if (!value.is_object()) return fail(json::invalid_type_message(json::describe_value(value), "a map"));
  FieldsMap map;
  map.reserve(value.size());
  // The tree's objects iterate in ascending key order, so the first bad member by key decides.
  for (const auto& [key, member] : value.items()) {
    if (!member.is_string()) return fail(json::invalid_type_message(json::describe_value(member), "a string"));
    map.emplace(key, member.get_ref<const std::string&>());
  }
  return map;
}

}  // namespace tessaryn::vault
