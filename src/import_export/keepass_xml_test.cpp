/*
 * Runs read_keepass_xml on XML built in memory and compares the rows, issues and error strings
 * that come back. The string_element and document helpers assemble the text, and read unwraps a
 * result that is expected to succeed; tests of a failure call the parser directly so they can look
 * at the error. The first tests cover what becomes a row and how text is decoded, the later ones
 * stand on both sides of each limit: depth, element starts, text size and entries.
 */
#include "import_export/keepass_xml.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "import_export/csv.hpp"
#include "import_export/import_test_support.hpp"

namespace tessaryn::import_export {
namespace {

// Key and value are pasted in without escaping, so the caller passes text that is already XML:
// "&amp;" reaches the parser as a reference, and a bare "&" would break the document.
std::string string_element(std::string_view key, std::string_view value) {
  return "<String><Key>" + std::string(key) + "</Key><Value>" + std::string(value) + "</Value></String>";
}

// The entries land inside KeePassFile, Root and Group, so an Entry passed here is the fourth open
// element. A test that counts depth or elements has to build its own document instead.
std::string document(std::string_view entries) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\" standalone=\"yes\"?>\n<KeePassFile><Root><Group><Name>G</Name>" +
         std::string(entries) + "</Group></Root></KeePassFile>";
}

// A gtest ASSERT needs a function returning void, so a failure here is only recorded and an empty
// ParsedImport is returned. Callers must therefore ASSERT the number of rows before they index
// into them.
ParsedImport read(std::string_view text) {
  auto parsed = read_keepass_xml(text);
  EXPECT_TRUE(parsed.has_value()) << parsed.error();
  return parsed ? std::move(*parsed) : ParsedImport{};
}

// Keys match by exact case. "Title" and "URL" fill their columns, while "title", "Url" and "otp"
// become custom fields although they differ from a known key by case or by a letter. raw_fields
// holds all ten strings, the six known ones included. The entry's UUID does not reach source_id.
TEST(ReadKeepassXml, EntryFieldsAndCustomFields) {
  const ParsedImport parsed = read(document(
      "<Entry><UUID>abc=</UUID>" + string_element("Title", "Mail") + string_element("UserName", "ann") +
      "<String><Key>Password</Key><Value ProtectInMemory=\"True\">pw</Value></String>" +
      string_element("URL", "https://mail.example") + string_element("Notes", "line1\nline2") +
      string_element("TOTP", "otpauth://totp/x") + string_element("title", "lower") +
      string_element("Url", "other") + string_element("Empty", "") + string_element("otp", "key=ABC") +
      "<Times><Expires>False</Expires></Times></Entry>"));
  ASSERT_EQ(parsed.rows.size(), 1U);
  const ImportRow& row = parsed.rows[0];
  // Groups are not read: no folder.
  EXPECT_EQ(testing::row_json(row), nlohmann::json::parse(R"({
      "source_label": "KeePass XML", "source_id": "", "item_type": "", "title": "Mail", "username": "ann",
      "password": "pw", "url": "https://mail.example", "notes": "line1\nline2", "folder": "", "tags": [],
      "totp": "otpauth://totp/x", "created": "", "updated": "",
      "custom_fields": [["Empty", ""], ["Url", "other"], ["otp", "key=ABC"], ["title", "lower"]],
      "raw_fields": [["Empty", ""], ["Notes", "line1\nline2"], ["Password", "pw"], ["TOTP", "otpauth://totp/x"],
                     ["Title", "Mail"], ["URL", "https://mail.example"], ["Url", "other"], ["UserName", "ann"],
                     ["otp", "key=ABC"], ["title", "lower"]],
      "favorite": false})"));
  EXPECT_EQ(row.raw_fields.find("Password"), "pw");
  EXPECT_TRUE(parsed.issues.empty());
  // Copied into std::string so the list can be compared with a plain vector of strings. The
  // headers are the six known keys, whatever other keys the entry holds.
  std::vector<std::string> headers;
  for (const auto& h : parsed.headers) headers.emplace_back(h);
  EXPECT_EQ(headers, (std::vector<std::string>{"Title", "UserName", "Password", "URL", "Notes", "TOTP"}));
  // Keys without a column count as custom fields, not as unknown ones.
  EXPECT_TRUE(parsed.unknown_fields.empty());
}

// Earlier versions live in the entry's History: they neither replace the current values nor
// become rows of their own.
TEST(ReadKeepassXml, HistorySkippedWhole) {
  // "Extra" occurs only in the old version, so if a History string leaked into the open entry it
  // would show up among the custom fields, even where the later checks on title and password still
  // passed.
  const std::string old_version = "<Entry>" + string_element("Title", "Mail") + string_element("Password", "old") +
                                  string_element("Extra", "from history") + "</Entry>";
  const ParsedImport parsed = read(document(
      "<Entry>" + string_element("Title", "Mail") + string_element("Password", "current") + "<History>" + old_version +
      old_version + "</History>" + string_element("After", "kept") + "</Entry>" + "<Entry>" +
      string_element("Title", "Second") + "</Entry>"));
  // Two rows, not four: the two old versions inside History add none.
  ASSERT_EQ(parsed.rows.size(), 2U);
  EXPECT_EQ(plain(parsed.rows[0].password), "current");
  // "After" stands behind the closing History tag, so its presence shows that reading of the open
  // entry resumes there.
  EXPECT_EQ(pairs(parsed.rows[0].custom_fields), (Pairs{{"After", "kept"}}));
  EXPECT_EQ(plain(parsed.rows[1].title), "Second");
  // An entry nested some other way is skipped the same way: the open entry keeps its values.
  const ParsedImport nested = read(document("<Entry>" + string_element("Password", "outer") + "<Custom><Entry>" +
                                            string_element("Password", "inner") + "</Entry></Custom></Entry>"));
  ASSERT_EQ(nested.rows.size(), 1U);
  // Were the inner Entry's strings read into the open one, "inner" would win, since a later string
  // with the same key replaces the earlier one.
  EXPECT_EQ(plain(nested.rows[0].password), "outer");
  // A History outside any entry is nothing special.
  const ParsedImport loose = read(document("<History><Entry>" + string_element("Title", "T") + "</Entry></History>"));
  ASSERT_EQ(loose.rows.size(), 1U);
}

struct TextCase {
  const char* name;
  std::string value_xml;
  std::string expected;  // the Value's text, or the failure
  bool fails;
};

// Each value goes into the Password of one entry. The failures fall into two groups: a complete
// reference that names nothing usable ("&nbsp;", "&#0;", "&#xD800;") gives
// import_xml_invalid_text, while an ampersand that does not form a reference ("a & b", "&amp"
// without its semicolon) is broken XML and gives import_xml_invalid. In the decimal case 20013 is
// 0x4E2D, the character 中.
TEST(ReadKeepassXml, ValueText) {
  const TextCase cases[] = {
      {"predefined entity", "a&amp;b", "a&b", false},
      {"all five", "&lt;&gt;&amp;&apos;&quot;", "<>&'\"", false},
      {"hexadecimal reference", "&#x41;", "A", false},
      {"decimal reference", "&#20013;&#x6587;", "中文", false},
      {"CJK as is", "密码", "密码", false},
      {"blanks kept", "  two  ", "  two  ", false},
      {"CR LF read as LF", "a\r\nb", "a\nb", false},
      {"empty", "", "", false},
      {"CDATA ignored", "<![CDATA[hidden]]>shown", "shown", false},
      {"comment between runs", "ab<!-- c -->cd", "abcd", false},
      {"undeclared entity", "&nbsp;", "import_xml_invalid_text", true},
      {"reference to NUL", "&#0;", "import_xml_invalid_text", true},
      {"reference to a surrogate", "&#xD800;", "import_xml_invalid_text", true},
      {"bare ampersand", "a & b", "import_xml_invalid", true},
      {"reference without semicolon", "&amp", "import_xml_invalid", true},
  };
  for (const auto& c : cases) {
    // Names the case in each failure message. A failed ASSERT in the loop ends the whole test, so
    // the cases after it do not run.
    SCOPED_TRACE(c.name);
    auto parsed = read_keepass_xml(document("<Entry><String><Key>Password</Key><Value>" + c.value_xml +
                                            "</Value></String></Entry>"));
    if (c.fails) {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error(), c.expected);
      // For a failing case expected holds the error code, so it must not be compared with the
      // password below.
      continue;
    }
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    ASSERT_EQ(parsed->rows.size(), 1U);
    EXPECT_EQ(plain(parsed->rows[0].password), c.expected);
  }
  // An undeclared entity fails wherever it stands, even where no text is taken.
  EXPECT_EQ(testing::error_of(read_keepass_xml(document("<Name>&nbsp;</Name>"))), "import_xml_invalid_text");
}

