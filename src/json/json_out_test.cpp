/*
 * Checks the text JsonOut produces, and the schema writer's text and value forms, mostly by exact
 * comparison. Expected text is either a literal or comes from a second source: nlohmann's dump,
 * the plain Base64 encoder, or a byte-by-byte escape rule written out in the test. The fixture
 * types in the middle have their enum and schema tables specialised between two unnamed
 * namespaces, and the schema tests after them depend on those tables. The closing assertions are
 * settled at compile time.
 */
#include "json/json_out.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <limits>
#include <span>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/encoding.hpp"
#include "json/schema.hpp"

namespace tessaryn::json {
namespace {

struct EscapeCase {
  std::string input;
  std::string expected;
};

TEST(JsonOut, EscapesAsTheVaultFileAlwaysHas) {
  // Inputs holding control bytes may include NUL, so that case passes its length explicitly; a
  // plain literal would end at the NUL and lose the x after it.
  const EscapeCase cases[] = {
      {"plain", R"("plain")"},
      {"tab\there", R"("tab\there")"},
      {"q\"b\\", R"("q\"b\\")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {"\b\f\n\r", R"("\b\f\n\r")"},
      {"a/b", R"("a/b")"},
      {"\x7f", "\"\x7f\""},
      {"中文é", "\"中文é\""},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
      {"", R"("")"},
  };
  for (const auto& c : cases) {
    JsonOut out;
    out.string(c.input);
    EXPECT_EQ(out.str(), c.expected) << c.input;
  }
}

TEST(JsonOut, CompactNestingAndNumbers) {
  JsonOut out;
  out.begin_object();
  out.key("a");
  out.begin_array();
  out.i64(-3);
  // The largest unsigned 64-bit value, which would come out as -1 if it passed through a signed
  // type.
  out.u64(18446744073709551615ull);
  // Empty containers as elements: each needs a comma before it, yet must leave none inside, and
  // closing it must not reset the outer array's own mark.
  out.begin_object();
  out.end_object();
  out.begin_array();
  out.end_array();
  out.end_array();
  out.key("b");
  out.null();
  out.key("c");
  out.boolean(false);
  out.end_object();
  EXPECT_EQ(out.str(), R"({"a":[-3,18446744073709551615,{},[]],"b":null,"c":false})");
}

// Bytes written as Base64 in place: the same text as the encoder's, of every remainder of three
// and past the encoder's wide steps, as a member and as an array element.
TEST(JsonOut, Base64StringsAreTheEncodersTextInQuotes) {
  for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{47},
                                 std::size_t{100'001}}) {
    std::vector<std::uint8_t> bytes(size);
    // 131 is odd, so 256 consecutive positions take every byte value once, and the large size
    // therefore covers all of them.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 131 + 7);
    JsonOut out;
    out.begin_object();
    out.key("b");
    out.base64_string(bytes);
    out.key("l");
    out.begin_array();
    out.u64(1);
    out.base64_string(bytes);
    out.end_array();
    out.end_object();
    const std::string encoded = base64_encode(bytes);
    EXPECT_EQ(out.str(), "{\"b\":\"" + encoded + "\",\"l\":[1,\"" + encoded + "\"]}") << size;
  }
}

TEST(JsonOut, FloatsRoundTripAndNonFiniteBecomesNull) {
  // 80.0 is written as 80 here, since the shortest round-trip form has no fraction mark. The two
  // non-finite values still take their place and comma as null.
  JsonOut out;
  out.begin_array();
  for (double v : {80.0, 79.9, -0.5, 1e300, std::numeric_limits<double>::quiet_NaN(),
                   std::numeric_limits<double>::infinity()})
    out.f64(v);
  out.end_array();
  EXPECT_EQ(out.str(), "[80,79.9,-0.5,1e+300,null,null]");
}

TEST(JsonOut, FloatsWithPointKeepTheirFractionMark) {
  // Covers both ways a mark can be present already: 1.5 has a point, while 1e+300 and 1e-07 have
  // only an exponent. Infinity must become a bare null with no ".0" after it.
  JsonOut out;
  out.begin_array();
  for (double v : {2.0, 0.0, -3.0, 1.5, 1e300, 1e-7, std::numeric_limits<double>::infinity()})
    out.f64_with_point(v);
  out.end_array();
  EXPECT_EQ(out.str(), "[2.0,0.0,-3.0,1.5,1e+300,1e-07,null]");
}

// Past 64 levels the commas are kept elsewhere; a level deep inside must not disturb the
// outer ones, compact or pretty.
TEST(JsonOut, DeepNestingKeepsEveryComma) {
  for (const bool pretty : {false, true}) {
    // Built from the inside out: level 0 is the array [7,0] and level 199, the outermost, is an
    // object. Each container has a number after its nested child, so a comma is due right after
    // the child closes, which shows whether the mark of that level survived. The 200 levels cross
    // the change of storage at 64 on the way in and again on the way out.
    nlohmann::json expected = 7;
    for (int level = 0; level < 200; ++level)
      expected = (level % 2 == 0) ? nlohmann::json::array({expected, level})
                                  : nlohmann::json::object({{"k", expected}, {"z", level}});
    JsonOut out(pretty);
    // A lambda cannot name itself, so it is handed itself as `self`; the stated return type is
    // needed because it is called before its body ends.
    auto write = [&](auto& self, const nlohmann::json& v) -> void {
      if (v.is_array()) {
        out.begin_array();
        for (const auto& e : v) self(self, e);
        out.end_array();
      } else if (v.is_object()) {
        out.begin_object();
        for (const auto& [k, e] : v.items()) {
          out.key(k);
          self(self, e);
        }
        out.end_object();
      } else {
        out.i64(v.get<std::int64_t>());
      }
    };
    write(write, expected);
    // Parsing compares content only; the next line compares bytes, so it also catches layout. An
    // indent of -1 makes dump compact. Object keys come out in the same order on both sides
    // because both walk the same sorted map.
    EXPECT_EQ(nlohmann::json::parse(out.str()), expected) << "pretty " << pretty;
    EXPECT_EQ(out.str(), expected.dump(pretty ? 2 : -1)) << "pretty " << pretty;
  }
}

TEST(JsonOut, PrettyLayoutHasTwoSpaceIndentAndNoFinalNewline) {
  JsonOut out(true);
  out.begin_object();
  out.key("format");
  out.string("x");
  out.key("kdf_params");
  out.begin_object();
  out.key("m");
  out.u64(1);
  out.key("t");
  out.u64(2);
  out.end_object();
  out.key("empty");
  // An empty container closes on the line where it opened, so the expected text has [] with no
  // break or indent inside.
  out.begin_array();
  out.end_array();
  out.end_object();
  EXPECT_EQ(out.str(), "{\n  \"format\": \"x\",\n  \"kdf_params\": {\n    \"m\": 1,\n    \"t\": 2\n  },\n  \"empty\": []\n}");
}

TEST(JsonOut, MatchesNlohmannDumpForControlAndNonAscii) {
  std::string all;
  // Bytes from 0x80 up are left out because alone they are not valid UTF-8, on which dump() throws
  // by default; the Chinese text added below stands for non-ASCII instead.
  for (int c = 1; c < 256; ++c)
    if (c < 0x80) all.push_back(static_cast<char>(c));
  all += "中文";
  JsonOut out;
  out.string(all);
  EXPECT_EQ(out.str(), nlohmann::json(all).dump());
}

// Texts are scanned many bytes at a time for the bytes that need an escape: one such byte (or a
// byte just outside the escaped ranges) at every position of texts of every length across those
// widths comes out as the byte-by-byte rule writes it.
TEST(JsonOut, EscapesEveryPositionOfEveryLength) {
  const auto by_rule = [](std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
      const auto u = static_cast<unsigned char>(c);
      static constexpr char kShort[] = {'b', 't', 'n', 0, 'f', 'r'};
      if (c == '"' || c == '\\') {
        out += '\\';
        out += c;
      } else if (u >= 0x08 && u <= 0x0D && kShort[u - 0x08] != 0) {
        out += '\\';
        out += kShort[u - 0x08];
      } else if (u < 0x20) {
        char esc[8];
        std::snprintf(esc, sizeof esc, "\\u%04x", u);
        out += esc;
      } else {
        out += c;
      }
    }
    return out + "\"";
  };
  // Space is the first byte above the control range. 0x80 and 0xff are negative where char is
  // signed, so a signed comparison with 0x20 would wrongly escape them.
  const char specials[] = {'"', '\\', '\x01', '\n', '\x1f', ' ', '\x7f', '/', '\x80', '\xff'};
  // Gives 1275 pairs of length and position, or 12,750 texts. ASSERT stops at the first mismatch
  // rather than reporting thousands.
  for (std::size_t length = 1; length <= 50; ++length)
    for (std::size_t at = 0; at < length; ++at)
      for (const char special : specials) {
        std::string text(length, 'a');
        text[at] = special;
        JsonOut out;
        out.string(text);
        ASSERT_EQ(out.str(), by_rule(text)) << "length " << length << ", byte " << at;
      }
}

// A small fixture type exercising every member kind and both emission rules.
enum class Colour { red, dark_blue };
struct Inner {
  std::string name;
  std::int32_t order = 0;
  bool operator==(const Inner&) const = default;
};
// `maybe` and `omitted_when_absent` share a type but not an emission rule, so an absent value
// shows as null in one and as a missing key in the other.
struct Outer {
  std::string id;
  std::vector<Inner> items;
  std::optional<Inner> maybe;
  std::optional<Inner> omitted_when_absent;
  std::unordered_map<std::string, std::string> tags;
  std::uint64_t count = 0;
  std::string legacy;
  std::optional<Colour> colour;
  std::optional<std::uint32_t> share;
  bool operator==(const Outer&) const = default;
};

}  // namespace

