#include "json/parse_tree.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/secret.hpp"

#include "json/text_source.hpp"
#include "json/value_describe.hpp"

namespace tessaryn::json {
namespace {

// Recursion is bounded by the source's nesting budget (128), so the native stack stays small.
Status parse_node(TextSource& s, nlohmann::json& out) {
  switch (s.peek()) {
    case Kind::Null:
      out = nullptr;
      return s.read_null();
    case Kind::Bool: {
      auto b = s.read_bool();
      if (!b) return fail(b.error());
      out = *b;
      return ok();
    }
    case Kind::Number: {
      auto n = s.read_number();
      if (!n) return fail(n.error());
      switch (n->type) {
        case Number::Type::Unsigned: out = n->u; break;
        case Number::Type::Signed: out = n->i; break;
        case Number::Type::Float: out = n->f; break;
      }
      return ok();
    }
    case Kind::String: {
      std::string text;
      if (auto st = s.read_string(text); !st) return st;
      out = std::move(text);
      return ok();
    }
    case Kind::Array: {
      out = nlohmann::json::array();
      if (auto st = s.begin_array(); !st) return st;
      bool first = true;
      for (;;) {
        auto more = s.next_element(first);
        if (!more) return fail(more.error());
        if (!*more) return ok();
        out.push_back(nullptr);
        if (auto st = parse_node(s, out.back()); !st) return st;
      }
    }
    case Kind::Object: {
      out = nlohmann::json::object();
      if (auto st = s.begin_object(); !st) return st;
      bool first = true;
      std::string key;
      for (;;) {
        auto more = s.next_key(first, key);
        if (!more) return fail(more.error());
        if (!*more) return ok();
        if (out.contains(key)) return fail(s.error(fmt::format("duplicate field `{}`", message_excerpt(key))));
        if (auto st = s.begin_member_value(); !st) return st;
        if (auto st = parse_node(s, out[key]); !st) return st;
      }
    }
    case Kind::End:
      return fail(s.peek_error("EOF while parsing a value"));
    case Kind::Other:
      break;
  }
  return fail(s.peek_error("expected value"));
}

// The keys of the objects open during a check, innermost last, in one buffer: an object's keys
// are compared when it closes and then dropped.
class OpenKeys {
 public:
  std::size_t mark() const { return spans_.size(); }
  void add(std::string_view key) {
    spans_.push_back({text_.size(), key.size()});
    text_.append(key);
  }
  // Whether the keys added since `mark` hold one twice; they are dropped either way.
  std::optional<std::string> repeated_since(std::size_t mark) {
    std::vector<std::string_view> keys;
    keys.reserve(spans_.size() - mark);
    for (std::size_t i = mark; i < spans_.size(); ++i)
      keys.emplace_back(text_.data() + spans_[i].first, spans_[i].second);
    std::sort(keys.begin(), keys.end());
    std::optional<std::string> repeated;
    const auto twice = std::adjacent_find(keys.begin(), keys.end());
    if (twice != keys.end()) repeated.emplace(*twice);
    if (mark < spans_.size()) text_.resize(spans_[mark].first);
    spans_.resize(mark);
    return repeated;
  }
  ~OpenKeys() { wipe_string(text_); }

 private:
  std::string text_;
  std::vector<std::pair<std::size_t, std::size_t>> spans_;
};

// What a string left in the scratch buffer: only the bytes used, since the buffer is reused and
// its capacity may be that of a far longer string read earlier.
void wipe_used(std::string& scratch) {
  secure_wipe(scratch.data(), scratch.size());
  scratch.clear();
}

// parse_node's walk with nothing built: the same calls on the source, so the same text passes.
Status check_node(TextSource& s, OpenKeys& keys, std::string& scratch) {
  switch (s.peek()) {
    case Kind::Null:
      return s.read_null();
    case Kind::Bool: {
      auto b = s.read_bool();
      return b ? ok() : fail(b.error());
    }
    case Kind::Number: {
      auto n = s.read_number();
      return n ? ok() : fail(n.error());
    }
    case Kind::String: {
      auto st = s.read_string(scratch);
      wipe_used(scratch);
      return st;
    }
    case Kind::Array: {
      if (auto st = s.begin_array(); !st) return st;
      bool first = true;
      for (;;) {
        auto more = s.next_element(first);
        if (!more) return fail(more.error());
        if (!*more) return ok();
        if (auto st = check_node(s, keys, scratch); !st) return st;
      }
    }
    case Kind::Object: {
      if (auto st = s.begin_object(); !st) return st;
      const std::size_t mark = keys.mark();
      bool first = true;
      for (;;) {
        auto more = s.next_key(first, scratch);
        if (!more) return fail(more.error());
        if (!*more) break;
        keys.add(scratch);
        wipe_used(scratch);
        if (auto st = s.begin_member_value(); !st) return st;
        if (auto st = check_node(s, keys, scratch); !st) return st;
      }
      if (auto repeated = keys.repeated_since(mark))
        return fail(s.error(fmt::format("duplicate field `{}`", message_excerpt(*repeated))));
      return ok();
    }
    case Kind::End:
      return fail(s.peek_error("EOF while parsing a value"));
    case Kind::Other:
      break;
  }
  return fail(s.peek_error("expected value"));
}

}  // namespace

Status check_json_text(std::string_view text) {
  TextSource s(text, true);
  OpenKeys keys;
  std::string scratch;
  auto st = check_node(s, keys, scratch);
  wipe_string(scratch);
  if (!st) return st;
  return s.finish();
}

Result<nlohmann::json> parse_json_tree(std::string_view text) {
  TextSource s(text, true);
  nlohmann::json out;
  if (auto st = parse_node(s, out); !st) return fail(st.error());
  if (auto st = s.finish(); !st) return fail(st.error());
  return out;
}

}  // namespace tessaryn::json
