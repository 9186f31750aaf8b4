#include "json/answer.hpp"

#include <gtest/gtest.h>

#include "common/secret.hpp"
#include "json/parse_tree.hpp"
#include "support/freed_blocks.hpp"

namespace tessaryn::json {
namespace {

// An answer that carries secrets, as the key service's release does: its own type wipes them.
struct Released {
  std::uint32_t version = 0;
  std::string share;
  std::string token;
  std::vector<std::string> notes;
  Released() = default;
  Released(const Released&) = default;
  Released(Released&&) noexcept = default;
  Released& operator=(const Released&) = default;
  Released& operator=(Released&&) noexcept = default;
  ~Released() {
    wipe_string(share);
    wipe_string(token);
    for (std::string& note : notes) wipe_string(note);
  }
};

struct Row {
  std::string id;
};

}  // namespace

template <>
struct Schema<Released> {
  using T = Released;
  static constexpr std::string_view name = "Released";
  static constexpr auto fields = std::make_tuple(required("version", &T::version), required("share", &T::share),
                                                 field("token", &T::token), field("notes", &T::notes));
  static T make_default() { return T{}; }
};

template <>
struct Schema<Row> {
  using T = Row;
  static constexpr std::string_view name = "Row";
  static constexpr auto fields = std::make_tuple(required("id", &T::id));
  static T make_default() { return T{}; }
};

namespace {

constexpr std::string_view kInvalid = "answer_invalid";

TEST(ServiceAnswers, OneObjectOrOneListOfTheSchemaElseTheCallersText) {
  const std::pair<std::string_view, bool> records[] = {
      {R"({"version":1,"share":"s"})", true},
      {" {\"version\":1,\"share\":\"s\",\"unknown\":{\"deep\":[1,{\"x\":null}]}}\n", true},
      {R"({"version":1})", false},                              // a required key missing
      {R"({"version":"1","share":"s"})", false},                // a text for a number
      {R"({"version":1,"share":null})", false},                 // null for a text
      {R"({"version":1,"share":"s","share":"t"})", false},      // a key twice
      {R"({"version":1,"share":"s","x":1,"x":2})", false},      // an unknown key twice
      {R"({"version":1,"share":"s"} {})", false},               // something after it
      {R"([1,"s"])", false},                                    // a record's array form
      {"{\"version\":1,\"share\":\"\xff\"}", false},            // not UTF-8
      {"", false},
      {"<html>", false},
  };
  for (const auto& [body, readable] : records) {
    SCOPED_TRACE(body);
    auto read = read_answer<Released>(body, kInvalid);
    EXPECT_EQ(read.has_value(), readable);
    if (!read) {
      EXPECT_EQ(read.error(), kInvalid);
    }
  }
  EXPECT_EQ(read_answer<std::vector<Row>>(R"([{"id":"a"},{"id":"b"}])", kInvalid)->size(), 2u);
  EXPECT_EQ(read_answer<std::vector<Row>>(R"({"id":"a"})", kInvalid).error(), kInvalid);
  EXPECT_EQ(read_answer<Row>(R"([{"id":"a"}])", kInvalid).error(), kInvalid);
  // Where the caller allows it, a record may also come as its values in schema order.
  const auto values = read_answer<Released>(R"([1,"s","t",[]])", kInvalid, AnswerForm::object_or_values);
  ASSERT_TRUE(values) << values.error();
  EXPECT_EQ(values->share, "s");
  EXPECT_EQ(values->token, "t");
  EXPECT_TRUE(read_answer<Released>(R"({"version":1,"share":"s"})", kInvalid, AnswerForm::object_or_values));
  EXPECT_EQ(read_answer<Released>(R"([1])", kInvalid, AnswerForm::object_or_values).error(), kInvalid);
  EXPECT_EQ(read_answer<Released>(R"("s")", kInvalid, AnswerForm::object_or_values).error(), kInvalid);
  auto tree = read_answer_tree(R"([1,{"a":"b"}])", kInvalid);
  ASSERT_TRUE(tree);
  EXPECT_EQ((*tree)[1]["a"], "b");
  EXPECT_EQ(read_answer_tree(R"({"a":1,"a":2})", kInvalid).error(), kInvalid);
}

// A share whose "/" a service may write escaped, and a token: the reader must leave neither, nor
// a part of either, in memory it frees, whether the answer is read, refused or torn.
TEST(ServiceAnswers, NoSecretOfAnAnswerStaysInFreedMemory) {
  const std::string share = "k/Ey1+/h9Qs/xZ3u7N2/vD8pLcR4mWfA0bT6jYq5sE0=";
  const std::string token = "v2.3f1c9a44-7d1e-4b8e-9c55-0a6f2e1d7b39.c2VjcmV0LXRva2VuLWJvZHk";
  std::string escaped = share;
  for (std::size_t at = 0; (at = escaped.find('/', at)) != std::string::npos; at += 2) escaped.insert(at, "\\");
  const std::string fields = "\"share\":\"" + escaped + "\",\"token\":\"" + token + "\"";
  const std::string bodies[] = {
      "{\"version\":1," + fields + ",\"notes\":[\"" + token + "\"],\"echo\":{\"again\":[\"" + escaped + "\"]}}",
      "{\"version\":1," + fields + ",\"\\u0073hare\":\"" + escaped + "\"}",  // the key twice, escaped
      "{" + fields + ",\"version\":\"one\"}",                                // a wrong type after them
      "{\"version\":1," + fields + ",\"notes\":[1]}",
      "[\"" + escaped + "\",\"" + token + "\"]",                            // not an object
      "{\"version\":1," + fields.substr(0, fields.size() - 6),              // torn inside the token
      "{\"version\":1,\"share\":\"" + escaped + "\\x\"}",                    // a bad escape
  };
  for (const std::string& text : bodies) {
    SCOPED_TRACE(text);
    const WipedString body(text.data(), text.size());
    // A part of each is enough to show an outgrown copy.
    testing::FreedBlockWatch watch({share.substr(0, 16), share.substr(24, 16), token.substr(0, 16),
                                    token.substr(40, 16)});
    watch.start();
    {
      auto read = read_answer<Released>(std::string_view(body.data(), body.size()), kInvalid);
      if (read) {
        EXPECT_TRUE(read->share == share);
        EXPECT_TRUE(read->token == token);
      }
      auto tree = read_answer_tree(std::string_view(body.data(), body.size()), kInvalid);
      if (tree) {
        const JsonWipe wipe(*tree);
      }
    }
    EXPECT_GT(watch.searched(), 0u);
    EXPECT_EQ(watch.found(), std::vector<std::string>{});
  }
}

// What the signed requests send and the import reads goes the same way once used.
TEST(ServiceAnswers, AWipedTreeLeavesNoKeyOrTextInFreedMemory) {
  const std::string secret = "totp-and-proof-000111222333";
  const std::string key_name = "a-key-naming-the-secret-kind";
  nlohmann::json tree = {{"totp_code", secret},
                         {key_name, {{"nested", {secret, 1, true}}, {"count", 2}}},
                         {"list", nlohmann::json::array({{{"deep", secret}}})}};
  testing::FreedBlockWatch watch({secret, key_name});
  watch.start();
  wipe_json_tree(tree);
  EXPECT_TRUE(tree.is_null());
  EXPECT_GT(watch.searched(), 0u);
  EXPECT_EQ(watch.found(), std::vector<std::string>{});
}

}  // namespace
}  // namespace tessaryn::json
