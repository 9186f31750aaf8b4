/*
 * Runs the schema-driven readers, the tree parser and the check without a tree on table cases and
 * on texts built to reach their size and depth limits, comparing values, error texts and
 * positions. Record types and their Schema or EnumNames specializations stand before the tests
 * that read them, because the readers find members and names through those. Two global counters
 * are raised by make_default and set to zero before a counted read, which shows how many default
 * instances that read made. The last test reads one text as two types that differ in how their
 * lists are read and expects equal results.
 */
#include "json/read.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <functional>
#include <thread>

#include "json/json_out.hpp"
#include "json/parse_tree.hpp"

namespace tessaryn::json {
namespace {

enum class Mode { local, remote_assisted };

struct Params {
  std::uint32_t memory = 0;
  std::uint32_t time = 0;
  std::uint32_t lanes = 0;
  bool operator==(const Params&) const = default;
};

// Has a member for each kind of value read_value tells apart: text, record, enum, optional,
// sequence, map, boolean, and integers of several widths and signs. A new kind of value needs a
// member here, in Schema<Doc>::fields and in the array-form texts below.
struct Doc {
  std::string format;
  Params params;
  std::optional<Mode> mode;
  std::uint64_t generation = 0;
  std::optional<std::uint32_t> share;
  std::vector<std::int32_t> days;
  std::unordered_map<std::string, std::string> fields;
  bool flag = false;
  std::int64_t wall = 0;
  std::string note = "default note";  // comes from the default instance
  bool operator==(const Doc&) const = default;
};

// Raised by Schema<Doc>::make_default. It is shared by every test that reads a Doc, so only a
// difference from a fresh reset means anything.
int g_defaults_made = 0;

// Members that take their empty value when missing, beside one from the default instance.
struct Stamped {
  std::string id;
  std::string old_name;
  std::optional<std::int32_t> old_count;
  std::string stamp;
  bool operator==(const Stamped&) const = default;
};
int g_stamps_made = 0;

}  // namespace

// The unnamed namespace is closed before this and opened again later, because an explicit
// specialization must stand in a namespace that encloses the primary template, and an unnamed one
// nested inside does not.
template <>
struct Schema<Stamped> {
  static constexpr std::string_view name = "Stamped";
  // The two Missing::Empty members are set to {} by resolve_missing without a default instance. Of
  // the members that may be missing, stamp alone makes it call make_default.
  static constexpr auto fields = std::make_tuple(
      required("id", &Stamped::id), field("old_name", &Stamped::old_name, Emit::UnlessUnset, Missing::Empty),
      field("old_count", &Stamped::old_count, Emit::UnlessUnset, Missing::Empty), field("stamp", &Stamped::stamp));
  static Stamped make_default() {
    ++g_stamps_made;
    // A freshly built Stamped has an empty stamp, so "made" in a result shows that the value came
    // from this instance.
    return Stamped{"", "", std::nullopt, "made"};
  }
};

template <>
struct EnumNames<Mode> {
  // The order here is the order of the names in the unknown variant message, which the error
  // tables below spell out.
  static constexpr std::array names = {std::pair{Mode::local, std::string_view("local")},
                                       std::pair{Mode::remote_assisted, std::string_view("remote_assisted")}};
};
template <>
struct Schema<Params> {
  static constexpr std::string_view name = "Params";
  // All three members are required, so a missing one is an error before resolve_missing would ask
  // for a default instance. make_default must exist all the same, since that template names it for
  // every record type.
  static constexpr auto fields = std::make_tuple(required("memory", &Params::memory), required("time", &Params::time),
                                                 required("lanes", &Params::lanes));
  static Params make_default() { return {}; }
};
template <>
struct Schema<Doc> {
  static constexpr std::string_view name = "Doc";
  // This order is also the order of values in the array form: a text such as ["f",[4,5,6]] gives
  // format first and params second. Moving an entry changes what the array texts below mean.
  static constexpr auto fields = std::make_tuple(
      required("format", &Doc::format), field("params", &Doc::params), field("mode", &Doc::mode),
      field("generation", &Doc::generation), field("share", &Doc::share), field("days", &Doc::days),
      field("fields", &Doc::fields), field("flag", &Doc::flag), field("wall", &Doc::wall), field("note", &Doc::note));
  static Doc make_default() {
    ++g_defaults_made;
    Doc d;
    // These differ from the zeros of a plain Params, so a test can tell a params taken from the
    // default instance from one that was left untouched.
    d.params = {1, 2, 3};
    return d;
  }
};

namespace {

struct TextCase {
  const char* input;
  const char* expected;  // the error text, or "" for success
};

TEST(TextReader, ErrorTable) {
  // Columns count bytes from 1. A wrong scalar is reported at its last byte: in {"format":1} the 1
  // is byte 11. A repeated key is reported at the end of the key, before its colon: 14 bytes and
  // then the 8 of "format" make 22. A missing field is reported at the closing brace of the record
  // that lacks it, so an inner record without lanes ends at 44. Skipped values must still follow
  // the grammar, so 01 is refused, but their numbers are not checked for range, so a skipped 1e400
  // passes.
  const TextCase cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   \n ", "EOF while parsing a value at line 2 column 1"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"{}", "missing field `format` at line 1 column 2"},
      {"null", "invalid type: null, expected struct Doc at line 1 column 4"},
      {"\"x\"", "invalid type: string \"x\", expected struct Doc at line 1 column 3"},
      {R"({"format":"a"} x)", "trailing characters at line 1 column 16"},
      {R"({"format":"a",})", "trailing comma at line 1 column 15"},
      {R"({"format":"a","format":"a"})", "duplicate field `format` at line 1 column 22"},
      {R"({"format":1})", "invalid type: integer `1`, expected a string at line 1 column 11"},
      {R"({"format":null})", "invalid type: null, expected a string at line 1 column 14"},
      {R"({"format":"a","generation":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 29"},
      {R"({"format":"a","generation":2.0})", "invalid type: floating point `2.0`, expected u64 at line 1 column 30"},
      {R"({"format":"a","generation":1e3})", "invalid type: floating point `1000.0`, expected u64 at line 1 column 30"},
      {R"({"format":"a","generation":-0})", "invalid type: floating point `-0.0`, expected u64 at line 1 column 29"},
      {R"({"format":"a","generation":18446744073709551616})",
       "invalid type: floating point `18446744073709551616.0`, expected u64 at line 1 column 47"},
      {R"({"format":"a","share":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 32"},
      {R"({"format":"a","flag":"true"})", "invalid type: string \"true\", expected a boolean at line 1 column 27"},
      {R"({"format":"a","days":[1,2,]})", "trailing comma at line 1 column 27"},
      {R"({"format":"a","days":null})", "invalid type: null, expected a sequence at line 1 column 25"},
      {R"({"format":"a","days":[2147483648]})", "invalid value: integer `2147483648`, expected i32 at line 1 column 32"},
      {R"({"format":"a","fields":[]})", "invalid type: sequence, expected a map at line 1 column 23"},
      {R"({"format":"a","mode":"LOCAL"})",
       "unknown variant `LOCAL`, expected `local` or `remote_assisted` at line 1 column 28"},
      {R"({"format":"a","mode":1})", "expected value at line 1 column 22"},
      {R"({"format":"a","mode":{}})", "expected value at line 1 column 23"},
      {R"({"format":"a","mode":{"local":1}})", "invalid type: integer `1`, expected unit at line 1 column 31"},
      {R"({"format":"a","mode":{"local":null,"x":null}})", "expected value at line 1 column 34"},
      {R"({"format":"a","params":{"memory":1,"time":2}})", "missing field `lanes` at line 1 column 44"},
      {R"({"format":"a","params":[1,2]})", "invalid length 2, expected struct Params with 3 elements at line 1 column 28"},
      {R"({"format":"a","params":[1,2,3,4]})", "trailing characters at line 1 column 31"},
      {R"({"format":"a","params":[1,2,3,]})", "trailing comma at line 1 column 31"},
      {R"({"format":"a","x":[1,})", "expected value at line 1 column 22"},
      {R"({"format":"a","x":"unterminated)", "EOF while parsing a string at line 1 column 31"},
      {R"({"format" "a"})", "expected `:` at line 1 column 11"},
      {R"({"format":"a" "b":1})", "expected `,` or `}` at line 1 column 15"},
      {R"({1:2})", "key must be a string at line 1 column 2"},
      {R"({"format":"a\q"})", "invalid escape at line 1 column 14"},
      {"{\"format\":\"a\x01\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 13"},
      {R"({"format":"a","generation":1e400})", "number out of range at line 1 column 32"},
      {R"({"format":"a","x":01})", "invalid number at line 1 column 20"},
      {R"({"format":"a","x":tru})", "expected ident at line 1 column 22"},
      {"[\"a\",\n[1,2,3],\n\"local\",\n7]", ""},
      {R"({"format":"a","x":{"deep":[[[{}]]],"s":"\u00e9"},"x":1e400})", ""},  // unknown keys: any valid JSON, twice
      {R"({"fo\u0072mat":"a","Format":1})", ""},
      {"{\"format\":\"a\"}\n\t ", ""},
  };
  for (const auto& c : cases) {
    auto r = read_json_text<Doc>(c.input);
    if (*c.expected == 0) {
      EXPECT_TRUE(r.has_value()) << c.input << " -> " << (r ? "" : r.error());
    } else {
      // ASSERT leaves the test here, so error() is not asked of a result that holds a value.
      ASSERT_FALSE(r.has_value()) << c.input;
      EXPECT_EQ(r.error(), c.expected) << c.input;
    }
  }
}

// Strings are scanned many bytes at a time for their end and their escapes: an escaped byte at
// every position of texts of every length across those widths reads back as written, and a raw
// control byte anywhere is refused.
TEST(TextReader, StringsReadBackWithASpecialByteAtEveryPosition) {
  // JSON requires the first five to be escaped inside a string, while the slash and 0x7f may stand
  // as they are. Both sorts must come back unchanged.
  const char specials[] = {'"', '\\', '\x01', '\n', '\x1f', '/', '\x7f'};
  // Lengths 1 to 40 with every position in each make 820 pairs, and seven special bytes for each
  // pair make 5740 round trips.
  for (std::size_t length = 1; length <= 40; ++length)
    for (std::size_t at = 0; at < length; ++at) {
      for (const char special : specials) {
        std::string text(length, 'a');
        text[at] = special;
        JsonOut out;
        out.begin_object();
        out.key("format");
        out.string(text);
        out.end_object();
        auto read = read_json_text<Doc>(out.view());
        ASSERT_TRUE(read) << read.error();
        ASSERT_EQ(read->format, text) << "length " << length << ", byte " << at;
      }
      std::string raw = R"({"format":")" + std::string(length, 'a') + R"("})";
      // The opening {"format":" is 11 bytes long, so index 11 is the first letter of the string
      // and 11 + at is the letter at position at. The byte is put in raw, without the escape the
      // writer would give it.
      raw[11 + at] = '\x02';
      EXPECT_FALSE(read_json_text<Doc>(raw)) << "length " << length << ", byte " << at;
    }
}

// A long sequence is reserved from the text its first elements took: elements that grow or shrink
// after them still all read back, and a text of tiny elements followed by a long one reserves no
// more than twice its own size.
TEST(TextReader, LongSequencesReadWhateverTheirElementsLengths) {
  // After a sample with 40-letter notes, the later notes are empty, shorter or far longer. The
  // guess from the sample is then too low or too high for the rest, and the list must be right
  // either way.
  for (const std::size_t later_note : {std::size_t{0}, std::size_t{3}, std::size_t{5000}}) {
    std::vector<Doc> docs(150);
    std::string text = "[";
    for (std::size_t i = 0; i < docs.size(); ++i) {
      docs[i].format = "f" + std::to_string(i);
      // The first 32 elements are the sample, as many as kElementsSampled. If that constant
      // changes, this bound must follow it, or the change of length no longer falls right after
      // the reservation.
      docs[i].note = i < 32 ? std::string(40, 'n') : std::string(later_note, 'm');
      // The text leaves params out, so the reader fills it from the default instance. The expected
      // value must hold the same numbers as Schema<Doc>::make_default.
      docs[i].params = {1, 2, 3};
      text += (i ? "," : "") + (R"({"format":")" + docs[i].format + R"(","note":")" + docs[i].note + "\"}");
    }
    text += "]";
    auto read = read_json_text<std::vector<Doc>>(text);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, docs) << "later notes of " << later_note;
  }

  // Each short element takes 14 bytes with its comma. From the sample alone, the remaining
  // megabyte would seem to hold about 75,000 more elements, each of sizeof(Doc) bytes in memory.
  // The second bound in reserve_for_rest, twice the remaining bytes divided by the element size,
  // is the one that must win here.
  std::string hostile = "[";
  for (int i = 0; i < 40; ++i) hostile += R"({"format":""},)";
  hostile += R"({"format":"","note":")" + std::string(1 << 20, 'x') + "\"}]";
  auto read = read_json_text<std::vector<Doc>>(hostile);
  ASSERT_TRUE(read) << read.error();
  ASSERT_EQ(read->size(), 41u);
  EXPECT_EQ(read->back().note.size(), std::size_t{1} << 20);
  // The reservation asks for the 32 elements already read, the guess and one more. Those 33 come
  // on top of the limit of twice the text, and the allowance of 64 elements covers them.
  EXPECT_LE(read->capacity() * sizeof(Doc), 2 * hostile.size() + 64 * sizeof(Doc));
}

