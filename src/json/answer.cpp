#include "json/answer.hpp"

#include "json/parse_tree.hpp"

namespace tessaryn::json {

namespace answer_detail {

Result<nlohmann::json> parse_answer(std::string_view body, bool list, bool values_too, std::string_view invalid) {
  auto tree = parse_json_tree(body);
  if (!tree) return fail(Error(invalid));
  const bool shaped = list ? tree->is_array() : tree->is_object() || (values_too && tree->is_array());
  if (!shaped) {
    wipe_json_tree(*tree);
    return fail(Error(invalid));
  }
  return tree;
}

}  // namespace answer_detail

Result<nlohmann::json> read_answer_tree(std::string_view body, std::string_view invalid) {
  auto tree = parse_json_tree(body);
  if (!tree) return fail(Error(invalid));
  return tree;
}

}  // namespace tessaryn::json
