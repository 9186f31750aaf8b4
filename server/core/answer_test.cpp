// The readings of a request every handler shares: the path ids' rule and the body reader.
#include "server/core/answer.hpp"

#include <gtest/gtest.h>

namespace tessaryn::server {
namespace {

TEST(PathId, OneSegmentOfUtf8WithoutControlCharacters) {
  // The limit counts bytes, so 256 letters are the longest id accepted. Three dots pass because
  // only "." and ".." are refused.
  for (const std::string& id : {std::string("vault-1"), std::string("Vault 01/Home"), std::string("保管库"),
                                std::string(256, 'v'), std::string("a.b"), std::string("...")})
    EXPECT_TRUE(valid_path_id(id)) << id;
  // The NUL case gives its length, or the string would end at "a" and be a valid id. The bytes c2
  // 85 and c2 9f are the control characters U+0085 and U+009F in UTF-8; ff, the cut-off e4 bf and
  // the overlong c0 af are no UTF-8 at all.
  for (const std::string& id :
       {std::string(), std::string("."), std::string(".."), std::string(257, 'v'), std::string("a\0b", 3),
        std::string("a\nb"), std::string("a\x1f"), std::string("a\x7f"), std::string("a\xc2\x85"),
        std::string("a\xc2\x9f"), std::string("\xff"), std::string("a\xe4\xbf"), std::string("\xc0\xaf")})
    EXPECT_FALSE(valid_path_id(id)) << testing::PrintToString(id);
}

TEST(ObjectBody, RefusesAControlCharacterInAnyTextAtAnyDepth) {
  const struct {
    const char* body;
    bool read;
  } rows[] = {
      {"", true},
      {R"({"device_name":"Laptop","n":1,"ok":true,"none":null})", true},
      {R"({"device_name":"\u738b\u7684 Laptop \u00e9 \u2028"})", true},
      {R"({"list":["a",{"b":"c"}],"o":{"p":{"q":"r"}}})", true},
      {R"({"device_name":"Lap\u0000top"})", false},
      {R"({"device_name":"line\nbreak"})", false},
      {R"({"device_name":"tab\there"})", false},
      {R"({"device_name":"\r"})", false},
      {R"({"device_name":"\u001f"})", false},
      {R"({"device_name":"\u007f"})", false},
      {R"({"device_name":"\u0085"})", false},
      {R"({"device_name":"\u009f"})", false},
      {R"({"na\u0000me":"x"})", false},
      {R"({"proof":{"device_id":"d\u0000"}})", false},
      {R"({"proof":{"de\u0001vice_id":"d"}})", false},
      {R"({"list":["ok",["deep","\u0000"]]})", false},
      {R"({"list":[{"a":"\u0007"}]})", false},
      // What the reader refused before stays refused.
      {R"({"a":1,"a":2})", false},
      {R"([])", false},
      {"{\"device_name\":\"\xff\"}", false},
  };
  for (const auto& row : rows) EXPECT_EQ(object_body(row.body).has_value(), row.read) << row.body;
  const auto kept = object_body(R"({"device_name":"\u738b Laptop"})");
  ASSERT_TRUE(kept);
  // The escape comes out as the three UTF-8 bytes of U+738B, and the space after it stays: a space
  // is no control character.
  EXPECT_EQ(text_member(*kept, "device_name"), "\xe7\x8e\x8b Laptop");
}

}  // namespace
}  // namespace tessaryn::server