// A missing member that takes its empty value needs no default instance; one that takes the
// instance's value still gets it, in both forms.
TEST(TextReader, EmptyMembersNeedNoDefaultInstance) {
  // instances is the number of make_default calls the read may cost: one when stamp is missing,
  // whatever else is missing with it, and none when stamp is given.
  struct Case {
    const char* input;
    Stamped expected;
    int instances;
  };
  const Case cases[] = {
      {R"({"id":"a","stamp":"s"})", {"a", "", std::nullopt, "s"}, 0},
      {R"({"id":"a","old_name":"n","old_count":3,"stamp":"s"})", {"a", "n", 3, "s"}, 0},
      {R"({"id":"a","old_name":"n"})", {"a", "n", std::nullopt, "made"}, 1},
      {R"({"id":"a"})", {"a", "", std::nullopt, "made"}, 1},
      {R"(["a"])", {"a", "", std::nullopt, "made"}, 1},
      {R"(["a","n",4,"s"])", {"a", "n", 4, "s"}, 0},
  };
  for (const Case& c : cases) {
    // The counter is global and the cases share it, so it starts again for each one.
    g_stamps_made = 0;
    auto read = read_json_text<Stamped>(c.input);
    ASSERT_TRUE(read) << c.input << ": " << read.error();
    EXPECT_EQ(*read, c.expected) << c.input;
    EXPECT_EQ(g_stamps_made, c.instances) << c.input;
  }
}

