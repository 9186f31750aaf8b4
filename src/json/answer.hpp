#pragma once
// The one reader of what the services answer (the key service, the sync service, the update
// host). The body is parsed into a value tree by the strict rules of parse_json_tree (no repeated
// key, nesting to 128, valid UTF-8, nothing after the value); it must be one JSON object, or an
// array where the answer is a list (or, where the caller allows it, a record's values in schema
// order), and is read into T by T's schema: unknown keys are ignored,
// every required key must be there with its type. Any failure is the caller's `invalid` text.
//
// Answers carry key shares, request secrets and tokens. The strings are moved from the tree into
// the result, and the tree (keys included) is wiped before it is released, whatever the outcome,
// so no copy of a value stays behind in freed memory; the result's own type decides how long its
// secrets live (the answer records wipe theirs). The body stays its owner's: a WipedString, as
// the HTTP client and the sync client keep it, wipes it when it is released.
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.hpp"
#include "json/json_wipe.hpp"
#include "json/read.hpp"

namespace tessaryn::json {

namespace answer_detail {
template <typename T>
struct is_list : std::false_type {};
template <typename T, typename A>
struct is_list<std::vector<T, A>> : std::true_type {};

// The tree of a body that holds one JSON value of the kind an answer of T must have: an array
// for a list, an object for a record (or an array where `values_too`).
Result<nlohmann::json> parse_answer(std::string_view body, bool list, bool values_too, std::string_view invalid);
}  // namespace answer_detail

// The forms a record's answer may take: the object only, or also the array of its values in the
// order of its schema (the update host's version document is read so).
enum class AnswerForm { object, object_or_values };

// The body as any JSON value, for the answers read as a tree (the signed device requests). The
// caller wipes it (JsonWipe) once it has taken what it needs.
Result<nlohmann::json> read_answer_tree(std::string_view body, std::string_view invalid);

template <typename T>
Result<T> read_answer(std::string_view body, std::string_view invalid, AnswerForm form = AnswerForm::object) {
  auto tree = answer_detail::parse_answer(body, answer_detail::is_list<T>::value, form == AnswerForm::object_or_values,
                                          invalid);
  if (!tree) return fail(tree.error());
  const JsonWipe wipe(*tree);
  TreeSource source(&*tree);  // consuming: each string read is moved out of the tree
  T out{};
  if (auto st = read_value(source, out); !st) return fail(Error(invalid));
  return out;
}

}  // namespace tessaryn::json
