/*
 * Walks an nlohmann::json tree with one cursor, `cur_`, and a stack that holds a frame for each
 * open container. The begin_* calls push a frame, the next_* calls move the cursor to a child, and
 * closing a container pops its frame and puts the cursor back on the container. Reads work on the
 * cursor's node alone, so the caller settles its kind with peek() first.
 */
#include "json/tree_source.hpp"

#include <fmt/format.h>

#include "json/value_describe.hpp"

namespace tessaryn::json {

Kind TreeSource::peek() const {
  using V = nlohmann::json::value_t;
  switch (cur_->type()) {
    case V::null: return Kind::Null;
    case V::boolean: return Kind::Bool;
    case V::number_integer:
    case V::number_unsigned:
    case V::number_float: return Kind::Number;
    case V::string: return Kind::String;
    case V::array: return Kind::Array;
    case V::object: return Kind::Object;
    default: return Kind::Other;
  }
}

Error TreeSource::invalid_type(std::string_view expected) const {
  return invalid_type_message(describe_value(*cur_), expected);
}

Result<Number> TreeSource::read_number() const {
  Number n;
  using V = nlohmann::json::value_t;
  switch (cur_->type()) {
    case V::number_unsigned:
      n.type = Number::Type::Unsigned;
      n.u = cur_->get<std::uint64_t>();
      break;
    case V::number_integer: {
      // Trees built in code hold every integer as signed; non-negative ones read as unsigned.
      const auto v = cur_->get<std::int64_t>();
      if (v >= 0) {
        n.type = Number::Type::Unsigned;
        n.u = static_cast<std::uint64_t>(v);
      } else {
        n.type = Number::Type::Signed;
        n.i = v;
      }
      break;
    }
    // get<double>() throws on a node that is not a number.
    default:
      n.type = Number::Type::Float;
      n.f = cur_->get<double>();
  }
  return n;
}

Status TreeSource::read_string(std::string& out) {
  // The consuming form moves the text out of the node, so each string can be read only once.
  auto& text = cur_->get_ref<std::string&>();
  if (consume_)
    out = std::move(text);
  else
    out = text;
  return ok();
}

Status TreeSource::begin_array() {
  stack_.push_back(Frame{cur_, 0, {}});
  return ok();
}

Result<bool> TreeSource::next_element(bool&) {
  Frame& f = stack_.back();
  if (f.index >= f.node->size()) {
    // Must come before the pop: `f` refers into the stack and dangles afterwards.
    cur_ = f.node;
    stack_.pop_back();
    return false;
  }
  cur_ = &(*f.node)[f.index++];
  return true;
}

Status TreeSource::end_record_array(std::size_t fields) {
  Frame& f = stack_.back();
  const std::size_t total = f.node->size();
  cur_ = f.node;
  stack_.pop_back();
  // With 3 fields, 5 elements fail as "invalid length 5" and exactly 3 pass.
  if (total > fields) return fail(fmt::format("invalid length {}, expected fewer elements in array", total));
  return ok();
}

Status TreeSource::begin_object() {
  stack_.push_back(Frame{cur_, 0, cur_->begin()});
  return ok();
}

Result<bool> TreeSource::next_key(bool&, std::string& key) {
  Frame& f = stack_.back();
  if (f.it == f.node->end()) {
    cur_ = f.node;
    stack_.pop_back();
    return false;
  }
  key = f.it.key();
  cur_ = &f.it.value();
  // Advanced now, so the next call resumes at the following member while the cursor stays on this
  // one's value.
  ++f.it;
  return true;
}

Status TreeSource::read_enum_name(std::string& name, bool& object_form) {
  object_form = false;
  switch (peek()) {
    case Kind::String:
      return read_string(name);
    case Kind::Object:
      if (cur_->size() != 1) return fail("invalid value: map, expected map with a single key");
      name = cur_->begin().key();
      object_form = true;
      return ok();
    default:
      return fail(invalid_type("string or map"));
  }
}

Status TreeSource::finish_enum_object() {
  nlohmann::json* object = cur_;
  // Relies on read_enum_name having left the cursor on an object with exactly one member.
  cur_ = &object->begin().value();
  if (!cur_->is_null()) return fail(invalid_type("unit"));
  cur_ = object;
  return ok();
}

}  // namespace tessaryn::json
