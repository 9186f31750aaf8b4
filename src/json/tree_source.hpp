#pragma once
// TreeSource: a cursor over an nlohmann::json value tree, offering the same primitives as
// TextSource so the schema readers serve both. Object members are visited in ascending byte order
// of their keys (the tree's own order). Errors carry no position. The consuming form moves strings
// out of the tree instead of copying them.
#include <cstddef>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.hpp"
#include "json/source.hpp"

namespace tessaryn::json {

class TreeSource {
 public:
  explicit TreeSource(const nlohmann::json& root) : cur_(const_cast<nlohmann::json*>(&root)), consume_(false) {}
  // Consuming form: the tree is emptied of the strings that are read.
  explicit TreeSource(nlohmann::json* root) : cur_(root), consume_(true) {}

  static constexpr bool kHasPositions = false;

  Kind peek() const;
  Error error(std::string_view message) const { return std::string(message); }
  Error peek_error(std::string_view message) const { return std::string(message); }
  Error invalid_type(std::string_view expected) const;

  Status read_null() { return ok(); }
  Result<bool> read_bool() { return cur_->get<bool>(); }
  Result<Number> read_number() const;
  Status read_string(std::string& out);
  Status skip_value() { return ok(); }

  Status begin_array();
  Result<bool> next_element(bool& first);
  Status begin_object();
  Result<bool> next_key(bool& first, std::string& key);
  Status begin_member_value() { return ok(); }
  Status end_record_array(std::size_t fields);

  // Enumerations: a text node, or an object node with one key whose value is null.
  Status read_enum_name(std::string& name, bool& object_form);
  Status finish_enum_object();

  Status finish() { return ok(); }

 private:
  struct Frame {
    nlohmann::json* node;
    std::size_t index = 0;
    nlohmann::json::iterator it;
  };
  nlohmann::json* cur_;
  bool consume_;
  std::vector<Frame> stack_;
};

}  // namespace tessaryn::json