// Seven of the ten members are missing from the first text, yet one call is expected, because
// resolve_missing keeps the instance it made until the whole record is filled. The counter must be
// reset before the read.
TEST(TextReader, DefaultsComeFromOneInstanceAndOnlyForMissingKeys) {
  g_defaults_made = 0;
  auto r = read_json_text<Doc>(R"({"format":"","note":"","generation":0})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(g_defaults_made, 1);
  EXPECT_EQ(r->note, "");  // present keys keep their values, even empty ones
  EXPECT_EQ(r->params, (Params{1, 2, 3}));

  // In the array form the members after the last value given count as missing. Here params comes
  // from the text, so it is {4, 5, 6} and not the default {1, 2, 3}, and note comes from the
  // instance.
  auto arr = read_json_text<Doc>(R"(["f",[4,5,6]])");
  ASSERT_TRUE(arr) << arr.error();
  EXPECT_EQ(arr->params, (Params{4, 5, 6}));
  EXPECT_EQ(arr->note, "default note");
}

TEST(TextReader, ObjectAndArrayFormsAgreeAndMapsKeepTheLaterValue) {
  // The keys stand out of declaration order, and the forms are mixed on purpose: params is an
  // array inside the object text and an object inside the array text, and mode is an object with a
  // null here and a plain string there. The map key k is repeated, which a map allows and a record
  // does not.
  auto obj = read_json_text<Doc>(
      R"({"wall":-5,"note":"n","flag":true,"fields":{"k":"1","k":"2"},"days":[7,1,-1],"share":0,)"
      R"("generation":18446744073709551615,"mode":{"remote_assisted":null},"params":[1,2,3],"format":"f"})");
  ASSERT_TRUE(obj) << obj.error();
  auto arr = read_json_text<Doc>(
      R"(["f",{"memory":1,"time":2,"lanes":3},"remote_assisted",18446744073709551615,0,[7,1,-1],{"k":"2"},true,-5,"n"])");
  ASSERT_TRUE(arr) << arr.error();
  EXPECT_EQ(*obj, *arr);
  EXPECT_EQ(obj->fields.at("k"), "2");
  // A given zero must stay apart from an absent value, which would be nullopt.
  EXPECT_EQ(obj->share, std::optional<std::uint32_t>(0));
}

TEST(TextReader, Utf8IsCheckedOnlyForBytesAndOnlyInReadStrings) {
  const std::string bad = "{\"format\":\"a\xff\"}";
  // The error stands at the closing quote, not at the bad byte: 11 bytes open the string, the
  // letter is byte 12, the bad one byte 13 and the quote byte 14. The same byte in a skipped
  // string passes, as the next check shows.
  auto r = read_json_text<Doc>(bad, /*bytes=*/true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "invalid unicode code point at line 1 column 14");
  EXPECT_TRUE(read_json_text<Doc>("{\"format\":\"a\",\"skipped\":\"\xff\"}", true));
  EXPECT_TRUE(read_json_text<Doc>(R"({"format":"\ud83d\ude00"})", true));
  EXPECT_FALSE(read_json_text<Doc>(R"({"format":"\ude00"})", true));
}

// Puts nothing between the openings and the closings. With an opening that ends in a colon, the
// caller must insert the innermost value itself.
std::string nested(const std::string& open, const std::string& close, int depth) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += open;
  for (int i = 0; i < depth; ++i) s += close;
  return s;
}

