#pragma once
// Schema-driven readers over either source (TextSource or TreeSource). One engine: the sources
// differ in a handful of primitives (tokens vs nodes, positions, enum and surplus-element forms),
// the reading rules live here once.
//
// Rules: a record is read from an object (keys matched exactly; unknown keys skipped; a known key
// twice is "duplicate field") or from an array of its values in declaration order; missing keys
// take their field's policy (the type's default instance, an error, or absent). Values are typed
// strictly: no conversion between JSON kinds, null only for optionals.
#include <algorithm>
#include <atomic>
#include <bitset>
#include <cstdint>
#include <future>
#include <limits>
#include <optional>
#include <span>
#include <system_error>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/result.hpp"
#include "json/schema.hpp"
#include "json/source.hpp"
#include "json/text_source.hpp"
#include "json/tree_source.hpp"
#include "json/value_describe.hpp"

namespace tessaryn::json {

// "unknown variant `x`, expected `a` or `b`" / "expected one of `a`, `b`, `c`".
std::string unknown_variant_message(std::string_view found, std::span<const std::string_view> names);

template <typename I>
constexpr std::string_view integer_kind_name() {
  if constexpr (std::is_same_v<I, std::uint16_t>) return "u16";
  else if constexpr (std::is_same_v<I, std::uint32_t>) return "u32";
  else if constexpr (std::is_same_v<I, std::int32_t>) return "i32";
  else if constexpr (std::is_same_v<I, std::uint64_t>) return "u64";
  else if constexpr (std::is_same_v<I, std::int64_t>) return "i64";
  else static_assert(sizeof(I) == 0, "unsupported integer width");
}

template <typename T>
std::string struct_expectation() {
  return fmt::format("struct {}", Schema<T>::name);
}

template <typename S, typename M>
Status read_value(S& s, M& out);

namespace detail {

// A long sequence of large elements (a vault's records) is reserved once, from the text its first
// elements took, instead of being moved through every doubling of its storage. The guess is held
// to twice the rest of the text in bytes, whatever the elements' size in the text.
inline constexpr std::size_t kReservedElementSize = 128;
inline constexpr std::size_t kElementsSampled = 32;

template <typename S>
std::size_t consumed_of(const S& s) {
  if constexpr (S::kHasPositions) return s.consumed();
  else return 0;
}

template <typename V>
void reserve_for_rest(V& out, std::size_t sampled_bytes, std::size_t rest_bytes) {
  const std::size_t per_element = std::max<std::size_t>(1, sampled_bytes / out.size());
  const std::size_t guessed = std::min(rest_bytes / per_element, 2 * rest_bytes / sizeof(typename V::value_type));
  out.reserve(out.size() + guessed + 1);
}

// A long list of elements marked ReadListsInParts, in a text of at least this many bytes, is read
// by kListParts readers at once: each but the first starts at a guessed element start in its
// share of the text (after the first "},{" there) and reads on until the next guess. A guess is
// used only when the reader before it arrives at an element starting exactly there, so it was a
// real element start at the list's depth and the elements read from it are those a single reader
// reads; a guess inside a string, or a part that fails, is read again by the reader before it,
// so an error is reported as a single reader reports it.
inline constexpr std::size_t kListInPartsFrom = std::size_t{1} << 20;
inline constexpr std::size_t kListParts = 3;

enum class PartEnd { failed, closed, reached_next };

template <typename T>
struct ListPart {
  TextSource source;
  std::vector<T> elements;
  PartEnd end = PartEnd::failed;
};

template <typename T>
void read_list_part(ListPart<T>& part, std::size_t next, const std::atomic<bool>& abandoned) {
  TextSource& s = part.source;
  const std::size_t began = s.consumed();
  bool first = true;
  while (!abandoned.load(std::memory_order_relaxed)) {
    auto more = s.next_element(first);
    if (!more) return;
    if (!*more) {
      part.end = PartEnd::closed;
      return;
    }
    if (s.consumed() >= next) {
      if (s.consumed() == next) part.end = PartEnd::reached_next;
      return;
    }
    if (part.elements.size() == kElementsSampled)
      reserve_for_rest(part.elements, s.consumed() - began, std::min(next, s.text().size()) - s.consumed());
    part.elements.emplace_back();
    if (!read_value(s, part.elements.back())) return;
  }
}

// The list's elements after its opening bracket.
template <typename T>
Status read_list_in_parts(TextSource& s, std::vector<T>& out) {
  const std::size_t began = s.consumed();
  const std::string_view text = s.text();
  std::vector<std::size_t> starts;
  for (std::size_t q = 1; q < kListParts; ++q) {
    std::size_t from = began + s.remaining() / kListParts * q;
    if (!starts.empty()) from = std::max(from, starts.back() + 1);
    const std::size_t at = text.find("},{", from);
    if (at == std::string_view::npos) break;
    starts.push_back(at + 2);
  }
  std::vector<ListPart<T>> parts;
  parts.reserve(starts.size());
  for (const std::size_t at : starts) parts.push_back(ListPart<T>{s.from(at), {}, PartEnd::failed});
  std::atomic<bool> abandoned{false};
  std::vector<std::future<void>> reading;
  // Whatever way this returns, the parts still reading stop at their next element and are waited for.
  struct Waited {
    std::atomic<bool>& abandoned;
    std::vector<std::future<void>>& reading;
    ~Waited() {
      abandoned.store(true, std::memory_order_relaxed);
      for (auto& r : reading)
        if (r.valid()) r.wait();
    }
  } waited{abandoned, reading};
  for (std::size_t q = 0; q < parts.size(); ++q) {
    const std::size_t next = q + 1 < starts.size() ? starts[q + 1] : std::string_view::npos;
    try {
      reading.push_back(std::async(std::launch::async, [&parts, &abandoned, q, next] {
        read_list_part(parts[q], next, abandoned);
      }));
    } catch (const std::system_error&) {
      break;  // no thread to spare: the rest is read here
    }
  }

  std::size_t next = 0;  // the next part's index
  bool first = true;
  for (;;) {
    auto more = s.next_element(first);
    if (!more) return fail(more.error());
    if (!*more) return ok();
    while (next < reading.size() && s.consumed() > starts[next]) ++next;  // its guess fell inside an element
    while (next < reading.size() && s.consumed() == starts[next]) {
      reading[next].get();
      ListPart<T>& part = parts[next];
      ++next;
      if (part.end == PartEnd::failed) break;  // read here from its start
      out.insert(out.end(), std::make_move_iterator(part.elements.begin()), std::make_move_iterator(part.elements.end()));
      part.elements.clear();
      s.continue_as(part.source);
      if (part.end == PartEnd::closed) return ok();
    }
    if (out.size() == kElementsSampled) reserve_for_rest(out, s.consumed() - began, s.remaining());
    out.emplace_back();
    if (auto st = read_value(s, out.back()); !st) return st;
  }
}

template <typename S, typename I>
Status read_integer(S& s, I& out) {
  constexpr auto kind = integer_kind_name<I>();
  if (s.peek() != Kind::Number) return fail(s.invalid_type(kind));
  auto n = s.read_number();
  if (!n) return fail(n.error());
  switch (n->type) {
    case Number::Type::Float:
      return fail(s.error(invalid_type_message(describe_number(*n), kind)));
    case Number::Type::Unsigned:
      if (n->u > static_cast<std::uint64_t>(std::numeric_limits<I>::max()))
        return fail(s.error(fmt::format("invalid value: integer `{}`, expected {}", n->u, kind)));
      out = static_cast<I>(n->u);
      return ok();
    case Number::Type::Signed:
      if constexpr (std::is_unsigned_v<I>) {
        return fail(s.error(fmt::format("invalid value: integer `{}`, expected {}", n->i, kind)));
      } else {
        if (n->i < static_cast<std::int64_t>(std::numeric_limits<I>::min()))
          return fail(s.error(fmt::format("invalid value: integer `{}`, expected {}", n->i, kind)));
        out = static_cast<I>(n->i);
        return ok();
      }
  }
  return ok();
}

template <typename T>
constexpr auto key_table() {
  return std::apply([](const auto&... f) { return std::array<std::string_view, sizeof...(f)>{f.key...}; },
                    Schema<T>::fields);
}

template <typename T>
int find_key(std::string_view key) {
  static constexpr auto keys = key_table<T>();
  for (std::size_t i = 0; i < keys.size(); ++i)
    if (keys[i] == key) return static_cast<int>(i);
  return -1;
}

// Reads field number `index` of `out`.
template <typename S, typename T>
Status read_field(S& s, T& out, std::size_t index) {
  Status st = ok();
  std::size_t j = 0;
  std::apply(
      [&](const auto&... f) { (void)((j++ == index ? (st = read_value(s, out.*(f.member)), true) : false) || ...); },
      Schema<T>::fields);
  return st;
}

// Gives every field without a value its policy's value; the first required one is an error.
template <typename S, typename T, std::size_t N>
Status resolve_missing(S& s, T& out, const std::bitset<N>& seen, bool array_form, std::size_t given) {
  std::optional<T> defaults;  // the type's default instance, made once and only when needed
  Status st = ok();
  std::size_t i = 0;
  for_each_field<T>([&](const auto& f) {
    const std::size_t index = i++;
    if (!st || seen[index]) return;
    const bool required = f.missing == Missing::Required || (array_form && f.missing == Missing::AbsentObjectOnly);
    if (required) {
      st = array_form ? fail(s.error(fmt::format("invalid length {}, expected struct {} with {} elements", given,
                                                 Schema<T>::name, N)))
                      : fail(s.error(fmt::format("missing field `{}`", f.key)));
      return;
    }
    if (f.missing == Missing::AbsentObjectOnly || f.missing == Missing::Empty) {
      out.*(f.member) = {};
      return;
    }
    if (!defaults) defaults.emplace(Schema<T>::make_default());
    out.*(f.member) = std::move((*defaults).*(f.member));
  });
  return st;
}

template <typename S, typename T>
Status read_record(S& s, T& out) {
  constexpr std::size_t N = field_count<T>();
  std::bitset<N> seen;
  const Kind kind = s.peek();
  if (kind == Kind::Object) {
    if (auto st = s.begin_object(); !st) return st;
    bool first = true;
    std::string key;
    for (;;) {
      auto more = s.next_key(first, key);
      if (!more) return fail(more.error());
      if (!*more) break;
      const int index = find_key<T>(key);
      if (index >= 0 && seen[static_cast<std::size_t>(index)])
        return fail(s.error(fmt::format("duplicate field `{}`", key)));
      if (auto st = s.begin_member_value(); !st) return st;
      if (index < 0) {
        if (auto st = s.skip_value(); !st) return st;
        continue;
      }
      seen.set(static_cast<std::size_t>(index));
      if (auto st = read_field(s, out, static_cast<std::size_t>(index)); !st) return st;
    }
    return resolve_missing(s, out, seen, false, 0);
  }
  if (kind == Kind::Array) {
    if (auto st = s.begin_array(); !st) return st;
    bool first = true;
    std::size_t given = 0;
    for (; given < N; ++given) {
      auto more = s.next_element(first);
      if (!more) return fail(more.error());
      if (!*more) break;
      if (auto st = read_field(s, out, given); !st) return st;
      seen.set(given);
    }
    if (given == N)
      if (auto st = s.end_record_array(N); !st) return st;
    return resolve_missing(s, out, seen, true, given);
  }
  return fail(s.invalid_type(struct_expectation<T>()));
}

}  // namespace detail

template <typename S, typename M>
Status read_value(S& s, M& out) {
  if constexpr (std::is_same_v<M, std::string>) {
    if (s.peek() != Kind::String) return fail(s.invalid_type("a string"));
    return s.read_string(out);
  } else if constexpr (std::is_same_v<M, bool>) {
    if (s.peek() != Kind::Bool) return fail(s.invalid_type("a boolean"));
    auto b = s.read_bool();
    if (!b) return fail(b.error());
    out = *b;
    return ok();
  } else if constexpr (std::is_integral_v<M>) {
    return detail::read_integer(s, out);
  } else if constexpr (is_optional<M>::value) {
    if (s.peek() == Kind::Null) {
      out.reset();
      return s.read_null();
    }
    out.emplace();
    return read_value(s, *out);
  } else if constexpr (is_vector<M>::value) {
    if (s.peek() != Kind::Array) return fail(s.invalid_type("a sequence"));
    out.clear();
    if (auto st = s.begin_array(); !st) return st;
    if constexpr (std::is_same_v<S, TextSource> && ReadListsInParts<typename M::value_type>::value)
      if (s.remaining() >= detail::kListInPartsFrom) return detail::read_list_in_parts(s, out);
    bool first = true;
    [[maybe_unused]] const std::size_t began = detail::consumed_of(s);
    for (;;) {
      auto more = s.next_element(first);
      if (!more) return fail(more.error());
      if (!*more) return ok();
      if constexpr (S::kHasPositions && sizeof(typename M::value_type) >= detail::kReservedElementSize)
        if (out.size() == detail::kElementsSampled) detail::reserve_for_rest(out, s.consumed() - began, s.remaining());
      out.emplace_back();
      if (auto st = read_value(s, out.back()); !st) return st;
    }
  } else if constexpr (is_text_map<M>::value) {
    if (s.peek() != Kind::Object) return fail(s.invalid_type("a map"));
    out.clear();
    if (auto st = s.begin_object(); !st) return st;
    bool first = true;
    std::string key;
    for (;;) {
      auto more = s.next_key(first, key);
      if (!more) return fail(more.error());
      if (!*more) return ok();
      if (auto st = s.begin_member_value(); !st) return st;
      typename M::mapped_type value{};
      if (auto st = read_value(s, value); !st) return st;
      out.insert_or_assign(key, std::move(value));  // a repeated map key keeps the later value
    }
  } else if constexpr (has_enum_names<M>::value) {
    std::string name;
    bool object_form = false;
    if (auto st = s.read_enum_name(name, object_form); !st) return st;
    auto value = enum_from_name<M>(name);
    if (!value) {
      static constexpr auto names = std::apply(
          [](const auto&... p) { return std::array<std::string_view, sizeof...(p)>{p.second...}; },
          EnumNames<M>::names);
      return fail(s.error(unknown_variant_message(name, names)));
    }
    if (object_form)
      if (auto st = s.finish_enum_object(); !st) return st;
    out = *value;
    return ok();
  } else if constexpr (has_schema<M>::value) {
    return detail::read_record(s, out);
  } else {
    static_assert(sizeof(M) == 0, "no JSON form for this member type");
  }
}

// A whole JSON text holding one T (white space around it, nothing else). `bytes`: the input is
// raw bytes, so strings that are read must be valid UTF-8.
template <typename T>
Result<T> read_json_text(std::string_view text, bool bytes = false) {
  TextSource s(text, bytes);
  T out{};
  if (auto st = read_value(s, out); !st) return fail(st.error());
  if (auto st = s.finish(); !st) return fail(st.error());
  return out;
}

// One T from a value tree, looked at only.
template <typename T>
Result<T> read_json_value(const nlohmann::json& value) {
  TreeSource s(value);
  T out{};
  if (auto st = read_value(s, out); !st) return fail(st.error());
  return out;
}

// One T from a value tree that is consumed (its strings are moved out).
template <typename T>
Result<T> read_json_value_consuming(nlohmann::json&& value) {
  nlohmann::json tree = std::move(value);
  TreeSource s(&tree);
  T out{};
  if (auto st = read_value(s, out); !st) return fail(st.error());
  return out;
}

}  // namespace tessaryn::json
