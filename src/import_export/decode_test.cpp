/*
 * Checks decode_import_text on byte strings: which label and text come out, which malformed
 * sequences fail the whole input, and that the caller's buffer is emptied either way. The main
 * test is a table of cases; the other two cover the released storage and a long UTF-16 input.
 */
#include "import_export/decode.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "import_export/import_test_support.hpp"

namespace tessaryn::import_export {
namespace {


struct DecodeCase {
  const char* name;
  std::string bytes;
  std::optional<std::string_view> label;  // nullopt: "import_encoding_unsupported"
  std::string text;
};

TEST(DecodeImportText, MarksBodiesAndMalformedInput) {
  using namespace std::string_literals;
  // The s suffix keeps NUL bytes, at which a plain literal would be cut when it becomes a
  // std::string. Literals are split after a hex escape where the next letter could be read as
  // another hex digit, as in "\xFF\xFE" "a". The label follows the first mark even when the second
  // decides the decoding, so EF BB BF FF FE is labelled "UTF-8 BOM" and decoded as UTF-16 LE.
  const DecodeCase cases[] = {
      {"plain ASCII", "name,url", kEncodingUtf8, "name,url"},
      {"UTF-8 without a mark", "\xE4\xB8\xAD\xE6\x96\x87", kEncodingUtf8, "中文"},
      {"one byte", "a", kEncodingUtf8, "a"},
      {"NUL kept", "a\0b"s, kEncodingUtf8, "a\0b"s},
      {"UTF-8 mark", "\xEF\xBB\xBFtitle", kEncodingUtf8Bom, "title"},
      {"UTF-8 mark alone", "\xEF\xBB\xBF", kEncodingUtf8Bom, ""},
      {"UTF-16 LE", "\xFF\xFE" "a\0\x2D\x4E"s, kEncodingUtf16Le, "a中"},
      {"UTF-16 BE", "\xFE\xFF" "\0a\x4E\x2D"s, kEncodingUtf16Be, "a中"},
      {"UTF-16 LE surrogate pair", "\xFF\xFE\x3D\xD8\x00\xDE"s, kEncodingUtf16Le, "\xF0\x9F\x98\x80"},
      {"UTF-16 BE surrogate pair", "\xFE\xFF\xD8\x3D\xDE\x00"s, kEncodingUtf16Be, "\xF0\x9F\x98\x80"},
      {"UTF-16 LE mark alone", "\xFF\xFE", kEncodingUtf16Le, ""},
      {"UTF-16 BE line breaks", "\xFE\xFF" "\0a\0\r\0\n"s, kEncodingUtf16Be, "a\r\n"},
      // The body is sniffed again: its own mark is removed and its encoding decodes it.
      {"UTF-8 mark then UTF-16 LE", "\xEF\xBB\xBF\xFF\xFE" "a\0\x2D\x4E"s, kEncodingUtf8Bom, "a中"},
      {"UTF-8 mark then UTF-16 BE", "\xEF\xBB\xBF\xFE\xFF" "\0a"s, kEncodingUtf8Bom, "a"},
      {"UTF-16 LE mark then UTF-8", "\xFF\xFE\xEF\xBB\xBF" "ab", kEncodingUtf16Le, "ab"},
      {"UTF-16 LE mark then UTF-16 BE", "\xFF\xFE\xFE\xFF" "\0a"s, kEncodingUtf16Le, "a"},
      {"two UTF-8 marks", "\xEF\xBB\xBF\xEF\xBB\xBF" "a", kEncodingUtf8Bom, "a"},
      {"a third mark is text", "\xEF\xBB\xBF\xEF\xBB\xBF\xEF\xBB\xBF" "a", kEncodingUtf8Bom, "\xEF\xBB\xBF" "a"},
      {"UTF-16 LE odd byte count", "\xFF\xFE" "a\0b"s, std::nullopt, ""},
      {"UTF-16 LE one byte after the mark", "\xFF\xFE" "a", std::nullopt, ""},
      {"UTF-16 BE odd byte count", "\xFE\xFF" "\0a\0"s, std::nullopt, ""},
      {"UTF-16 LE high surrogate at the end", "\xFF\xFE" "a\0\x3D\xD8"s, std::nullopt, ""},
      {"UTF-16 LE high surrogate before a letter", "\xFF\xFE\x3D\xD8" "a\0"s, std::nullopt, ""},
      {"UTF-16 LE two high surrogates", "\xFF\xFE\x3D\xD8\x3D\xD8\x00\xDE"s, std::nullopt, ""},
      {"UTF-16 LE lone low surrogate", "\xFF\xFE\x00\xDE" "a\0"s, std::nullopt, ""},
      {"UTF-16 BE lone low surrogate", "\xFE\xFF\xDE\x00"s, std::nullopt, ""},
      {"GBK", "\xD6\xD0\xCE\xC4,\xC3\xDC\xC2\xEB", std::nullopt, ""},
      {"GBK after a UTF-8 mark", "\xEF\xBB\xBF\xD6\xD0", std::nullopt, ""},
      {"Latin-1", "caf\xE9", std::nullopt, ""},
      {"overlong NUL", "\xC0\x80", std::nullopt, ""},
      {"overlong three bytes", "\xE0\x80\xAF", std::nullopt, ""},
      {"UTF-8 surrogate", "\xED\xA0\x80", std::nullopt, ""},
      {"above U+10FFFF", "\xF4\x90\x80\x80", std::nullopt, ""},
      {"truncated sequence", "a\xE4\xB8", std::nullopt, ""},
      {"lone continuation byte", "\x80", std::nullopt, ""},
      {"lone FE", "\xFE", std::nullopt, ""},
      {"highest scalar", "\xF4\x8F\xBF\xBF", kEncodingUtf8, "\xF4\x8F\xBF\xBF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A named variable and not a temporary, so that its state can be checked after the call.
    WipedBytes bytes = testing::bytes_of(c.bytes);
    auto decoded = decode_import_text(std::move(bytes));
    EXPECT_TRUE(bytes.empty());
    if (!c.label) {
      ASSERT_FALSE(decoded.has_value());
      EXPECT_EQ(decoded.error(), "import_encoding_unsupported");
      continue;
    }
    ASSERT_TRUE(decoded.has_value()) << decoded.error();
    EXPECT_EQ(decoded->encoding, *c.label);
    EXPECT_EQ(std::string_view(decoded->text), c.text);
  }
}

// The caller's buffer is emptied and its storage released through the wiping allocator, whether
// decoding succeeds or not.
TEST(DecodeImportText, ReleasesTheRawBytes) {
  // The first input decodes. The second fails, with a single byte after its UTF-16 mark.
  for (std::string_view input : {std::string_view("password,hunter2"), std::string_view("\xFF\xFE" "a")}) {
    WipedBytes bytes = testing::bytes_of(input);
    (void)decode_import_text(std::move(bytes));
    EXPECT_TRUE(bytes.empty());
    // An empty buffer could still own its storage; zero capacity shows that it was given up, which
    // clear() alone would not do.
    EXPECT_EQ(bytes.capacity(), 0U);
  }
}

TEST(DecodeImportText, LargeUtf16FileKeepsEveryCharacter) {
  std::string utf16 = "\xFF\xFE";
  std::string expected;
  for (int i = 0; i < 100000; ++i) {
    // Lengths are given because two of the literals contain a NUL. Each round adds 8 bytes of
    // UTF-16 and 8 of UTF-8 (3 + 4 + 1), so the text grows to 800,000 bytes and mixes single units
    // with surrogate pairs.
    utf16 += std::string("\x2D\x4E", 2) + std::string("\x3D\xD8\x00\xDE", 4) + std::string("\n\0", 2);
    expected += "中\xF0\x9F\x98\x80\n";
  }
  auto decoded = decode_import_text(testing::bytes_of(utf16));
  ASSERT_TRUE(decoded.has_value());
  // Compared inside EXPECT_TRUE so that a mismatch does not print both long strings.
  EXPECT_TRUE(std::string_view(decoded->text) == expected);
}

}  // namespace
}  // namespace tessaryn::import_export