TEST(TextReader, NestingBudgetCountsReadValuesOnly) {
  // 127 nested arrays read as a tree are fine, 128 are not.
  EXPECT_TRUE(parse_json_tree(nested("[", "]", 127)));
  // Column 128 is the last opening bracket, so the limit is met on the way in, before any closing
  // bracket is read.
  auto deep = parse_json_tree(nested("[", "]", 128));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error(), "recursion limit exceeded at line 1 column 128");
}

// The value belongs to an unknown key, so skip_value passes over it and no record or tree is
// built. Even one byte of stack per level would come to 1,000,000 bytes, against the 262,144 the
// thread is given.
TEST(TextReader, SkipsAMillionDeepUnknownValueOnASmallStack) {
  const std::string text = R"({"format":"a","x":)" + nested("[", "]", 1000000) + "}";
  std::optional<bool> ok_result;
  // 256 KiB of stack: a recursive skip would overflow long before a million levels.
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 256 * 1024);
  // A pthread start routine takes a single pointer, so the input and the place for the answer
  // travel together. Both live on this test's stack and must outlast the thread.
  struct Arg {
    const std::string* text;
    std::optional<bool>* out;
  } arg{&text, &ok_result};
  pthread_t thread;
  ASSERT_EQ(pthread_create(
                &thread, &attr,
                [](void* p) -> void* {
                  auto* a = static_cast<Arg*>(p);
                  *a->out = read_json_text<Doc>(*a->text).has_value();
                  return nullptr;
                },
                &arg),
            0);
  // The join must come before ok_result is looked at and before text and arg go out of scope,
  // since the thread uses all three.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  // An optional that is still empty would fail here too, so a thread that stored no answer is not
  // taken for a success.
  EXPECT_EQ(ok_result, std::optional<bool>(true));
}

