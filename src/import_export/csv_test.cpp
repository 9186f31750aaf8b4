/*
 * Runs read_import_csv on text built in the test and pins down its exact error strings, header
 * names, record values, row numbers and limits. Apart from the last test, each walks a table of
 * cases in one loop and traces which case is running, so a failure names its input. Successful
 * tables are flattened to plain strings by header_names and record_values before they are
 * compared. A failing ASSERT leaves the whole test, so the cases after it do not run.
 */
#include "import_export/csv.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "import_export/import_test_support.hpp"

namespace tessaryn::import_export {
namespace {

Strings header_names(const ImportCsvTable& table) {
  Strings out;
  for (const auto& name : table.headers->names()) out.emplace_back(name);
  return out;
}

// Each record's values in header order, looked up by name.
std::vector<Strings> record_values(const ImportCsvTable& table) {
  std::vector<Strings> out;
  for (const ImportFields& record : table.records) {
    Strings values;
    // value() is used rather than a fallback, so a record that lacks one of the header's names
    // cannot pass for one that holds an empty field.
    for (const auto& name : table.headers->names()) values.emplace_back(record.find(name).value());
    out.push_back(std::move(values));
  }
  return out;
}

// Builds distinct names so that the duplicate check cannot fail first: header_of(3) gives
// "c0,c1,c2" and a line break.
std::string header_of(std::size_t columns) {
  std::string out;
  for (std::size_t i = 0; i < columns; ++i) out += (i ? ",c" : "c") + std::to_string(i);
  return out + "\n";
}

// The error is compared whole, so a case also fixes what follows the colon: the row number, or the
// name as the file spells it.
struct FailureCase {
  const char* name;
  std::string text;
  std::string error;
};

// Each case must reach its own check in the reader. Text of nothing but white space is refused
// before any scanning, while an open quote in the header makes the first record unreadable and
// counts as a missing header. A repeated name is found in lower case but reported trimmed in its
// own case, so "Name,NAME " gives NAME. For "name\nfirst\n\"second\n" one record is already stored
// when the open quote is met, and 1 + 2 gives row 3.
TEST(ReadImportCsv, Failures) {
  const FailureCase cases[] = {
      {"empty", "", "import_empty_file"},
      {"blanks and line breaks", " \r\n\t\n  \r", "import_empty_file"},
      {"Unicode white space", "\u3000\u00A0\n\u2028", "import_empty_file"},
      {"257 columns", header_of(257), "import_csv_column_limit"},
      // The preview echoes the header: its cells are held to the field limit.
      {"a header cell over 1 MiB", repeat("h", kMaxImportFieldBytes + 1) + "\n", "import_field_too_large:1"},
      {"repeated name", "Name,URL,name\n", "import_csv_duplicate_header:name"},
      {"repeated name differing in case and blanks", "Name,NAME \n", "import_csv_duplicate_header:NAME"},
      {"repeated after U+FEFF", "url,\uFEFFURL\n", "import_csv_duplicate_header:URL"},
      {"empty cell between names", "name,,url\n", "import_csv_empty_header"},
      {"blank cell", "name,  \n", "import_csv_empty_header"},
      {"only U+FEFF", "name,\uFEFF\uFEFF\n", "import_csv_empty_header"},
      {"only U+FEFF and blanks", "name,\uFEFF \uFEFF\n", "import_csv_empty_header"},
      {"repeated after U+FEFF and a blank", "url,\uFEFF URL\n", "import_csv_duplicate_header:URL"},
      {"trailing comma", "name,url,\n", "import_csv_empty_header"},
      {"header inside an open quote", "\"name,url\nrow\n", "import_csv_missing_header"},
      {"record inside an open quote", "name\nfirst\n\"second\n", "import_csv_invalid_row:3"},
      {"open quote after a quoted line break", "name\n\"a\nb\"\n\"c", "import_csv_invalid_row:3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto table = read_import_csv(c.text);
    ASSERT_FALSE(table.has_value());
    EXPECT_EQ(table.error(), c.error);
  }
}

struct HeaderCase {
  const char* name;
  std::string header;
  // Left empty, the names are not compared and the case only checks that the header is accepted.
  Strings expected;
};

TEST(ReadImportCsv, HeaderNames) {
  const HeaderCase cases[] = {
      {"trimmed and lower-cased", " Name ,\tURL\u3000,UserName", {"name", "url", "username"}},
      {"one leading U+FEFF", "\uFEFFname,url", {"name", "url"}},
      {"every leading U+FEFF", "\uFEFF\uFEFF\uFEFFTitle", {"title"}},
      // White space and marks in any order are all gone: a name is trimmed and unmarked.
      {"U+FEFF then a blank", "name,\uFEFF url", {"name", "url"}},
      {"a blank then U+FEFF", " \uFEFFurl", {"url"}},
      {"blanks and marks in turn", " \uFEFF\u3000\uFEFF\tTitle ", {"title"}},
      {"U+FEFF inside stays", "na\uFEFFme", {"na\uFEFFme"}},
      {"only ASCII letters lower-cased", "ÄRGER,ÉTÉ,Ω", {"Ärger", "ÉtÉ", "Ω"}},
      {"quoted cells", "\"a,b\",\"say \"\"hi\"\"\"", {"a,b", "say \"hi\""}},
      {"256 columns", header_of(256), {}},
      {"a header cell of exactly 1 MiB", repeat("h", kMaxImportFieldBytes), {repeat("h", kMaxImportFieldBytes)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The 256-column header already ends in a line break, so this adds an empty line there. The
    // scanner skips it, and the table must still have no records.
    auto table = read_import_csv(c.header + "\n");
    ASSERT_TRUE(table.has_value()) << table.error();
    if (!c.expected.empty()) {
      EXPECT_EQ(header_names(*table), c.expected);
    }
    EXPECT_TRUE(table->records.empty());
    EXPECT_TRUE(table->issues.empty());
  }
  // The row holds 255 commas and then x, which makes 256 fields with the first 255 empty. Finding
  // x under c255 shows that the last permitted column is filled and not shifted by the empty ones
  // before it.
  auto wide = read_import_csv(header_of(256) + repeat(",", 255) + "x\n");
  ASSERT_TRUE(wide.has_value());
  EXPECT_EQ(wide->headers->size(), 256U);
  EXPECT_EQ(wide->records.at(0).find("c255"), "x");
}

struct RecordsCase {
  const char* name;
  std::string text;
  std::vector<Strings> records;
  // Rows expected to carry an "extra_columns" issue, in file order. The header is row 1, so the
  // first data record is row 2.
  std::vector<std::uint64_t> extra_column_rows;
};

// A quote opens a quoted field only as the field's first byte. In ab"c,d" it comes third, so the
// comma still splits the text into ab"c and d". After a closing quote the scanner goes on as for
// an unquoted field and appends to the same buffer, so "ab"cd reads as abcd. A line of three
// blanks is not empty: it gives one field of blanks, and the missing second field is filled with
// an empty value.
TEST(ReadImportCsv, RecordsInTheDialect) {
  const RecordsCase cases[] = {
      {"LF endings", "a,b\n1,2\n3,4\n", {{"1", "2"}, {"3", "4"}}, {}},
      {"CR LF endings", "a,b\r\n1,2\r\n3,4\r\n", {{"1", "2"}, {"3", "4"}}, {}},
      {"lone CR endings", "a,b\r1,2\r3,4", {{"1", "2"}, {"3", "4"}}, {}},
      {"no final line break", "a,b\n1,2", {{"1", "2"}}, {}},
      {"empty lines skipped", "\n\r\na,b\n\n\r\n\r1,2\n\n", {{"1", "2"}}, {}},
      {"values keep their blanks", "a,b\n  x , y\t\n", {{"  x ", " y\t"}}, {}},
      {"a line of three blanks is a record", "a,b\n   \n", {{"   ", ""}}, {}},
      {"fewer fields are empty", "a,b,c,d\n1,2\n", {{"1", "2", "", ""}}, {}},
      {"trailing empty field", "a,b\n1,\n", {{"1", ""}}, {}},
      {"quoted delimiter and quotes", "a,b\n\"x,y\",\"say \"\"hi\"\"\"\n", {{"x,y", "say \"hi\""}}, {}},
      {"quoted empty field", "a,b\n\"\",x\n", {{"", "x"}}, {}},
      {"quoted line breaks", "a,b\n\"l1\nl2\r\nl3\rl4\",x\n", {{"l1\nl2\r\nl3\rl4", "x"}}, {}},
      {"a quote inside an unquoted field", "a,b\nab\"c,d\"\n", {{"ab\"c", "d\""}}, {}},
      {"text after a closing quote is kept", "a,b\n\"ab\"cd,\"x\" \n", {{"abcd", "x "}}, {}},
      {"a blank before a quote leaves it unquoted", "a,b\n \"x,y\"\n", {{" \"x", "y\""}}, {}},
      {"extra fields dropped", "a,b\n1,2,3,4\n5,6\n", {{"1", "2"}, {"5", "6"}}, {2}},
      {"CJK and emoji", "名称,备注\n银行,\xF0\x9F\x98\x80\n", {{"银行", "\xF0\x9F\x98\x80"}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto table = read_import_csv(c.text);
    ASSERT_TRUE(table.has_value()) << table.error();
    EXPECT_EQ(record_values(*table), c.records);
    std::vector<std::uint64_t> rows;
    for (const auto& issue : table->issues) {
      EXPECT_EQ(issue.code, "extra_columns");
      EXPECT_EQ(issue.message, "该行包含标题之外的额外列");
      // Extra columns are reported without stopping the import: the record is kept, cut to the
      // header's width.
      EXPECT_FALSE(issue.blocking);
      rows.push_back(issue.row);
    }
    EXPECT_EQ(rows, c.extra_column_rows);
  }
}

// Row numbers count records, not lines: a quoted line break and skipped blank lines do not
// advance them. Each case puts an unreadable record or an over-wide one at a known row.
TEST(ReadImportCsv, RowNumbersCountRecords) {
  // In the first case the wide record stands on the fourth line of the file but is row 3, as the
  // quoted break belongs to the record before it. Cases that expect an error leave extra_row at 0,
  // where it is not looked at.
  struct Case {
    const char* name;
    std::string text;
    std::string error;             // empty: read succeeds
    std::uint64_t extra_row = 0;   // row of the one "extra_columns" issue
  };
  // One byte over the field limit, enough to make the reader fail at the row that holds it.
  const std::string big(kMaxImportFieldBytes + 1, 'x');
  const Case cases[] = {
      {"after a quoted line break", "a\n\"1\n2\"\n3,extra\n", "", 3},
      {"after skipped blank lines", "a\n\n\n1\n\r\n2,extra\n", "", 3},
      {"after a line of blanks", "a\n   \n2,extra\n", "", 3},
      {"quoted break before an open quote", "a\n\"x\ny\"\n\"open", "import_csv_invalid_row:3", 0},
      {"quoted break before a large field", "a\n\"x\ny\"\n" + big + "\n", "import_field_too_large:3", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto table = read_import_csv(c.text);
    if (!c.error.empty()) {
      ASSERT_FALSE(table.has_value());
      EXPECT_EQ(table.error(), c.error);
      continue;
    }
    ASSERT_TRUE(table.has_value()) << table.error();
    ASSERT_EQ(table->issues.size(), 1U);
    EXPECT_EQ(table->issues[0].row, c.extra_row);
  }
}

// The oversized field sits in the third data record, which is row 4 with the header as row 1.
// Fields beyond the header are measured too, although they are dropped: the length check runs over
// all the scanned fields before the width matters.
TEST(ReadImportCsv, FieldSizeLimitInTheThirdDataRow) {
  struct Case {
    const char* name;
    std::size_t size;
    bool beyond_header;
    std::string error;
  };
  const Case cases[] = {
      {"exactly 1 MiB", kMaxImportFieldBytes, false, ""},
      {"one byte more", kMaxImportFieldBytes + 1, false, "import_field_too_large:4"},
      {"exactly 1 MiB beyond the header", kMaxImportFieldBytes, true, ""},
      {"one byte more beyond the header", kMaxImportFieldBytes + 1, true, "import_field_too_large:4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string field(c.size, 'v');
    // With the header "a,b" the field is either the second column or a third one that has no name.
    const std::string third = c.beyond_header ? "x,y," + field : "x," + field;
    auto table = read_import_csv("a,b\n1,2\n3,4\n" + third + "\n5,6\n");
    if (!c.error.empty()) {
      ASSERT_FALSE(table.has_value());
      EXPECT_EQ(table.error(), c.error);
      continue;
    }
    ASSERT_TRUE(table.has_value()) << table.error();
    // The row after the large one must be read as well, so a field at the limit does not upset the
    // records that follow it.
    ASSERT_EQ(table->records.size(), 4U);
    if (!c.beyond_header) {
      EXPECT_EQ(table->records[2].find("b")->size(), c.size);
    }
    EXPECT_EQ(table->issues.size(), c.beyond_header ? 1U : 0U);
  }
  // The header's cells count together, by their text: exactly 1 MiB passes, one byte more fails.
  const std::size_t half = kMaxImportFieldBytes / 2;
  // Two halves of 524,288 bytes add up to exactly 1,048,576. The comma between them is not
  // counted, or this header would fail.
  EXPECT_TRUE(read_import_csv(std::string(half, 'a') + "," + std::string(half, 'b') + "\n1,2\n"));
  EXPECT_EQ(testing::error_of(read_import_csv(std::string(half, 'a') + "," + std::string(half + 1, 'b') + "\n1,2\n")),
            "import_field_too_large:1");
  // A quoted field is measured by its text, not its bytes in the file.
  auto quoted = read_import_csv("a\n\"" + repeat("\"\"", kMaxImportFieldBytes) + "\"\n");
  // The field takes 2,097,154 bytes in the file with its outer quotes, but each doubled quote is
  // stored as one, which leaves exactly 1,048,576.
  ASSERT_TRUE(quoted.has_value()) << quoted.error();
  EXPECT_EQ(quoted->records[0].find("a")->size(), kMaxImportFieldBytes);
}

// The reader tests the limit only after the scanner has found another record. Blank lines after
// record 100,000 therefore end the text quietly, while an unreadable record in that place reports
// the limit and not an invalid row.
TEST(ReadImportCsv, RecordLimit) {
  struct Case {
    std::size_t records;
    const char* tail;
    std::string error;
  };
  const Case cases[] = {
      {kMaxImportRecords, "", ""},
      {kMaxImportRecords, "\n\r\n\n", ""},  // blank lines after the last record are no record
      {kMaxImportRecords + 1, "", "import_record_limit"},
      {kMaxImportRecords, "\"open", "import_record_limit"},  // the limit is checked first
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.records) + c.tail);
    auto table = read_import_csv("n\n" + repeat("v\n", c.records) + c.tail);
    if (!c.error.empty()) {
      ASSERT_FALSE(table.has_value());
      EXPECT_EQ(table.error(), c.error);
      continue;
    }
    ASSERT_TRUE(table.has_value()) << table.error();
    EXPECT_EQ(table->records.size(), kMaxImportRecords);
  }
}

// Iteration goes by name and not by column: the header url, Name, b, a comes back as a, b, name,
// url. The short second record still has four entries, so an omitted column is found as an empty
// value, whereas a name outside the lower-cased header is not found at all.
TEST(ReadImportCsv, RecordsShareTheHeaderAndIterateByName) {
  auto table = read_import_csv("url,Name,b,a\nu1,n1,,x\nu2\n");
  ASSERT_TRUE(table.has_value());
  ASSERT_EQ(table->records.size(), 2U);
  std::vector<std::pair<std::string, std::string>> first;
  for (const auto& [name, value] : table->records[0]) first.emplace_back(name, value);
  EXPECT_EQ(first, (std::vector<std::pair<std::string, std::string>>{{"a", "x"}, {"b", ""}, {"name", "n1"}, {"url", "u1"}}));
  EXPECT_EQ(table->records[1].size(), 4U);
  EXPECT_EQ(table->records[1].find("url"), "u2");
  EXPECT_EQ(table->records[1].find("a"), "");
  EXPECT_FALSE(table->records[1].find("Name").has_value());  // names are compared exactly
}

}  // namespace
}  // namespace tessaryn::import_export
