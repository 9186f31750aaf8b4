/*
 * Checks the import text maps and the packed value buffer beneath them. The tests build a shared
 * record from names and values, change it through set, retain or with_values_changed, and compare
 * the visible entries in iteration order. Several also look at the map that was copied from, since
 * a change must not reach shared storage. Sizes around 64 matter because presence and hidden bits
 * are kept in 64-bit words.
 */
#include "import_export/fields.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "import_export/import_test_support.hpp"

namespace tessaryn::import_export {
namespace {

// Names and values are matched by position, so both lists need the same length, and the names must
// be distinct.
ImportFields record(std::vector<std::string> names, std::vector<std::string> values) {
  WipedVector<WipedString> wiped;
  for (const auto& name : names) wiped.emplace_back(name);
  auto stored = make_import_values();
  for (const auto& value : values) stored->append(value);
  return ImportFields(std::make_shared<const ImportColumns>(std::move(wiped)), std::move(stored));
}

// The order is by unsigned byte: "B" comes before "a", and the accented name, which starts with
// byte 0xC3, comes after "zz". The column "b" stays listed although its value is empty.
TEST(ImportFields, ColumnsAndOwnNamesMergeInByteOrder) {
  ImportFields fields = record({"url", "b", "\xC3\xA9t\xC3\xA9", "B", "a"}, {"u", "", "x", "upper", "1"});
  EXPECT_EQ(pairs(fields), (Pairs{{"B", "upper"}, {"a", "1"}, {"b", ""}, {"url", "u"}, {"\xC3\xA9t\xC3\xA9", "x"}}));
  fields.set("c", "own");
  fields.set("A", "first");
  fields.set("zz", "last");
  EXPECT_EQ(pairs(fields), (Pairs{{"A", "first"}, {"B", "upper"}, {"a", "1"}, {"b", ""}, {"c", "own"},
                                  {"url", "u"}, {"zz", "last"}, {"\xC3\xA9t\xC3\xA9", "x"}}));
  EXPECT_EQ(fields.size(), 8U);
}

TEST(ImportFields, SetReplacesAColumnWithoutTouchingTheSharedRecord) {
  const ImportFields shared = record({"name", "url"}, {"n", "u"});
  ImportFields changed = shared;
  changed.set("url", "other");
  // The first call hid the column and added an entry; this one has to replace that entry, so the
  // size stays 2.
  changed.set("url", "again");
  EXPECT_EQ(pairs(changed), (Pairs{{"name", "n"}, {"url", "again"}}));
  EXPECT_EQ(changed.size(), 2U);
  EXPECT_EQ(pairs(shared), (Pairs{{"name", "n"}, {"url", "u"}}));
}

TEST(ImportFields, RetainHidesColumnsAndDropsOwnEntries) {
  ImportFields fields = record({"a", "b", "c"}, {"1", "", "3"});
  fields.set("d", "");
  fields.set("e", "5");
  // "b" and "d" go because they are empty, "c" because of its name. Columns are hidden while own
  // entries are erased, yet both must vanish alike.
  fields.retain([](std::string_view name, std::string_view value) { return !value.empty() && name != "c"; });
  EXPECT_EQ(pairs(fields), (Pairs{{"a", "1"}, {"e", "5"}}));
  EXPECT_FALSE(fields.find("b").has_value());
  EXPECT_FALSE(fields.find("c").has_value());
  EXPECT_EQ(fields.size(), 2U);
  // A hidden column's name can come back as an entry of its own.
  fields.set("c", "back");
  EXPECT_EQ(fields.find("c"), "back");
  EXPECT_EQ(fields.size(), 3U);
}

TEST(ImportFields, ValuesChangedKeepTheShapeAndShareWhenUnchanged) {
  ImportFields fields = record({"a", "b"}, {"'=x", "y"});
  fields.set("own", "'=z");
  const auto drop_apostrophe = [](std::string_view v) { return v.starts_with('\'') ? v.substr(1) : v; };
  const ImportFields changed = fields.with_values_changed(drop_apostrophe);
  EXPECT_EQ(pairs(changed), (Pairs{{"a", "=x"}, {"b", "y"}, {"own", "=z"}}));
  EXPECT_EQ(pairs(fields), (Pairs{{"a", "'=x"}, {"b", "y"}, {"own", "'=z"}}));
  const ImportFields same = changed.with_values_changed(drop_apostrophe);
  EXPECT_TRUE(same == changed);
  // Equal data pointers show that both maps read the same value buffer.
  EXPECT_EQ(same.find("a")->data(), changed.find("a")->data());  // no copy was made
}

// Empty values take no place in the buffer; the others are found by their rank across words.
TEST(ImportValues, EmptyAndFilledValuesAcrossWords) {
  // The counts lie on and beside word borders. With every 64th value filled, each word has one set
  // bit, so a rank depends on counting the earlier words.
  for (const std::size_t count : {1U, 63U, 64U, 65U, 128U, 256U}) {
    for (const std::size_t every : {1U, 2U, 7U, 64U}) {
      SCOPED_TRACE(std::to_string(count) + " values, every " + std::to_string(every) + " filled");
      std::vector<std::string> expected;
      for (std::size_t i = 0; i < count; ++i) expected.push_back(i % every == 0 ? "v" + std::to_string(i) : "");
      auto values = make_import_values();
      // Rounds the number of filled values up: 65 values with every 7th filled give 10. The byte
      // count of 0 is only a reservation, so the buffer still grows as needed.
      values->reserve(count, (count + every - 1) / every, 0);
      for (const auto& value : expected) values->append(value);
      ASSERT_EQ(values->size(), count);
      for (std::size_t i = 0; i < count; ++i) EXPECT_EQ(values->at(i), expected[i]) << i;
    }
  }
}

TEST(ImportFields, ManyColumnsHideAcrossWords) {
  std::vector<std::string> names, values;
  for (int i = 0; i < 256; ++i) {
    // Starting at 1000 gives all names the same length, so byte order agrees with numeric order.
    names.push_back("c" + std::to_string(1000 + i));
    values.push_back(i % 3 == 0 ? "" : std::to_string(i));
  }
  ImportFields fields = record(names, values);
  fields.retain([](std::string_view, std::string_view value) { return !value.empty(); });
  // The multiples of 3 from 0 to 255 number 86, and those columns are empty and hidden. 255 is one
  // of them, 254 is not.
  EXPECT_EQ(fields.size(), 256U - 86U);
  EXPECT_FALSE(fields.contains("c1255"));
  EXPECT_EQ(fields.find("c1254"), "254");
  std::size_t seen = 0;
  for (const auto& entry : fields) {
    EXPECT_FALSE(entry.second.empty());
    ++seen;
  }
  EXPECT_EQ(seen, fields.size());
}

// Entries handed over directly must already be sorted, as lookup is a binary search. Names are
// case-sensitive, and a map without columns or entries begins at its end.
TEST(ImportFields, OwnEntriesOnly) {
  ImportFields::OwnEntries entries;
  entries.emplace_back("Password", "p");
  entries.emplace_back("Title", "t");
  ImportFields fields(std::move(entries));
  EXPECT_EQ(fields.find("Title"), "t");
  EXPECT_FALSE(fields.contains("title"));
  EXPECT_TRUE(ImportFields().empty());
  EXPECT_TRUE(ImportFields().begin() == ImportFields().end());
}

}  // namespace
}  // namespace tessaryn::import_export