TEST(TreeReader, SameRulesWithTreeDifferences) {
  struct TreeCase {
    const char* json;
    const char* expected;
  };
  // Tree errors carry no line or column. Some forms differ from the text reader's as well: a
  // fourth value for Params is an invalid length here and trailing characters there, and a number
  // for mode is an invalid type here. The order of errors can also differ, because nlohmann::json
  // keeps object keys sorted.
  const TreeCase cases[] = {
      {R"({})", "missing field `format`"},
      {R"({"format":"a","generation":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"format":"a","generation":5.0})", "invalid type: floating point `5.0`, expected u64"},
      {R"({"format":"a","mode":5})", "invalid type: integer `5`, expected string or map"},
      {R"({"format":"a","mode":{"local":null,"remote_assisted":null}})", "invalid value: map, expected map with a single key"},
      {R"({"format":"a","mode":{"x":null}})", "unknown variant `x`, expected `local` or `remote_assisted`"},
      {R"({"format":"a","params":[1,2,3,4]})", "invalid length 4, expected fewer elements in array"},
      {R"({"format":"a","params":[1,2]})", "invalid length 2, expected struct Params with 3 elements"},
      // Keys are met in byte order: "days" sorts before "flag".
      {R"({"format":"a","flag":1,"days":"x"})", "invalid type: string \"x\", expected a sequence"},
      {R"({"format":null})", "invalid type: null, expected a string"},
      {R"({"format":"a","mode":{"local":null}})", ""},
  };
  for (const auto& c : cases) {
    auto tree = parse_json_tree(c.json);
    // Every input must be valid JSON without repeated keys, so that the expected error comes from
    // reading the tree and not from building it.
    ASSERT_TRUE(tree) << c.json;
    auto r = read_json_value<Doc>(*tree);
    if (*c.expected == 0) {
      EXPECT_TRUE(r) << c.json << " -> " << (r ? "" : r.error());
    } else {
      ASSERT_FALSE(r) << c.json;
      EXPECT_EQ(r.error(), c.expected) << c.json;
    }
  }
}

