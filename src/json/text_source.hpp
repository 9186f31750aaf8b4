#pragma once
// TextSource: a pull tokenizer over JSON text. It never builds a tree; positions (line and
// column) are computed only when an error is made. Values skipped under unknown keys are walked
// iteratively with no depth limit; values that are read take one level of a nesting budget of 128.
#include <cstddef>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "json/source.hpp"

namespace tessaryn::json {

class TextSource {
 public:
  // `check_utf8`: the input is raw bytes, so every string that is read must be valid UTF-8.
  explicit TextSource(std::string_view text, bool check_utf8 = false)
      : p_(text.data()), n_(text.size()), check_utf8_(check_utf8) {}

  static constexpr bool kHasPositions = true;
  // Bytes read so far and bytes left.
  std::size_t consumed() const { return i_; }
  std::size_t remaining() const { return n_ - i_; }
  // The whole text; a source over it at byte `at` and at this one's depth (for reading a list's
  // later elements at once); taking on another source's place after it read on from here.
  std::string_view text() const { return {p_, n_}; }
  TextSource from(std::size_t at) const {
    TextSource other = *this;
    other.i_ = at;
    return other;
  }
  void continue_as(const TextSource& other) {
    i_ = other.i_;
    depth_ = other.depth_;
  }

  Kind peek();
  // Errors positioned after what was consumed, or at the next byte (peek errors).
  Error error(std::string_view message) const { return positioned(message, i_); }
  Error peek_error(std::string_view message) const { return positioned(message, i_ < n_ ? i_ + 1 : n_); }
  // Describes the value at the cursor (consuming it) for "invalid type: {}, expected {}".
  Error invalid_type(std::string_view expected);

  Status read_null();
  Result<bool> read_bool();
  Result<Number> read_number();
  Status read_string(std::string& out);
  Status skip_value();

  // Containers. next_* return false at the closing bracket (consumed) and handle separators;
  // `first` is the caller's per-container state.
  Status begin_array();
  Result<bool> next_element(bool& first);
  Status begin_object();
  Result<bool> next_key(bool& first, std::string& key);
  Status begin_member_value();  // the colon after a key
  // After a record's array form has filled every field: only the closing bracket may follow.
  Status end_record_array(std::size_t fields);
  // Enumerations by name: the string form, or an object whose one key is the variant's name and
  // whose value is null. read_enum_name reads the name (and, for the object form, stops after the
  // key, so an unknown name is reported there); finish_enum_object reads the rest of the object.
  Status read_enum_name(std::string& name, bool& object_form);
  Status finish_enum_object();

  // Whole-input end: only white space may follow.
  Status finish();

 private:
  void skip_ws() {
    while (i_ < n_ && (p_[i_] == ' ' || p_[i_] == '\n' || p_[i_] == '\t' || p_[i_] == '\r')) ++i_;
  }
  Error positioned(std::string_view message, std::size_t end) const;
  Status parse_ident(std::string_view rest);
  Status parse_string_raw(std::string& out, bool decode, bool check_utf8);
  Result<Number> parse_number_token();
  Status enter();
  void leave() { ++depth_; }

  const char* p_;
  std::size_t n_;
  std::size_t i_ = 0;
  int depth_ = 128;
  bool check_utf8_;
};

}  // namespace tessaryn::json
