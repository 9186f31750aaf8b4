#pragma once
// Schema-driven JSON forms of the plain record types.
//
// A record type T describes itself once, by specialising Schema<T>:
//
//   template <> struct Schema<Project> {
//     static constexpr std::string_view name = "Project";     // used in reader messages
//     static constexpr auto fields = std::make_tuple(
//         field("id", &Project::id), ...,
//         field("password_hash", &AppLock::password_hash, Emit::UnlessUnset));
//     static Project make_default();                          // the readers' start value
//   };
//
// The order of `fields` is the declaration order: the key order of the text form and the
// element order of the array form. The compact writer, the value-tree writer and the readers all
// walk this one table; adding a type is adding a table.
//
// Member kinds follow from the C++ member type: std::string (text), bool, the four integer
// widths, std::vector (list), std::optional (optional), a text-keyed map, an enumeration with an
// EnumNames<E> table, or another record type with a Schema.
#include <array>
#include <cstdint>
#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/json_out.hpp"

namespace tessaryn::json {

template <typename T>
struct Schema;  // specialised per record type

template <typename E>
struct EnumNames;  // specialised per enumeration: static constexpr std::array<std::pair<E, std::string_view>, N> names

// When a member's key is written.
enum class Emit {
  Always,       // always written; an absent optional as null
  UnlessUnset,  // left out while unset: empty text or container, 0, or an absent optional
  Never,        // an older key that is still read but no longer written
};

// What a reader gives a field whose key (object form) or element (array form) is missing.
enum class Missing {
  Default,           // the field of the type's default instance (Schema<T>::make_default())
  Required,          // an error: "missing field" / "invalid length"
  AbsentObjectOnly,  // an optional left absent in the object form; required in the array form
  Empty,             // the member's empty value, which the default instance holds too: given without
                     // making that instance (whose making may be costly: it can read the clock)
};

template <typename T, typename M>
struct Field {
  using Owner = T;
  using Member = M;
  std::string_view key;
  M T::*member;
  Emit emit = Emit::Always;
  Missing missing = Missing::Default;
};

template <typename T, typename M>
constexpr Field<T, M> field(std::string_view key, M T::*member, Emit emit = Emit::Always,
                            Missing missing = Missing::Default) {
  return Field<T, M>{key, member, emit, missing};
}

// A key that readers require.
template <typename T, typename M>
constexpr Field<T, M> required(std::string_view key, M T::*member, Emit emit = Emit::Always) {
  return Field<T, M>{key, member, emit, Missing::Required};
}

// ---- type traits ----

// A type whose long lists in a text are read in parts at once (json::read_value); for the
// elements that make up nearly all of a large document.
template <typename T>
struct ReadListsInParts : std::false_type {};

template <typename T, typename = void>
struct has_schema : std::false_type {};
template <typename T>
struct has_schema<T, std::void_t<decltype(Schema<T>::fields)>> : std::true_type {};

template <typename T, typename = void>
struct has_enum_names : std::false_type {};
template <typename T>
struct has_enum_names<T, std::void_t<decltype(EnumNames<T>::names)>> : std::true_type {};

template <typename T>
struct is_vector : std::false_type {};
template <typename T, typename A>
struct is_vector<std::vector<T, A>> : std::true_type {};

template <typename T>
struct is_optional : std::false_type {};
template <typename T>
struct is_optional<std::optional<T>> : std::true_type {};

template <typename T>
struct is_text_map : std::false_type {};
template <typename V, typename H, typename E, typename A>
struct is_text_map<std::unordered_map<std::string, V, H, E, A>> : std::true_type {};
template <typename V, typename C, typename A>
struct is_text_map<std::map<std::string, V, C, A>> : std::true_type {};
template <typename T>
struct is_unordered_map : std::false_type {};
template <typename V, typename H, typename E, typename A>
struct is_unordered_map<std::unordered_map<std::string, V, H, E, A>> : std::true_type {};

template <typename T>
constexpr std::size_t field_count() {
  return std::tuple_size_v<std::decay_t<decltype(Schema<T>::fields)>>;
}

// Calls f(field) for every field of T, in declaration order.
template <typename T, typename F>
constexpr void for_each_field(F&& f) {
  std::apply([&](const auto&... fs) { (f(fs), ...); }, Schema<T>::fields);
}

template <typename E>
std::string_view enum_name(E value) {
  for (const auto& [v, name] : EnumNames<E>::names)
    if (v == value) return name;
  return {};
}

template <typename E>
std::optional<E> enum_from_name(std::string_view text) {
  for (const auto& [v, name] : EnumNames<E>::names)
    if (name == text) return v;
  return std::nullopt;
}

// A member's unset value, for Emit::UnlessUnset.
template <typename M>
bool is_unset(const M& value) {
  if constexpr (std::is_same_v<M, std::string>) {
    return value.empty();
  } else if constexpr (std::is_same_v<M, bool>) {
    return !value;
  } else if constexpr (std::is_integral_v<M>) {
    return value == 0;
  } else if constexpr (is_optional<M>::value) {
    return !value.has_value();
  } else if constexpr (is_vector<M>::value || is_text_map<M>::value) {
    return value.empty();
  } else {
    // A nested record or an enumeration has no unset value: it is always written. (The emission
    // rule is a run-time value of the field, so this branch is instantiated for every member.)
    return false;
  }
}

// ---- compact (or pretty) text writer ----

template <typename M>
void write_value(JsonOut& out, const M& value);

template <typename T>
void write_record(JsonOut& out, const T& record) {
  out.begin_object();
  for_each_field<T>([&](const auto& f) {
    const auto& v = record.*(f.member);
    if (f.emit == Emit::Never || (f.emit == Emit::UnlessUnset && is_unset(v))) return;
    out.plain_key(f.key);  // schema keys are snake_case names: nothing to escape
    write_value(out, v);
  });
  out.end_object();
}

template <typename M>
void write_value(JsonOut& out, const M& value) {
  if constexpr (std::is_same_v<M, std::string>) {
    out.string(value);
  } else if constexpr (std::is_same_v<M, bool>) {
    out.boolean(value);
  } else if constexpr (std::is_integral_v<M> && std::is_signed_v<M>) {
    out.i64(value);
  } else if constexpr (std::is_integral_v<M>) {
    out.u64(value);
  } else if constexpr (is_optional<M>::value) {
    if (value)
      write_value(out, *value);
    else
      out.null();
  } else if constexpr (is_vector<M>::value) {
    out.begin_array();
    for (const auto& element : value) write_value(out, element);
    out.end_array();
  } else if constexpr (is_text_map<M>::value) {
    // Members in ascending key order, so that equal documents are always written as equal bytes.
    out.begin_object();
    if (value.size() <= 1 || !is_unordered_map<M>::value) {
      for (const auto& [k, v] : value) {
        out.key(k);
        write_value(out, v);
      }
    } else {
      std::vector<const typename M::value_type*> sorted;
      sorted.reserve(value.size());
      for (const auto& entry : value) sorted.push_back(&entry);
      std::sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
      for (const auto* entry : sorted) {
        out.key(entry->first);
        write_value(out, entry->second);
      }
    }
    out.end_object();
  } else if constexpr (has_enum_names<M>::value) {
    out.string(enum_name(value));
  } else if constexpr (has_schema<M>::value) {
    json::write_record(out, value);
  } else {
    static_assert(sizeof(M) == 0, "no JSON form for this member type");
  }
}

// Compact JSON text of any value with a JSON form.
template <typename M>
WipedString to_json_text(const M& value, std::size_t reserve = 0) {
  JsonOut out;
  if (reserve) out.reserve(reserve);
  write_value(out, value);
  return out.take();
}

// ---- value-tree writer (objects keep their keys in ascending byte order) ----

template <typename M>
nlohmann::json to_value(const M& value);

template <typename T>
nlohmann::json record_to_value(const T& record) {
  nlohmann::json object = nlohmann::json::object();
  for_each_field<T>([&](const auto& f) {
    const auto& v = record.*(f.member);
    if (f.emit == Emit::Never || (f.emit == Emit::UnlessUnset && is_unset(v))) return;
    object[std::string(f.key)] = to_value(v);
  });
  return object;
}

template <typename M>
nlohmann::json to_value(const M& value) {
  if constexpr (std::is_same_v<M, std::string> || std::is_same_v<M, bool> || std::is_integral_v<M>) {
    return nlohmann::json(value);
  } else if constexpr (is_optional<M>::value) {
    return value ? to_value(*value) : nlohmann::json(nullptr);
  } else if constexpr (is_vector<M>::value) {
    nlohmann::json array = nlohmann::json::array();
    for (const auto& element : value) array.push_back(to_value(element));
    return array;
  } else if constexpr (is_text_map<M>::value) {
    nlohmann::json object = nlohmann::json::object();
    for (const auto& [k, v] : value) object[k] = to_value(v);
    return object;
  } else if constexpr (has_enum_names<M>::value) {
    return nlohmann::json(std::string(enum_name(value)));
  } else if constexpr (has_schema<M>::value) {
    return json::record_to_value(value);  // qualified: no ADL pick of a same-named wrapper
  } else {
    static_assert(sizeof(M) == 0, "no JSON form for this member type");
  }
}

}  // namespace tessaryn::json
