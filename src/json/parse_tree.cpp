#include "json/parse_tree.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/secret.hpp"
#include "json/json_wipe.hpp"
#include "json/text_source.hpp"
#include "json/value_describe.hpp"

namespace tessaryn::json {
namespace {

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

// Wipes what a string left in a reused buffer: only the bytes used, since its capacity may be
// that of a far longer string read earlier.
void wipe_used(std::string& text) {
  secure_wipe(text.data(), text.size());
  text.clear();
}

// What a check keeps instead of a tree: the keys of the open objects, and one buffer for strings.
struct Checking {
  OpenKeys keys;
  std::string scratch;
  ~Checking() { wipe_string(scratch); }
};

// The one walk of the text, building the tree into `out` (kBuild) or only checking it (`out` is
// then never touched): the same calls on the source either way, so a check passes exactly the
// text a parse passes. Recursion is bounded by the source's nesting budget (128), so the native
// stack stays small.
template <bool kBuild>
Status walk_node(TextSource& s, nlohmann::json& out, Checking& check) {
  switch (s.peek()) {
    case Kind::Null:
      if constexpr (kBuild) out = nullptr;
      return s.read_null();
    case Kind::Bool: {
      auto b = s.read_bool();
      if (!b) return fail(b.error());
      if constexpr (kBuild) out = *b;
      return ok();
    }
    case Kind::Number: {
      auto n = s.read_number();
      if (!n) return fail(n.error());
      if constexpr (kBuild) {
        switch (n->type) {
          case Number::Type::Unsigned: out = n->u; break;
          case Number::Type::Signed: out = n->i; break;
          case Number::Type::Float: out = n->f; break;
        }
      }
      return ok();
    }
    case Kind::String: {
      if constexpr (kBuild) {
        std::string text;
        if (auto st = s.read_string(text); !st) {
          wipe_string(text);
          return st;
        }
        out = std::move(text);
        return ok();
      } else {
        auto st = s.read_string(check.scratch);
        wipe_used(check.scratch);
        return st;
      }
    }
    case Kind::Array: {
      if constexpr (kBuild) out = nlohmann::json::array();
      if (auto st = s.begin_array(); !st) return st;
      bool first = true;
      for (;;) {
        auto more = s.next_element(first);
        if (!more) return fail(more.error());
        if (!*more) return ok();
        if constexpr (kBuild) out.push_back(nullptr);
        if (auto st = walk_node<kBuild>(s, kBuild ? out.back() : out, check); !st) return st;
      }
    }
    case Kind::Object: {
      if constexpr (kBuild) out = nlohmann::json::object();
      if (auto st = s.begin_object(); !st) return st;
      const std::size_t mark = check.keys.mark();
      bool first = true;
      std::string key;
      for (;;) {
        auto more = s.next_key(first, key);
        if (!more) return fail(more.error());
        if (!*more) break;
        if constexpr (kBuild) {
          if (out.contains(key)) return fail(s.error(fmt::format("duplicate field `{}`", message_excerpt(key))));
        } else {
          check.keys.add(key);
          wipe_used(key);
        }
        if (auto st = s.begin_member_value(); !st) return st;
        if (auto st = walk_node<kBuild>(s, kBuild ? out[key] : out, check); !st) return st;
      }
      if constexpr (!kBuild) {
        // Compared when the object closes, so a repeat is placed there.
        if (auto repeated = check.keys.repeated_since(mark))
          return fail(s.error(fmt::format("duplicate field `{}`", message_excerpt(*repeated))));
      }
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
  Checking check;
  nlohmann::json untouched;
  if (auto st = walk_node<false>(s, untouched, check); !st) return st;
  return s.finish();
}

Result<nlohmann::json> parse_json_tree(std::string_view text) {
  TextSource s(text, true);
  nlohmann::json out;
  Checking unused;
  Status st = walk_node<true>(s, out, unused);
  if (st) st = s.finish();
  if (!st) {
    // What was read before the fault may be a secret of the text.
    wipe_json_tree(out);
    return fail(st.error());
  }
  return out;
}

}  // namespace tessaryn::json
