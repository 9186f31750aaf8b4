/*
 * Tests the reader through its public function, feeding it small JSON texts and comparing the
 * rows, issues or error codes that come back. Most inputs are a bare `items` list made by one
 * helper, and another helper unwraps the row of a single item. The cases cover refused texts, the
 * mapping of each member, values of the wrong type, and limits tested at the exact bound and one
 * past it. One test measures memory as well as the answer.
 */
#include "import_export/bitwarden_json.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "import_export/csv.hpp"
#include "import_export/import_test_support.hpp"
#include "support/peak_memory.hpp"

namespace tessaryn::import_export {
namespace {

// `elements` goes in unchanged, so several items must already be separated by commas.
std::string items(std::string_view elements) { return "{\"items\":[" + std::string(elements) + "]}"; }

// Uses EXPECT because gtest's ASSERT macros need a void function. After a failed read it returns
// an empty row, so the calling test carries on.
ImportRow only_row(std::string_view item) {
  auto parsed = read_bitwarden_json(items(item));
  EXPECT_TRUE(parsed.has_value()) << parsed.error();
  if (!parsed || parsed->rows.size() != 1) return {};
  return std::move(parsed->rows[0]);
}

TEST(ReadBitwardenJson, Failures) {
  // The parse comes first, so trailing text, repeated keys at the root or inside an item, and a
  // byte that is not UTF-8 all give the same code. A root that parses but is no object counts as
  // having no items. The last case has no `items` at all and still reports encryption, which fixes
  // the order of those two checks.
  const std::pair<std::string, std::string> cases[] = {
      {"not json", "import_json_invalid"},
      {"", "import_json_invalid"},
      {"{\"items\":[]} x", "import_json_invalid"},
      {"{\"items\":[],\"items\":[]}", "import_json_invalid"},
      {"{\"items\":[{\"name\":\"a\",\"name\":\"b\"}]}", "import_json_invalid"},
      {"{\"items\":[\"\xFF\"]}", "import_json_invalid"},
      {"[]", "import_bitwarden_items_missing"},
      {"{}", "import_bitwarden_items_missing"},
      {"{\"items\":{}}", "import_bitwarden_items_missing"},
      {"{\"items\":null}", "import_bitwarden_items_missing"},
      {"\"items\"", "import_bitwarden_items_missing"},
      {"{\"encrypted\":true,\"items\":[{\"name\":\"2.abc|def|ghi\"}]}", "import_bitwarden_encrypted"},
      {"{\"encrypted\":true,\"passwordProtected\":true,\"data\":\"2.x\"}", "import_bitwarden_encrypted"},
  };
  for (const auto& [text, error] : cases) {
    SCOPED_TRACE(text);
    auto parsed = read_bitwarden_json(text);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error(), error);
  }
  // Texts that must be accepted: `encrypted` as false or as a string does not count as encrypted,
  // and whitespace around the root is allowed.
  for (std::string_view readable : {"{\"encrypted\":false,\"items\":[]}", "{\"encrypted\":\"true\",\"items\":[]}",
                                    " \n{\"items\":[]}\t"}) {
    auto parsed = read_bitwarden_json(readable);
    ASSERT_TRUE(parsed.has_value()) << readable;
    EXPECT_TRUE(parsed->rows.empty());
    EXPECT_TRUE(parsed->issues.empty());
  }
}

TEST(ReadBitwardenJson, LoginItem) {
  // Holds more than a row takes: a second uri, `collectionIds` and `revisionDate` must leave no
  // trace, so `updated` stays empty. The hidden field keeps the name "PIN" without a prefix,
  // because that name already counts as secret.
  auto parsed = read_bitwarden_json(
      R"({"folders":[{"id":"f1","name":"工作"}],"items":[{"id":"i1","folderId":"f1","type":1,"name":"Mail",)"
      R"("notes":"n","favorite":true,"login":{"username":"ann","password":"pw","totp":"otpauth://x",)"
      R"("uris":[{"match":null,"uri":"https://mail.example"},{"uri":"https://second.example"}]},)"
      R"("fields":[{"name":"PIN","value":"1234","type":1}],"collectionIds":["c"],"revisionDate":"2024"}]})");
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  ASSERT_EQ(parsed->rows.size(), 1U);
  // The whole row is compared, so a value landing in the wrong field shows up too.
  EXPECT_EQ(testing::row_json(parsed->rows[0]), nlohmann::json::parse(R"({
      "source_label": "Bitwarden JSON", "source_id": "i1", "item_type": "login", "title": "Mail",
      "username": "ann", "password": "pw", "url": "https://mail.example", "notes": "n", "folder": "工作",
      "tags": [], "totp": "otpauth://x", "created": "", "updated": "", "custom_fields": [["PIN", "1234"]],
      "raw_fields": [], "favorite": true})"));
  EXPECT_EQ(plain(parsed->headers.at(0)), "items");
  EXPECT_EQ(plain(parsed->unknown_fields.at(0)), "custom_fields");
}

TEST(ReadBitwardenJson, ItemTypes) {
  // Only the unsigned integers 2, 3 and 4 select another type. 2.0 and 2e0 are floating-point
  // numbers, and 18446744073709551618 is 2^64 + 2, which would become 2, a secure note, if it were
  // cut to 64 bits.
  const std::pair<std::string, std::string> cases[] = {
      {"1", "login"},     {"2", "secure_note"}, {"3", "bank_card"}, {"4", "identity"}, {"5", "login"},
      {"0", "login"},     {"-2", "login"},      {"2.0", "login"},   {"2e0", "login"}, {"\"2\"", "login"},
      {"null", "login"},  {"18446744073709551618", "login"},
  };
  for (const auto& [type, expected] : cases) {
    SCOPED_TRACE(type);
    EXPECT_EQ(plain(only_row("{\"type\":" + type + "}").item_type), expected);
  }
  EXPECT_EQ(plain(only_row("{}").item_type), "login");
}

// Each odd value must leave its field empty, false or showing the raw id, while the item still
// yields its row. Nothing here may fail the import.
TEST(ReadBitwardenJson, LookupsThatFindNothing) {
  struct Case {
    const char* name;
    std::string item;
    const char* field;
    std::string expected;
  };
  const Case cases[] = {
      {"an item that is no object", "5", "title", ""},
      {"login not an object", R"({"login":"x"})", "username", ""},
      {"no login", R"({"name":"n"})", "password", ""},
      {"a name that is no string", R"({"name":5})", "title", ""},
      {"first uri without uri", R"({"login":{"uris":[{"match":0},{"uri":"https://b.example"}]}})", "url", ""},
      {"uris empty", R"({"login":{"uris":[]}})", "url", ""},
      {"uris not an array", R"({"login":{"uris":{"uri":"https://a.example"}}})", "url", ""},
      {"uri not a string", R"({"login":{"uris":[{"uri":7}]}})", "url", ""},
      {"unknown folder keeps its id", R"({"folderId":"f9"})", "folder", "f9"},
      {"null folder", R"({"folderId":null})", "folder", ""},
      {"favorite not a boolean", R"({"favorite":"true"})", "favorite", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case also carries a folder entry that is no object and one without a name, so the
    // folder list must be read past both.
    auto parsed = read_bitwarden_json(R"({"folders":[{"id":"f1","name":"F"},"bad",{"id":"f2"}],"items":[)" + c.item + "]}");
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    ASSERT_EQ(parsed->rows.size(), 1U);
    const auto row = testing::row_json(parsed->rows[0]);
    // The row's JSON holds `favorite` as a boolean and the other fields as strings, so it is
    // compared apart and its `expected` is unused.
    if (std::string_view(c.field) == "favorite")
      EXPECT_EQ(row["favorite"], false);
    else
      EXPECT_EQ(row[c.field], c.expected);
  }
  // A folder entry without a name leaves the id showing.
  auto parsed = read_bitwarden_json(R"({"folders":[{"id":"f2"}],"items":[{"folderId":"f2"}]})");
  EXPECT_EQ(plain(parsed->rows.at(0).folder), "f2");
}

// Where the root's members stand in the text does not matter: folders and the encrypted flag
// listed after the items count all the same, and the first entry of a folder id names it.
TEST(ReadBitwardenJson, RootMembersInAnyOrder) {
  // The item refers to a folder that is listed later and twice; "Work" must win over "Later".
  auto parsed = read_bitwarden_json(
      R"({"items":[{"folderId":"f1","type":3,"card":{"number":"4111"}}],"folders":[{"id":"f1","name":"Work"},{"id":"f1","name":"Later"}]})");
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  EXPECT_EQ(plain(parsed->rows.at(0).folder), "Work");
  ASSERT_EQ(parsed->issues.size(), 1U);
  EXPECT_EQ(parsed->issues[0].code, "content_not_imported");
  EXPECT_EQ(testing::error_of(read_bitwarden_json(R"({"items":[{"name":"2.a|b|c"}],"encrypted":true})")),
            "import_bitwarden_encrypted");
  // The count is over the limit and the text ends in a stray "x". The JSON error must win, because
  // the text is parsed to its end before the items are counted.
  EXPECT_EQ(testing::error_of(read_bitwarden_json(items(repeat("{}", kMaxImportRecords + 1, ",")) + "x")),
            "import_json_invalid");
}

// No tree of the file is built: however many values it holds, the reader's peak stays near the
// text's own size, and a file of too many items is refused as cheaply.
TEST(ReadBitwardenJson, PeakMemoryStaysNearTheTextSize) {
  // The text is `head`, then "{}," repeated up to the wanted size, then `tail`. `answer` is the
  // outcome the reader must give for it.
  struct Shape {
    const char* name;
    std::string head;
    std::string tail;
    const char* answer;
  };
  // Each tail starts with "{}" so that the last repeated comma is followed by a value and the JSON
  // stays valid. The shapes put the same flood in four places: as items, under a key the reader
  // ignores, as one item's fields, where they all collapse into "custom", and among the folders,
  // where they are skipped for lack of an id.
  const Shape shapes[] = {
      {"empty items", R"({"items":[)", "{}]}", "import_record_limit"},
      {"empty objects under an unknown key", R"({"items":[],"x":[)", "{}]}", "rows:0"},
      {"empty objects as one item's fields", R"({"items":[{"fields":[)", "{}]}]}", "rows:1"},
      {"empty objects among the folders", R"({"items":[{}],"folders":[)", "{}]}", "rows:1"},
  };
  // 4 MiB at three bytes for each "{}," makes about 1.4 million objects, far above the record
  // limit.
  constexpr std::size_t kBytes = 4 << 20;
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    const auto peak = tessaryn::testing::peak_growth_in_child(
        [&] {
          std::string text = shape.head;
          text.reserve(kBytes + shape.tail.size());
          while (text.size() < kBytes) text += "{},";
          return text + shape.tail;
        },
        [](std::string_view text) {
          // The outcome is reduced to one string, a row count or an error code, so both kinds can
          // be compared with `answer`.
          auto parsed = read_bitwarden_json(text);
          return parsed ? "rows:" + std::to_string(parsed->rows.size()) : parsed.error();
        });
    ASSERT_TRUE(peak);
    // Checked along with the memory, so a reader that stays small by giving up early with another
    // error does not pass.
    EXPECT_EQ(peak->answer, shape.answer);
    // Twice the text leaves room for the sanitizers' own bookkeeping; a tree of these values
    // takes dozens of times the text.
    EXPECT_LT(peak->bytes, 2 * peak->input_bytes);
  }
}

TEST(ReadBitwardenJson, CustomFields) {
  // "pin" appears twice and keeps its later value, and the value true is no string, so "flag" is
  // empty. The entry without a name, the one named 7 and "bad" all go to "custom" in turn, which
  // is why "anon" and "numbered" are gone. The result is in name order, not in the order of the
  // text.
  const ImportRow row = only_row(
      R"({"fields":[{"name":"pin","value":"1"},{"name":"pin","value":"2"},{"value":"anon"},)"
      R"({"name":"flag","value":true},{"name":7,"value":"numbered"},{"name":"empty","value":""},"bad"]})");
  // A non-object entry has neither: it is stored under "custom" with an empty value, last.
  EXPECT_EQ(pairs(row.custom_fields), (Pairs{{"custom", ""}, {"empty", ""}, {"flag", ""}, {"pin", "2"}}));
  // A value of exactly the limit is kept whole; the next check adds one more "v" and must be
  // refused.
  const std::string exact(kMaxImportFieldBytes, 'v');
  EXPECT_EQ(only_row(R"({"fields":[{"name":"big","value":")" + exact + "\"}]}").custom_fields.find("big")->size(),
            kMaxImportFieldBytes);
  EXPECT_EQ(testing::error_of(read_bitwarden_json(items(R"({"fields":[{"name":"big","value":")" + exact + "v\"}]}"))),
            "import_field_too_large");
  // Only custom field values are limited.
  EXPECT_EQ(only_row(R"({"notes":")" + exact + "v\"}").notes.size(), kMaxImportFieldBytes + 1);
}

