/*
 * Checks the CSV export first byte by byte and then by feeding it to the generic CSV import.
 * Records come from titled, the text is formatted in memory, and the result is either compared
 * with a literal or parsed back into rows. The command with its password and file steps is not run
 * here.
 */
#include "import_export/plaintext_export.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "import_export/csv.hpp"
#include "import_export/import_test_support.hpp"
#include "import_export/sources.hpp"

namespace tessaryn::import_export {
namespace {

// Only a view, so the text must live until the call that uses it returns.
std::span<const std::uint8_t> bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

vault::Record titled(std::string title, std::unordered_map<std::string, std::string> fields = {}) {
  vault::Record r;
  r.title = std::move(title);
  r.fields = std::move(fields);
  return r;
}

// Spelled out in full rather than taken from the exporter, so a renamed or moved column makes the
// tests fail.
constexpr std::string_view kHeaderLine =
    "formula_escape_version,title,url,username,password,notes,tags,category,template,project,custom_fields_json\r\n";

// A leading space or tab keeps the value unchanged even with "=" right behind it, and so does an
// "=" further in.
TEST(ApostropheEscape, OnlyTheFirstCharacterCounts) {
  const std::pair<std::string_view, std::string_view> table[] = {
      {"=SUM(A1)", "'=SUM(A1)"}, {"+1", "'+1"}, {"-5", "'-5"}, {"@me", "'@me"}, {" =x", " =x"},
      {"", ""},                  {"a=b", "a=b"}, {"\t=x", "\t=x"}, {"'=x", "'=x"},
  };
  for (const auto& [value, escaped] : table) EXPECT_EQ(plain(apostrophe_escape(value)), escaped) << value;
}

TEST(FormatPlaintextExport, ColumnsQuotingAndNames) {
  vault::VaultData doc;
  doc.categories.push_back({"c1", "工作"});
  doc.templates.push_back(vault::Template{"t1", "网站"});
  doc.projects.push_back(vault::Project{"p1", "P"});
  // None of the usual names is present, so the columns fall back: url comes from host, username
  // from account_email and password from api_secret.
  vault::Record a = titled("a, \"b\"", {{"host", "h.example"}, {"account_email", "=u"}, {"api_secret", "-s"},
                                        {"notes", "line1\nline2"}});
  a.category_id = "c1";
  a.template_id = "t1";
  a.project_id = "p1";
  a.tags = {"x", "y"};
  // The url field exists but is empty, and it still wins over host: the url cell stays empty. The
  // category id names no category in doc, so that cell is empty as well.
  vault::Record b = titled("@b", {{"url", ""}, {"host", "ignored"}});
  b.category_id = "deleted";
  doc.records = {a, b};

  auto text = format_plaintext_export(doc);
  ASSERT_TRUE(text);
  const std::string out = plain(*text);
  ASSERT_TRUE(out.starts_with(kHeaderLine)) << out;
  // In the cells "=u" and "-s" get an apostrophe, but inside the JSON they stay as stored: the
  // escape looks at the first character of a cell, and there that is "{".
  const std::string first = R"(apostrophe_v1,"a, ""b""",h.example,'=u,'-s,"line1)" "\n" R"(line2","x,y",工作,网站,P,)"
                            R"("{""account_email"":""=u"",""api_secret"":""-s"",""host"":""h.example"",""notes"":""line1\nline2""}")"
                            "\r\n";
  const std::string second = R"(apostrophe_v1,'@b,,,,,,,,,"{""host"":""ignored"",""url"":""""}")" "\r\n";
  EXPECT_EQ(out.substr(kHeaderLine.size()), first + second);
  EXPECT_TRUE(verify_plaintext_export(bytes(out), 2));
}

TEST(FormatPlaintextExport, NoRecordsIsTheHeaderAlone) {
  auto text = format_plaintext_export(vault::VaultData{});
  ASSERT_TRUE(text);
  EXPECT_EQ(plain(*text), kHeaderLine);
  EXPECT_TRUE(verify_plaintext_export(bytes(kHeaderLine), 0));
}

TEST(VerifyPlaintextExport, RefusesWrongCountsBadTextAndUnreadableCsv) {
  const std::string one = std::string(kHeaderLine) + "apostrophe_v1,t,,,,,,,,,{}\r\n";
  EXPECT_TRUE(verify_plaintext_export(bytes(one), 1));
  for (const std::string& refused : {one, std::string(kHeaderLine) + "\xff\r\n", std::string(kHeaderLine) + "\"open",
                                     std::string()}) {
    // The well-formed text holds one record, so only a count of 2 makes it fail. The other three
    // are refused for a byte that is not UTF-8, an open quote and an empty text.
    const std::uint64_t count = refused == one ? 2 : 1;
    EXPECT_EQ(verify_plaintext_export(bytes(refused), count).error(), "plaintext_export_verify_failed") << refused;
  }
}

// The generic import reads the export back: formula escapes undone, fields from the JSON column.
TEST(FormatPlaintextExport, TheGenericImportReadsItBack) {
  vault::VaultData doc;
  // The title, url, username and password each start with a different one of the four escaped
  // characters, so each escape has to be undone on the way back.
  vault::Record r = titled("=Sum", {{"url", "-u"}, {"username", "@n"}, {"password", "+p"}, {"notes", "n,\"q\""},
                                    {"pin", "1234"}});
  r.tags = {"a", "b"};
  doc.records = {r};
  auto text = format_plaintext_export(doc);
  ASSERT_TRUE(text);
  auto parsed = parse_import_source(ImportSource::generic_csv, *text);
  ASSERT_TRUE(parsed) << parsed.error();
  ASSERT_EQ(parsed->rows.size(), 1u);
  const ImportRow& row = parsed->rows[0];
  EXPECT_EQ(plain(row.title), "=Sum");
  EXPECT_EQ(plain(row.url), "-u");
  EXPECT_EQ(plain(row.username), "@n");
  EXPECT_EQ(plain(row.password), "+p");
  EXPECT_EQ(plain(row.notes), "n,\"q\"");
  EXPECT_EQ(testing::texts(row.tags), (testing::Strings{"a", "b"}));
  // "pin" has no column, so it can only have come from custom_fields_json.
  EXPECT_EQ(row.custom_fields.find("pin"), std::optional<std::string_view>("1234"));
}

}  // namespace
}  // namespace tessaryn::import_export

