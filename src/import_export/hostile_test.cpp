// Files made to exhaust memory or the stack go the whole way a preview takes them (decode, then
// the chosen reader) and must answer their codes; under the sanitizers any overflow or leak on the
// way fails too.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "import_export/decode.hpp"
#include "import_export/import_test_support.hpp"
#include "import_export/keepass_xml.hpp"
#include "import_export/sources.hpp"

namespace tessaryn::import_export {
namespace {

// Each of the nine numbered entities refers ten times to the one before it, so lol1 stands for 10
// copies of "lol", lol2 for 100 and lol9 for 10^9, about 3 GB of text if a parser expanded it.
std::string billion_laughs() {
  std::string text = "<?xml version=\"1.0\"?>\n<!DOCTYPE lolz [\n<!ENTITY lol \"lol\">\n";
  // The base entity has no number, so i = 1 refers to &lol; and i = 2 to &lol1;.
  for (int i = 1; i <= 9; ++i)
    text += "<!ENTITY lol" + std::to_string(i) + " \"" + repeat("&lol" + (i == 1 ? std::string() : std::to_string(i - 1)) + ";", 10) + "\">\n";
  return text + "]>\n<KeePassFile><Entry><String><Key>Title</Key><Value>&lol9;</Value></String></Entry></KeePassFile>";
}

// The reader searches the text for a DOCTYPE before it creates a parser, so the file named here is
// not opened.
std::string system_entity() {
  return "<?xml version=\"1.0\"?>\n<!DOCTYPE KeePassFile [<!ENTITY secret SYSTEM \"file:///etc/passwd\">]>\n"
         "<KeePassFile><Entry><String><Key>Notes</Key><Value>&secret;</Value></String></Entry></KeePassFile>";
}

// The outermost Group is the root, so depth is also the number of elements open at the centre. The
// reader counts a level at its start tag and stops there.
std::string nested_xml(std::size_t depth) { return repeat("<Group>", depth) + repeat("</Group>", depth); }

// The root counts as one element, hence count - 1 children; count must be at least 1 or the
// subtraction wraps. The children are written as tag pairs because the reader returns early on a
// self-closing tag without counting it.
std::string many_elements(std::size_t count) { return "<KeePassFile>" + repeat("<Times></Times>", count - 1) + "</KeePassFile>"; }

// With "[" and "]" the text is well-formed JSON, so the nesting alone is what gets it refused.
std::string deep_json(std::string_view open, std::string_view close) {
  return "{\"items\":" + repeat(open, 100000) + repeat(close, 100000) + "}";
}

// 0xC3 opens a two-byte UTF-8 sequence, but 0xFB cannot continue one, so strict UTF-8 fails at the
// second byte.
std::string gbk_csv() {
  // 名称,密码 / 银行,秘密 in GBK.
  return "\xC3\xFB\xB3\xC6,\xC3\xDC\xC2\xEB\r\n\xD2\xF8\xD0\xD0,\xC3\xD8\xC3\xDC\r\n";
}

struct HostileCase {
  const char* name;
  // A function and not a text, so that the 64 MiB inputs are built one at a time, as their case
  // runs.
  std::function<std::string()> make;
  ImportSource source;
  std::string error;
};

TEST(HostileFiles, AnswerTheirCodes) {
  const HostileCase cases[] = {
      {"billion laughs", billion_laughs, ImportSource::keepass_xml, "import_xml_dtd_forbidden"},
      {"external entity", system_entity, ImportSource::keepass_xml, "import_xml_dtd_forbidden"},
      {"65 nested elements", [] { return nested_xml(65); }, ImportSource::keepass_xml, "import_xml_limit"},
      {"100,000 nested elements", [] { return nested_xml(100000); }, ImportSource::keepass_xml, "import_xml_limit"},
      {"1,000,001 elements", [] { return many_elements(kMaxXmlElements + 1); }, ImportSource::keepass_xml,
       "import_xml_limit"},
      {"arrays nested 100,000 deep", [] { return deep_json("[", "]"); }, ImportSource::bitwarden_json,
       "import_json_invalid"},
      {"objects nested 100,000 deep", [] { return deep_json("{\"a\":", "}"); }, ImportSource::bitwarden_json,
       "import_json_invalid"},
      {"GBK CSV", gbk_csv, ImportSource::chrome_csv, "import_encoding_unsupported"},
      {"GBK CSV as the generic kind", gbk_csv, ImportSource::generic_csv, "import_encoding_unsupported"},
      // A header cell is held to the field limit like every other cell, before any answer is built.
      {"64 MiB of NUL bytes", [] { return std::string(64u << 20, '\0'); }, ImportSource::chrome_csv,
       "import_field_too_large:1"},
      {"64 MiB of NUL bytes as the generic kind", [] { return std::string(64u << 20, '\0'); },
       ImportSource::generic_csv, "import_field_too_large:1"},
      {"a 64 MiB line of A", [] { return std::string(64u << 20, 'A'); }, ImportSource::generic_csv,
       "import_field_too_large:1"},
      {"a 2 MiB header cell", [] { return "name," + std::string(2u << 20, 'h') + "\nx,y\n"; },
       ImportSource::chrome_csv, "import_field_too_large:1"},
      {"two header cells of 600 KiB", [] { return std::string(600u << 10, 'a') + "," + std::string(600u << 10, 'b') + "\n"; },
       ImportSource::generic_csv, "import_field_too_large:1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = decode_import_text(testing::bytes_of(c.make()));
    // A refusal by the decoder ends the case, as there is no text to parse; its code must still be
    // the expected one.
    if (!decoded) {
      EXPECT_EQ(decoded.error(), c.error);
      continue;
    }
    auto parsed = parse_import_source(c.source, decoded->text);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error(), c.error);
  }
}

// The same file in UTF-16 reaches the reader as the same text.
TEST(HostileFiles, Utf16DoesNotHideADoctype) {
  const std::string utf8 = billion_laughs();
  std::string utf16 = "\xFF\xFE";
  // Adding a zero byte gives UTF-16 LE only because the text is pure ASCII: '<' becomes 3C 00.
  for (char c : utf8) utf16 += std::string{c, '\0'};
  auto decoded = decode_import_text(testing::bytes_of(utf16));
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(testing::error_of(parse_import_source(ImportSource::keepass_xml, decoded->text)), "import_xml_dtd_forbidden");
}

}  // namespace
}  // namespace tessaryn::import_export
