/*
 * Words the error for an enum name that matches nothing: the number of allowed names picks the
 * phrase, and message_excerpt is applied to the found name alone, while the allowed names are
 * quoted whole.
 */
#include "json/read.hpp"

namespace tessaryn::json {

std::string unknown_variant_message(std::string_view found, std::span<const std::string_view> names) {
  std::string expected;
  if (names.empty()) {
    expected = "no variants";
  } else if (names.size() == 1) {
    expected = fmt::format("`{}`", names[0]);
  } else if (names.size() == 2) {
    expected = fmt::format("`{}` or `{}`", names[0], names[1]);
  } else {
    expected = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i) expected += ", ";
      expected += fmt::format("`{}`", names[i]);
    }
  }
  return fmt::format("unknown variant `{}`, expected {}", message_excerpt(found), expected);
}

}  // namespace tessaryn::json