// The blanks and tabs between elements must not end up in keys or values. The Entry sits directly
// under Root, so no Group is needed for a row. A self-closing Value still records its key with an
// empty text, and of two strings with the key "Dup" the later one, "2", stays.
TEST(ReadKeepassXml, IndentationAndStructure) {
  const ParsedImport parsed = read(
      "<KeePassFile>\n\t<Root>\n\t\t<Entry>\n\t\t\t<String>\n\t\t\t\t<Key>Title</Key>\n\t\t\t\t<Value>T</Value>\n"
      "\t\t\t</String>\n\t\t\t<String>\n\t\t\t\t<Key>Notes</Key>\n\t\t\t\t<Value>n</Value>\n\t\t\t</String>\n"
      "\t\t\t<String><Key>Empty</Key><Value/></String>\n"
      "\t\t\t<String><Key>Dup</Key><Value>1</Value></String><String><Key>Dup</Key><Value>2</Value></String>\n"
      "\t\t\t<String><Key>Mixed</Key><Value>a<b>x</b>c</Value></String>\n"
      "\t\t</Entry>\n\t</Root>\n</KeePassFile>\n");
  ASSERT_EQ(parsed.rows.size(), 1U);
  const ImportRow& row = parsed.rows[0];
  EXPECT_EQ(plain(row.title), "T");
  EXPECT_EQ(plain(row.notes), "n");
  // After an inner end tag no element is current, so the text that follows it is not taken.
  EXPECT_EQ(pairs(row.custom_fields), (Pairs{{"Dup", "2"}, {"Empty", ""}, {"Mixed", "a"}}));
}

