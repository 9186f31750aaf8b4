/*
 * Words the values that the readers' type errors talk about. Numbers, strings and whole tree nodes
 * become short phrases such as "integer `5`" or "map", and invalid_type_message() sets such a
 * phrase beside what was expected. Floats go through format_float() and strings through
 * describe_string() whether they come as a Number, as text or as a tree node, so the wording is
 * the same for each.
 */
#include "json/source.hpp"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "common/utf8.hpp"
#include "json/value_describe.hpp"

namespace tessaryn::json {

std::string format_float(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  std::string text(buf, r.ptr);
  // Exponents are written bare ("1e300", "2.5e-7"), not as "1e+300" or "2.5e-07".
  if (auto e = text.find('e'); e != std::string::npos) {
    std::string exponent = text.substr(e + 1);
    const bool negative = !exponent.empty() && exponent[0] == '-';
    if (!exponent.empty() && (exponent[0] == '+' || exponent[0] == '-')) exponent.erase(0, 1);
    // Drops leading zeros but keeps at least one digit: "07" becomes "7". For all zeros
    // find_first_not_of() gives npos, so the minimum leaves the last one.
    exponent.erase(0, std::min(exponent.find_first_not_of('0'), exponent.size() - 1));
    text = text.substr(0, e) + (negative ? "e-" : "e") + exponent;
  }
  // The shortest form of 1.0 is "1"; the suffix keeps it from looking like an integer. "1e300" has
  // its 'e' and stays as it is.
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

std::string describe_number(const Number& n) {
  switch (n.type) {
    case Number::Type::Unsigned:
      return fmt::format("integer `{}`", n.u);
    case Number::Type::Signed:
      return fmt::format("integer `{}`", n.i);
    case Number::Type::Float:
      break;
  }
  return fmt::format("floating point `{}`", format_float(n.f));
}

std::string message_excerpt(std::string_view text) {
  const std::string_view excerpt = utf8_prefix(text, kMessageExcerptCharacters);
  if (excerpt.size() == text.size()) return std::string(text);
  return std::string(excerpt) + "…";
}

std::string describe_string(std::string_view text) {
  std::string out = "string \"";
  // The text is cut before it is escaped, so the cut cannot split an escape sequence.
  for (unsigned char c : message_excerpt(text)) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20)
          out += fmt::format("\\u{{{:x}}}", c);
        else
          out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  return out;
}

std::string describe_value(const nlohmann::json& value) {
  using V = nlohmann::json::value_t;
  switch (value.type()) {
    case V::null:
      return "null";
    case V::boolean:
      return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case V::number_unsigned:
      return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case V::number_integer:
      return fmt::format("integer `{}`", value.get<std::int64_t>());
    case V::number_float:
      return fmt::format("floating point `{}`", format_float(value.get<double>()));
    case V::string:
      return describe_string(value.get_ref<const std::string&>());
    case V::array:
      return "sequence";
    case V::object:
      return "map";
    default:
      return "bytes";
  }
}

std::string invalid_type_message(std::string_view found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", found, expected);
}

}  // namespace tessaryn::json