TEST(TreeReader, AgreesWithTextReaderAndConsumingFormMovesStrings) {
  const char* text = R"({"format":"fmt","params":[9,8,7],"mode":"local","days":[-3],"fields":{"a":"b"},"wall":-1})";
  auto from_text = read_json_text<Doc>(text);
  auto tree = parse_json_tree(text);
  ASSERT_TRUE(from_text && tree);
  auto looked = read_json_value<Doc>(*tree);
  ASSERT_TRUE(looked);
  EXPECT_EQ(*looked, *from_text);
  // The consuming reader moves strings out of the tree it is given, so it gets a copy and the
  // parsed tree stays whole.
  nlohmann::json copy = *tree;
  auto consumed = read_json_value_consuming<Doc>(std::move(copy));
  ASSERT_TRUE(consumed);
  EXPECT_EQ(*consumed, *from_text);
  // Trees built in code hold small integers as signed: they read as integers all the same.
  nlohmann::json built = {{"format", "x"}, {"generation", 3}, {"days", {1, -2}}};
  auto r = read_json_value<Doc>(built);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->generation, 3u);
}

TEST(ParseTree, RefusesWhatTheReadersMustNeverSee) {
  // The repeated key is refused even though nothing reads it as a record: its closing quote is
  // byte 10. The number 1e400 is refused here, while the text reader passes over it under an
  // unknown key.
  const TextCase cases[] = {
      {R"({"a":1,"a":1})", "duplicate field `a` at line 1 column 10"},
      {R"({"a":1} 1)", "trailing characters at line 1 column 9"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"([1e400])", "number out of range at line 1 column 6"},
  };
  for (const auto& c : cases) {
    auto r = parse_json_tree(c.input);
    ASSERT_FALSE(r) << c.input;
    EXPECT_EQ(r.error(), c.expected);
  }
  // The integers sit at the edges of their types: 18446744073709551615 is the largest unsigned
  // 64-bit value and one more becomes a float, while -9223372036854775808 is the smallest signed
  // one. A number too small for a double becomes zero, unlike one too large, which is an error.
  auto kinds = parse_json_tree(R"([-0,1.5,1e2,18446744073709551615,18446744073709551616,-9223372036854775808,1e-400])");
  ASSERT_TRUE(kinds);
  const auto& k = *kinds;
  EXPECT_TRUE(k[0].is_number_float());
  // Negative zero compares equal to zero, so its sign has to be asked for. An integer could not
  // have kept it.
  EXPECT_TRUE(std::signbit(k[0].get<double>()));
  EXPECT_TRUE(k[1].is_number_float());
  EXPECT_TRUE(k[2].is_number_float());
  EXPECT_TRUE(k[3].is_number_unsigned());
  EXPECT_TRUE(k[4].is_number_float());
  // is_number_integer is also true for unsigned numbers, so the second condition is what shows the
  // value is held as signed.
  EXPECT_TRUE(k[5].is_number_integer() && !k[5].is_number_unsigned());
  EXPECT_EQ(k[6].get<double>(), 0.0);
}

// The check without a tree passes exactly the texts the tree parser passes.
TEST(CheckJsonText, PassesWhatTheTreeParserPasses) {
  // The empty key and the key of one zero byte are different keys, so the pair passes; a
  // comparison that stopped at a zero byte would take them for a repeat. In the last case each
  // opening is 5 bytes long, so offset 127 * 5 lies just after the innermost colon, and the 0
  // inserted there is the value that object needs.
  const std::pair<std::string, bool> cases[] = {
      {R"({"a":{"b":1,"c":{"b":2}},"b":3})", true},  // one key in several objects
      {R"([{"a":1},{"a":1},{"b":{"a":[{"a":0}]}}])", true},
      {R"({"a":{"b":1,"c":2,"b":3}})", false},
      {R"({"a":{"x":{}},"b":1,"a":2})", false},  // a repeat after an inner object closed
      {R"({"ab":1,"a\u0062":2})", false},        // equal once decoded
      {R"({"":1,"\u0000":2})", true},
      {"[\"\xff\"]", false},  // not UTF-8
      {"{\"\xc3\":1}", false},
      {R"([1e400])", false},
      {R"({"a":1} 1)", false},
      {R"({"a":1,})", false},
      {"", false},
      {" [true,false,null,-0,\"\\ud83d\\ude00\"] ", true},
      {R"(["\udc00"])", false},
      {nested("[", "]", 127), true},
      {nested("[", "]", 128), false},
      {nested("{\"k\":", "}", 127).replace(127 * 5, 0, "0"), true},
  };
  for (const auto& [text, passes] : cases) {
    SCOPED_TRACE(text);
    const auto tree = parse_json_tree(text);
    ASSERT_EQ(tree.has_value(), passes) << (tree ? "" : tree.error());
    // Only the verdict is compared with the tree parser's. The two error texts may differ, since
    // the check places a repeated key where its object closes.
    const auto checked = check_json_text(text);
    EXPECT_EQ(checked.has_value(), passes);
    if (!passes) {
      ASSERT_FALSE(checked);
      EXPECT_FALSE(checked.error().empty());
    }
  }
}