// Specialisations cannot be declared inside the unnamed namespace, so it is closed here and
// reopened below. They must also come before the first use of the tables by the tests.
template <>
struct EnumNames<Colour> {
  static constexpr std::array names = {std::pair{Colour::red, std::string_view("red")},
                                       std::pair{Colour::dark_blue, std::string_view("dark_blue")}};
};
template <>
struct Schema<Inner> {
  static constexpr std::string_view name = "Inner";
  static constexpr auto fields = std::make_tuple(field("name", &Inner::name), field("order", &Inner::order));
  static Inner make_default() { return {}; }
};
template <>
struct Schema<Outer> {
  static constexpr std::string_view name = "Outer";
  // The order of this tuple is the order of the keys in the text form. Fields without an emission
  // argument are written even when empty or zero.
  static constexpr auto fields = std::make_tuple(
      field("id", &Outer::id), field("items", &Outer::items), field("maybe", &Outer::maybe),
      field("omitted_when_absent", &Outer::omitted_when_absent, Emit::UnlessUnset),
      field("tags", &Outer::tags), field("count", &Outer::count),
      field("legacy", &Outer::legacy, Emit::UnlessUnset), field("colour", &Outer::colour, Emit::UnlessUnset),
      field("share", &Outer::share, Emit::UnlessUnset));
  static Outer make_default() { return {}; }
};