TEST(ReadBitwardenJson, CardAndIdentityDetailsAreReported) {
  // Only the first and fourth items lose something. The blank card holds just null and "", the
  // login's card is ignored because of the item's type, and the fifth has no details at all.
  auto parsed = read_bitwarden_json(items(
      R"({"type":3,"name":"Visa","card":{"cardholderName":"Ann","number":"4111111111111111"}},)"
      R"({"type":3,"name":"Blank card","card":{"number":null,"code":""}},)"
      R"({"type":1,"name":"Login","card":{"number":"4111"}},)"
      R"({"type":4,"name":"Me","identity":{"firstName":"Ann","ssn":null}},)"
      R"({"type":4,"name":"No identity"},)"
      R"({"type":2,"name":"Note","secureNote":{"type":0},"notes":"text"})"));
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  // A reported item is still imported, so all six rows are there.
  ASSERT_EQ(parsed->rows.size(), 6U);
  // Compares the whole list, so an extra issue fails as well. The numbers 1 and 4 are positions
  // counted from one, while the rows below are indexed from zero.
  EXPECT_EQ(parsed->issues, (std::vector<ImportIssue>{
                                {"content_not_imported", "该条目的卡片或身份信息未导入", 1, false},
                                {"content_not_imported", "该条目的卡片或身份信息未导入", 4, false},
                            }));
  EXPECT_EQ(plain(parsed->rows[0].item_type), "bank_card");
  EXPECT_EQ(plain(parsed->rows[3].item_type), "identity");
  EXPECT_EQ(plain(parsed->rows[5].notes), "text");
}

TEST(ReadBitwardenJson, RecordLimit) {
  // The limit is inclusive: exactly `kMaxImportRecords` items are accepted, and each bare "{}"
  // gives a row.
  auto allowed = read_bitwarden_json(items(repeat("{}", kMaxImportRecords, ",")));
  ASSERT_TRUE(allowed.has_value());
  EXPECT_EQ(allowed->rows.size(), kMaxImportRecords);
  // Refused before any item is read: the last one would fail on its own.
  EXPECT_EQ(testing::error_of(read_bitwarden_json(items(repeat("{}", kMaxImportRecords, ",") +
                                      R"(,{"fields":[{"value":")" + std::string(kMaxImportFieldBytes + 1, 'v') + "\"}]}"))),
            "import_record_limit");
}

}  // namespace
}  // namespace tessaryn::import_export