namespace tessaryn::import_export {
namespace {

// The JSON column repeats every field, including those that already fill a column. The import has
// to drop such repeats by comparing values, and keep a field whose value differs from its column.
TEST(OwnExportRoundTrip, ColumnsAreNotRepeatedAsCustomFields) {
  vault::VaultData doc;
  doc.records.push_back(titled("Web", {{"title", "Web"},
                                       {"url", "https://web.example"},
                                       {"username", "ann"},
                                       {"password", "=pw"},
                                       {"notes", "n"},
                                       {"totp", "JBSWY3DP"},
                                       {"otp", "123456"}}));
  // The server's password column comes from login_password; its api_secret differs and stays.
  doc.records.push_back(titled("Box", {{"title", "Box"},
                                       {"host", "10.0.0.1"},
                                       {"account_email", "ops@example.com"},
                                       {"login_password", "lp"},
                                       {"api_secret", "other"},
                                       {"title_note", "x"}}));
  // A title field that differs from the record's title is a field of its own.
  doc.records.push_back(titled("Shown", {{"title", "Stored"}, {"totp", "AAAA"}, {"notes", ""}}));
  auto text = format_plaintext_export(doc);
  ASSERT_TRUE(text);
  auto parsed = parse_import_source(ImportSource::generic_csv, *text);
  ASSERT_TRUE(parsed) << parsed.error();
  ASSERT_EQ(parsed->rows.size(), 3u);
  using testing::Pairs;
  const ImportRow& web = parsed->rows[0];
  EXPECT_EQ(plain(web.password), "=pw");
  EXPECT_EQ(plain(web.totp), "JBSWY3DP");
  // The password is "'=pw" in its cell and "=pw" in the JSON, so they match only once the escape
  // is undone. "totp" has no column yet returns as the row's totp, while "otp" stays a custom
  // field.
  EXPECT_EQ(testing::pairs(web.custom_fields), (Pairs{{"otp", "123456"}}));
  const ImportRow& box = parsed->rows[1];
  EXPECT_EQ(plain(box.url), "10.0.0.1");
  EXPECT_EQ(plain(box.password), "lp");
  // host, account_email and login_password equal the cells they filled and are dropped.
  // "title_note" stays, as it merely begins like a column name.
  EXPECT_EQ(testing::pairs(box.custom_fields), (Pairs{{"api_secret", "other"}, {"title_note", "x"}}));
  const ImportRow& shown = parsed->rows[2];
  EXPECT_EQ(plain(shown.totp), "AAAA");
  // The empty notes field equals its empty cell and disappears, while "Stored" differs from the
  // title "Shown" and is kept.
  EXPECT_EQ(testing::pairs(shown.custom_fields), (Pairs{{"title", "Stored"}}));
}

}  // namespace
}  // namespace tessaryn::import_export
