#pragma once
// What the schema readers need of a JSON source. Two sources implement it: TextSource (a pull
// tokenizer over JSON text or raw bytes) and TreeSource (a cursor over an nlohmann::json tree).
#include <cstdint>
#include <string>
#include <string_view>

namespace tessaryn::json {

// The kind of the next value, as far as its first byte (or node type) tells.
enum class Kind { Null, Bool, Number, String, Array, Object, Other, End };

// A JSON number as the readers see it: integers keep their sign kind, everything with a
// fraction or exponent (and -0, and integers beyond 64 bits) is floating point.
struct Number {
  enum class Type { Unsigned, Signed, Float } type = Type::Unsigned;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
};

// "integer `5`", "floating point `1.5`", as the readers' messages describe found values.
std::string describe_number(const Number& n);
// "string \"text\"" with quotes, backslashes and control characters escaped.
std::string describe_string(std::string_view text);
// Float text as the messages show it: always with a fraction or an exponent (1.0, 1e300).
std::string format_float(double value);

}  // namespace tessaryn::json
