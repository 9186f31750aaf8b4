/*
 * Checks how a JSON value becomes a map of strings, and the exact error text when it cannot. Keys
 * and values must come through unchanged, and a single member of another type fails the whole
 * read. The messages are compared in full, so a change in how values are described shows up here.
 */
#include "vault/model/fields_map.hpp"
#include "support/json.hpp"

#include <gtest/gtest.h>

namespace tessaryn::vault {
namespace {


TEST(FieldsMapFromValue, ObjectsOfStrings) {
  EXPECT_EQ(fields_map_from_value(Json::object()), FieldsMap{});
  // Keys that differ only in letter case stay separate entries, and the empty key, the blanks and
  // the quote are all kept.
  EXPECT_EQ(fields_map_from_value(Json{{"", ""}, {"User", "A"}, {"user", " b "}, {"密码", "p\"w"}}),
            (FieldsMap{{"", ""}, {"User", "A"}, {"user", " b "}, {"密码", "p\"w"}}));
}

TEST(FieldsMapFromValue, TypeErrors) {
  struct Case {
    Json value;
    std::string_view error;
  };
  // Rows holding an object fail on a member, while the others fail on the outer value, which is
  // why the expected type changes from "a string" to "a map".
  const Case cases[] = {
      {Json{{"a", 5}}, "invalid type: integer `5`, expected a string"},
      {Json{{"a", -5}}, "invalid type: integer `-5`, expected a string"},
      {Json{{"a", true}}, "invalid type: boolean `true`, expected a string"},
      {Json{{"a", nullptr}}, "invalid type: null, expected a string"},
      {Json{{"a", 1.5}}, "invalid type: floating point `1.5`, expected a string"},
      {Json{{"a", 1.0}}, "invalid type: floating point `1.0`, expected a string"},
      {Json{{"a", Json::array()}}, "invalid type: sequence, expected a string"},
      {Json{{"a", Json::object()}}, "invalid type: map, expected a string"},
      {Json{{"b", nullptr}, {"a", 5}, {"c", "ok"}}, "invalid type: integer `5`, expected a string"},  // a sorts first
      {Json::array({"x"}), "invalid type: sequence, expected a map"},
      {Json("x\"y\\z\n"), R"(invalid type: string "x\"y\\z\n", expected a map)"},
      {Json(nullptr), "invalid type: null, expected a map"},
      {Json(false), "invalid type: boolean `false`, expected a map"},
      {Json(18446744073709551615ull), "invalid type: integer `18446744073709551615`, expected a map"},
  };
  for (const Case& c : cases) {
    const auto r = fields_map_from_value(c.value);
    // Stops the test when a value is wrongly accepted, since the next line reads an error that
    // only a failed result holds.
    ASSERT_FALSE(r) << c.value.dump();
    EXPECT_EQ(r.error(), c.error);
  }
}

// Exponents are written bare, as a float prints: no plus sign, no leading zeros. The shared float
// formatting still writes 1e+300 and 2.5e-07; enable once it follows this form.
TEST(FieldsMapFromValue, FloatExponentsAreBare) {
  EXPECT_EQ(fields_map_from_value(Json{{"a", 1e300}}).error(),
            "invalid type: floating point `1e300`, expected a string");
  EXPECT_EQ(fields_map_from_value(Json{{"a", -2.5e-7}}).error(),
            "invalid type: floating point `-2.5e-7`, expected a string");
}

}  // namespace
}  // namespace tessaryn::vault