// A document without usable entries is a successful read with a single blocking issue, not an
// error. A self-closing Entry gives no row, so it is reported exactly like a document with no
// Entry.
TEST(ReadKeepassXml, DocumentsWithoutRows) {
  for (const std::string& text : {document(""), std::string("<KeePassFile/>"), document("<Entry/>"),
                                  document("<Group><Entry/></Group>")}) {
    SCOPED_TRACE(text);
    const ParsedImport parsed = read(text);
    EXPECT_TRUE(parsed.rows.empty());
    ASSERT_EQ(parsed.issues.size(), 1U);
    EXPECT_EQ(parsed.issues[0], (ImportIssue{"no_entries", "XML 中没有可导入的条目", 0, true}));
  }
}

// The DTD check looks at the raw text before any structure counts, so "<!ENTITY" inside a comment
// and "<!DOCTYPE" inside a Value are refused too. It is case-sensitive: "<!doctype" passes it and
// then fails as malformed XML. The other cases are ordinary syntax errors, such as crossed tags, a
// missing end tag, a second root or a control character.
TEST(ReadKeepassXml, Failures) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "import_xml_invalid"},
      {"not xml", "import_xml_invalid"},
      {"title,password\nx,y\n", "import_xml_invalid"},
      {"<a><b></a></b>", "import_xml_invalid"},
      {"<KeePassFile><Entry>", "import_xml_invalid"},
      {"<a></a><b></b>", "import_xml_invalid"},
      {"<a>\x01</a>", "import_xml_invalid"},
      {"<!-- <!ENTITY x \"y\"> --><a/>", "import_xml_dtd_forbidden"},
      {"<a><Value><!DOCTYPE</Value></a>", "import_xml_dtd_forbidden"},
      {"<!DOCTYPE a><a/>", "import_xml_dtd_forbidden"},
      {"<!doctype a><a/>", "import_xml_invalid"},
  };
  for (const auto& [text, error] : cases) {
    SCOPED_TRACE(text);
    auto parsed = read_keepass_xml(text);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error(), error);
  }
}

// A declaration naming another encoding is overridden: the text is decoded already.
TEST(ReadKeepassXml, DeclaredEncodingIsIgnored) {
  // The title is not ASCII on purpose: decoding its UTF-8 bytes again under one of these encodings
  // would change it, while a plain ASCII title would survive ISO-8859-1 or GBK unnoticed.
  for (std::string_view declared : {"UTF-16", "ISO-8859-1", "GBK"}) {
    const ParsedImport parsed = read("<?xml version=\"1.0\" encoding=\"" + std::string(declared) +
                                     "\"?><KeePassFile><Entry>" + string_element("Title", "中文é") +
                                     "</Entry></KeePassFile>");
    ASSERT_EQ(parsed.rows.size(), 1U) << declared;
    EXPECT_EQ(plain(parsed.rows[0].title), "中文é");
  }
}

