#include "json/parse_tree.hpp"

#include <fmt/format.h>

#include "common/secret.hpp"
#include "json/json_wipe.hpp"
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
      if (auto st = s.read_string(text); !st) {
        wipe_string(text);
        return st;
      }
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

}  // namespace

Result<nlohmann::json> parse_json_tree(std::string_view text) {
  TextSource s(text, true);
  nlohmann::json out;
  Status st = parse_node(s, out);
  if (st) st = s.finish();
  if (!st) {
    // What was read before the fault may be a secret of the text.
    wipe_json_tree(out);
    return fail(st.error());
  }
  return out;
}

}  // namespace tessaryn::json