namespace {

TEST(SchemaWriter, DeclarationOrderAndOmissions) {
  // The first text leaves out the four unset fields marked UnlessUnset but still has maybe as
  // null, tags as {} and count as 0. Once set, the four appear at their declared places, not at
  // the end.
  Outer o;
  o.id = "x";
  o.items = {{"a", -1}, {"b", 2}};
  EXPECT_EQ(to_json_text(o), R"({"id":"x","items":[{"name":"a","order":-1},{"name":"b","order":2}],"maybe":null,"tags":{},"count":0})");
  o.legacy = "old";
  o.colour = Colour::dark_blue;
  o.share = 0;  // present, so written even though it is 0
  o.omitted_when_absent = Inner{"i", 0};
  EXPECT_EQ(to_json_text(o),
            R"({"id":"x","items":[{"name":"a","order":-1},{"name":"b","order":2}],"maybe":null,)"
            R"("omitted_when_absent":{"name":"i","order":0},"tags":{},"count":0,"legacy":"old","colour":"dark_blue","share":0})");
}

TEST(SchemaWriter, ValueFormHasSortedKeysAndSameContent) {
  // Keys are sorted because nlohmann's default object is an ordered map, so the two tags added as
  // z then a come out as a then z. The unset optional fields are missing here too.
  Outer o;
  o.id = "x";
  o.tags = {{"z", "1"}, {"a", "2"}};
  o.legacy = "old";
  EXPECT_EQ(to_value(o).dump(), R"({"count":0,"id":"x","items":[],"legacy":"old","maybe":null,"tags":{"a":"2","z":"1"}})");
  // Same content as the text form, apart from key order.
  EXPECT_EQ(nlohmann::json::parse(std::string(to_json_text(o).data())), to_value(o));
}

// The writer's Base64 is the table-driven encoder's: it takes public bytes, never a secret buffer's.
template <typename Bytes>
concept WritesBase64Of = requires(JsonOut out, Bytes b) { out.base64_string(b); };
static_assert(WritesBase64Of<std::span<const std::uint8_t>>);
// A call that resolves to a deleted overload makes the requires expression false instead of
// stopping the build, so the refusal can be asserted. Const and mutable secret buffers are both
// tried, as their spans may differ in element type.
static_assert(!WritesBase64Of<decltype(std::declval<const SecretBytes&>().span())>);
static_assert(!WritesBase64Of<decltype(std::declval<SecretBytes&>().span())>);
static_assert(!WritesBase64Of<decltype(std::declval<const SecretString&>().bytes())>);

}  // namespace
}  // namespace tessaryn::json