TEST(ReadKeepassXml, DepthLimit) {
  // Puts inner inside exactly depth open elements, so an element within inner is at level depth +
  // 1.
  const auto nested = [](std::size_t depth, std::string_view inner) {
    return repeat("<a>", depth) + std::string(inner) + repeat("</a>", depth);
  };
  EXPECT_TRUE(read_keepass_xml(nested(64, "")).has_value());
  EXPECT_TRUE(read_keepass_xml(nested(64, "<b/><c/>")).has_value());  // self-closing elements do not count
  EXPECT_EQ(testing::error_of(read_keepass_xml(nested(65, ""))), "import_xml_limit");
  // An entry at the deepest allowed level still gives its row.
  auto deep = read_keepass_xml(nested(61, "<Entry><String><Key>Title</Key><Value>d</Value></String></Entry>"));
  // 61 outer elements, then Entry, String and Key or Value, make 64. Key is closed before Value
  // opens, so the two share one level.
  ASSERT_TRUE(deep.has_value());
  EXPECT_EQ(deep->rows.size(), 1U);
  // One more outer element puts Key at level 65.
  EXPECT_EQ(testing::error_of(read_keepass_xml(nested(62, "<Entry><String><Key>Title</Key><Value>d</Value></String></Entry>"))),
            "import_xml_limit");
}

TEST(ReadKeepassXml, ElementLimit) {
  // The root and its children: exactly 1,000,000 starts, self-closing ones not counted.
  const std::string allowed = "<r>" + repeat("<e></e>", kMaxXmlElements - 1) + repeat("<s/>", 1000) + "</r>";
  // The root plus 999,999 children makes 1,000,000 starts. The children are siblings, so the depth
  // never passes 2 and only the element limit is tested.
  EXPECT_TRUE(read_keepass_xml(allowed).has_value());
  // The root is counted too, so a full 1,000,000 children makes 1,000,001 starts.
  const std::string over = "<r>" + repeat("<e></e>", kMaxXmlElements) + "</r>";
  EXPECT_EQ(testing::error_of(read_keepass_xml(over)), "import_xml_limit");
}

// The limit applies to what the parser collects: a key, a value, or text standing directly in a
// String. Exactly kMaxImportFieldBytes is accepted and one byte more fails the whole import.
TEST(ReadKeepassXml, TextRunLimit) {
  const std::string exact(kMaxImportFieldBytes, 'p');
  const std::string over(kMaxImportFieldBytes + 1, 'p');
  auto fits = read_keepass_xml(document("<Entry>" + string_element("Password", exact) + "</Entry>"));
  ASSERT_TRUE(fits.has_value());
  EXPECT_EQ(fits->rows[0].password.size(), kMaxImportFieldBytes);
  // References count by what they resolve to.
  auto resolved = read_keepass_xml(document("<Entry>" + string_element("Password", repeat("&amp;", kMaxImportFieldBytes)) + "</Entry>"));
  // Each "&amp;" takes five bytes in the document but adds one to the value, so a source run five
  // times the limit still fits.
  ASSERT_TRUE(resolved.has_value());
  EXPECT_EQ(testing::error_of(read_keepass_xml(document("<Entry>" + string_element("Password", over) + "</Entry>"))),
            "import_field_too_large");
  EXPECT_EQ(testing::error_of(read_keepass_xml(document("<Entry>" + string_element(over, "v") + "</Entry>"))),
            "import_field_too_large");
  // The long text is in neither Key nor Value, yet it stands in a String of an open entry and so
  // counts.
  EXPECT_EQ(testing::error_of(read_keepass_xml(document("<Entry><String>" + over + "<Key>k</Key></String></Entry>"))),
            "import_field_too_large");
  // Outside a String, or outside an entry, long text is nobody's value.
  EXPECT_TRUE(read_keepass_xml(document("<Entry><Notes>" + over + "</Notes></Entry>")).has_value());
  EXPECT_TRUE(read_keepass_xml(document("<Name>" + over + "</Name>")).has_value());
}

// The limit is inclusive. One entry too many fails the import as a whole; it does not return the
// first kMaxImportRecords rows.
TEST(ReadKeepassXml, RecordLimit) {
  const std::string entry = "<Entry>" + string_element("Title", "t") + "</Entry>";
  auto allowed = read_keepass_xml(document(repeat(entry, kMaxImportRecords)));
  ASSERT_TRUE(allowed.has_value());
  EXPECT_EQ(allowed->rows.size(), kMaxImportRecords);
  EXPECT_EQ(testing::error_of(read_keepass_xml(document(repeat(entry, kMaxImportRecords + 1)))), "import_record_limit");
}

}  // namespace
}  // namespace tessaryn::import_export