// The count is of pieces, not bytes: 64 copies of a three-byte character make 192 bytes.
std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// Outside values quoted into messages: at most 64 characters (not bytes), then "…".
TEST(MessageExcerpt, CutsAtSixtyFourCharactersNeverInsideASequence) {
  // The characters used take one, two, three and four bytes, so a limit counted in bytes would cut
  // the longer ones too early. Exactly 64 characters stay whole without the mark. In the last case
  // x and 63 others make the 64, so both y and z are dropped.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {repeat("a", 64), repeat("a", 64)},
      {repeat("a", 65), repeat("a", 64) + "…"},
      {repeat("a", 10 * 1024 * 1024), repeat("a", 64) + "…"},
      {repeat("密", 64), repeat("密", 64)},
      {repeat("密", 65), repeat("密", 64) + "…"},
      {repeat("\U0001F511", 70), repeat("\U0001F511", 64) + "…"},
      {"x" + repeat("é", 63) + "yz", "x" + repeat("é", 63) + "…"},
  };
  for (const auto& [text, expected] : cases) {
    // One of the cases is 10 MiB long, so the trace shows just its beginning.
    SCOPED_TRACE(text.substr(0, 80));
    EXPECT_EQ(message_excerpt(text), expected);
  }
}

TEST(MessageExcerpt, ReaderMessagesQuoteLongValuesShort) {
  const std::string long_text = repeat("s", 100000);
  const std::string cut = repeat("s", 64) + "…";
  // A long string where another kind belongs, from text and from a tree.
  const std::string doc = R"({"format":")" + long_text + R"(","flag":")" + long_text + R"("})";
  auto from_text = read_json_text<Doc>(doc);
  ASSERT_FALSE(from_text);
  // rfind with position 0 can match only at the start, so this tests the beginning of the message
  // and leaves the column open.
  EXPECT_EQ(from_text.error().rfind("invalid type: string \"" + cut + "\", expected a boolean at line 1 column ", 0), 0u)
      << from_text.error().substr(0, 200);
  auto tree = parse_json_tree(doc);
  ASSERT_TRUE(tree);
  auto from_tree = read_json_value<Doc>(*tree);
  ASSERT_FALSE(from_tree);
  EXPECT_EQ(from_tree.error(), "invalid type: string \"" + cut + "\", expected a boolean");
  // An unknown variant and a repeated key.
  auto variant = read_json_value<Doc>(nlohmann::json{{"format", "a"}, {"mode", long_text}});
  ASSERT_FALSE(variant);
  EXPECT_EQ(variant.error(), "unknown variant `" + cut + "`, expected `local` or `remote_assisted`");
  auto repeated = parse_json_tree(R"({")" + long_text + R"(":1,")" + long_text + R"(":2})");
  ASSERT_FALSE(repeated);
  EXPECT_EQ(repeated.error().rfind("duplicate field `" + cut + "` at line 1 column ", 0), 0u)
      << repeated.error().substr(0, 200);
}

}  // namespace

// Two element types alike but for the second's lists being read in parts at once.
namespace {
// Its lists are read by one reader, which makes its results the measure for PartItem below.
struct Item {
  std::string name;
  std::uint64_t n = 0;
  std::vector<std::uint32_t> tags;
  bool operator==(const Item&) const = default;
};
struct PartItem : Item {};
}  // namespace

template <>
struct Schema<Item> {
  static constexpr std::string_view name = "Item";
  static constexpr auto fields =
      std::make_tuple(field("name", &Item::name), field("n", &Item::n), field("tags", &Item::tags));
  static Item make_default() { return {}; }
};
template <>
struct Schema<PartItem> {
  // Keeps the name of the plain type, so an error text that names the struct reads the same for
  // both.
  static constexpr std::string_view name = "Item";
  static constexpr auto fields =
      std::make_tuple(field("name", &PartItem::name), field("n", &PartItem::n), field("tags", &PartItem::tags));
  static PartItem make_default() { return {}; }
};
// This must stand before the first read of a vector of PartItem, because read_value picks its way
// of reading at compile time from this trait.
template <>
struct ReadListsInParts<PartItem> : std::true_type {};

namespace {

// A long list read in parts is the list one reader reads, or the same error: whether the guessed
// element starts are real ones, lie inside strings that look like element edges (even one that
// closes the list), or there are none; with an error before, at and after the guesses.
TEST(TextReader, AListReadInPartsIsTheListOneReaderReads) {
  constexpr std::size_t kCount = 30'000;  // about 1.5 MB of text
  // The separator decides whether there is anything to guess from: a bare comma makes the },{ that
  // read_list_in_parts searches for, while a comma with a space leaves it without a match, so no
  // part is started.
  const auto list_text = [&](const std::function<std::string(std::size_t)>& element, const char* comma) {
    std::string text = "[";
    for (std::size_t i = 0; i < kCount; ++i) text += (i ? comma : "") + element(i);
    return text + "]";
  };
  const auto plain = [](std::size_t i) {
    return R"({"name":"item )" + std::to_string(i) + R"(","n":)" + std::to_string(i * 7) + R"(,"tags":[1,2]})";
  };
  // A guess at the first edge in this string starts at {}], which a part reads as one empty
  // element and a closed list. That result must be dropped: the main reader finds itself beyond
  // the guess without having met an element start there, and moves on to the next one.
  const auto edges_in_strings = [](std::size_t i) {
    return R"({"n":)" + std::to_string(i) + R"(,"name":"},{}]},{\"name\":1},{"})";
  };
  // The string where n needs a number makes a part that reaches it end as failed. The main reader
  // then reads that part's share again from its start, which gives the error the position a single
  // reader gives.
  const auto wrong_at = [&](std::size_t at) {
    return [&plain, at](std::size_t i) { return i == at ? std::string(R"({"name":"x","n":"seven"})") : plain(i); };
  };
  struct Case {
    const char* what;
    std::string text;
  };
  std::vector<Case> cases = {
      {"real element starts", list_text(plain, ",")},
      {"edges inside strings", list_text(edges_in_strings, ",")},
      {"no edge to guess", list_text(plain, ", ")},
      {"an error in the first part", list_text(wrong_at(100), ",")},
      {"an error just after the first guess", list_text(wrong_at(kCount / 3 + 1), ",")},
      {"an error in the last part", list_text(wrong_at(kCount - 2), ",")},
  };
  std::string unclosed = list_text(plain, ",");
  // Takes off the closing bracket, so the list ends where a comma or a bracket should follow.
  unclosed.pop_back();
  cases.push_back({"an unclosed list", unclosed});
  std::string trailing = list_text(plain, ",");
  // Puts the comma just before the closing bracket, so the fault comes after every element has
  // been read well.
  trailing.insert(trailing.size() - 1, ",");
  cases.push_back({"a trailing comma", trailing});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A shorter text would be read by a single reader for both types, and the comparison would
    // show nothing about parts.
    ASSERT_GE(c.text.size(), detail::kListInPartsFrom);
    const auto one = read_json_text<std::vector<Item>>(c.text);
    const auto parts = read_json_text<std::vector<PartItem>>(c.text);
    // The two must agree on success before either is looked into, as what follows takes a value or
    // an error from both.
    ASSERT_EQ(one.has_value(), parts.has_value());
    if (!one) {
      EXPECT_EQ(parts.error(), one.error());
      continue;
    }
    ASSERT_EQ(parts->size(), one->size());
    // The cast compares the Item inside each PartItem with Item's own operator. Going one by one
    // lets a failure name the first index that differs, such as one at a seam between two parts.
    for (std::size_t i = 0; i < one->size(); ++i) ASSERT_EQ(static_cast<const Item&>((*parts)[i]), (*one)[i]) << i;
  }
}

}  // namespace
}  // namespace tessaryn::json
