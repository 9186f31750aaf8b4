#include "common/utf8.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "common/unicode.hpp"

namespace tessaryn {
namespace {

// Hex of the bytes, for readable failures of binary cases.
std::string hex(std::string_view text) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
    out += ' ';
  }
  return out;
}

struct DecodeCase {
  std::string text;
  bool valid;
};

// Each case alone, behind an ASCII run that the eight-byte path skips (with lengths around the
// word size), and in front of one: a fault found only on one of those paths shows.
const std::vector<DecodeCase>& decode_cases() {
  static const std::vector<DecodeCase> cases = {
      {"", true},
      {"plain ASCII", true},
      {"\x7f", true},
      {"\xc2\x80", true},                 // U+0080, the first two-byte character
      {"\xdf\xbf", true},                 // U+07FF
      {"\xe0\xa0\x80", true},             // U+0800
      {"\xed\x9f\xbf", true},             // U+D7FF, below the surrogates
      {"\xee\x80\x80", true},             // U+E000, above them
      {"\xef\xbf\xbf", true},             // U+FFFF
      {"\xf0\x90\x80\x80", true},         // U+10000
      {"\xf4\x8f\xbf\xbf", true},         // U+10FFFF, the last one
      {"中文 \U0001F5A5", true},
      {"\x80", false},                    // a continuation byte without a lead
      {"\xbf", false},
      {"\xc0\xaf", false},                // overlong "/"
      {"\xc1\xbf", false},                // overlong U+007F
      {"\xe0\x80\xaf", false},            // overlong, three bytes
      {"\xe0\x9f\xbf", false},            // overlong U+07FF
      {"\xf0\x80\x80\xaf", false},        // overlong, four bytes
      {"\xf0\x8f\xbf\xbf", false},        // overlong U+FFFF
      {"\xed\xa0\x80", false},            // U+D800
      {"\xed\xbf\xbf", false},            // U+DFFF
      {"\xf4\x90\x80\x80", false},        // U+110000
      {"\xf5\x80\x80\x80", false},
      {"\xf8\x88\x80\x80\x80", false},    // five-byte form
      {"\xfe", false},
      {"\xff", false},
      {"\xe5\x8a", false},                // cut before its end
      {"\xf0\x9f\x96", false},
      {"\xc3", false},
      {"\xe5\x8a" "a", false},            // a lead byte followed by ASCII
      {"\xc3\xc3\xa9", false},            // a lead byte followed by another lead byte
  };
  return cases;
}

TEST(Utf8, StrictValidityOnEveryPathOfTheScan) {
  for (const DecodeCase& c : decode_cases()) {
    for (const std::size_t before : {0, 1, 7, 8, 9, 16, 23}) {
      for (const std::size_t after : {0, 1, 8}) {
        const std::string text = std::string(before, 'a') + c.text + std::string(after, 'z');
        EXPECT_EQ(is_valid_utf8(text), c.valid) << hex(c.text) << " after " << before << ", before " << after;
        EXPECT_EQ(utf8_code_points(text).has_value(), c.valid) << hex(c.text);
      }
    }
  }
}

// Every path of the control-character scan: each character alone, and at every place of the
// eight-byte words around it; an ill-formed byte counts as a control character.
TEST(Utf8, ControlCharactersOnEveryPathOfTheScan) {
  struct ControlCase {
    std::string text;
    bool control;
  };
  const ControlCase cases[] = {
      {std::string(1, '\0'), true}, {"\x01", true}, {"\t", true}, {"\x1f", true}, {"\x7f", true},
      {"\xc2\x80", true}, {"\xc2\x85", true}, {"\xc2\x9f", true},  // C1 controls
      {"\xff", true}, {"\x80", true}, {"\xc3", true},                 // ill-formed
      {" ", false}, {"~", false}, {"a", false}, {"\xc2\xa0", false},  // U+00A0 follows the C1 block
      {"\xc3\xa9", false}, {"\xe4\xb8\xad", false}, {"\xf0\x9f\x98\x80", false},
  };
  for (const ControlCase& c : cases) {
    for (std::size_t before = 0; before <= 17; ++before) {
      for (const std::size_t after : {0, 1, 7, 8}) {
        const std::string text = std::string(before, 'a') + c.text + std::string(after, 'z');
        EXPECT_EQ(has_control_character(text), c.control)
            << hex(c.text) << " after " << before << ", before " << after;
      }
    }
  }
  EXPECT_FALSE(has_control_character(""));
  EXPECT_FALSE(has_control_character("https://example.com/a b~c"));
}

TEST(Utf8, DecodesCodePointsAndEncodesThemBack) {
  const std::vector<char32_t> points = {0x00,   0x41,   0x7F,    0x80,    0x7FF,    0x800,
                                        0xD7FF, 0xE000, 0xFFFD,  0xFFFF,  0x10000,  0x10FFFF};
  for (const char32_t cp : points) {
    std::string encoded;
    append_utf8(encoded, cp);
    EXPECT_EQ(encoded.size(), utf8_length(cp)) << std::hex << static_cast<std::uint32_t>(cp);
    const Utf8Char decoded = decode_utf8(encoded, 0);
    EXPECT_EQ(decoded.code_point, cp);
    EXPECT_EQ(decoded.length, encoded.size());
  }
  EXPECT_EQ(utf8_code_points("a中\U0001F5A5"), (std::u32string{U'a', U'中', U'\U0001F5A5'}));
  // Decoding in the middle of a text looks at that character only.
  const Utf8Char middle = decode_utf8("x中y", 1);
  EXPECT_EQ(middle.code_point, U'中');
  EXPECT_EQ(middle.length, 3u);
  EXPECT_EQ(decode_utf8("x中y", 2).length, 0u);
}

TEST(Utf8, LossyReplacesEachByteThatStartsNoCharacter) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"ok", "ok"},
      {"中文", "中文"},
      {"ok\xff", "ok\uFFFD"},
      {"\xe5\x8a", "\uFFFD\uFFFD"},              // a cut character: one per byte
      {"\xc0\xaf!", "\uFFFD\uFFFD!"},            // overlong
      {"a\xed\xa0\x80" "b", "a\uFFFD\uFFFD\uFFFD" "b"},  // a surrogate
      {"\xe5\x8a\xa0\xe5\x8a", "加\uFFFD\uFFFD"},
      {"\x80\U0001F5A5", "\uFFFD\U0001F5A5"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(lossy_utf8(in), out) << hex(in);
}

TEST(Utf8, CountsAndCutsByCodePoint) {
  EXPECT_EQ(utf8_code_point_count(""), 0u);
  EXPECT_EQ(utf8_code_point_count("abc"), 3u);
  EXPECT_EQ(utf8_code_point_count("中文\U0001F5A5x"), 4u);
  const std::string text = "a中\U0001F5A5b";
  EXPECT_EQ(utf8_prefix(text, 0), "");
  EXPECT_EQ(utf8_prefix(text, 1), "a");
  EXPECT_EQ(utf8_prefix(text, 2), "a中");
  EXPECT_EQ(utf8_prefix(text, 3), "a中\U0001F5A5");
  EXPECT_EQ(utf8_prefix(text, 4), text);
  EXPECT_EQ(utf8_prefix(text, 99), text);
}

// Every White_Space character, and the characters next to them or often taken for white space
// that are not.
TEST(Utf8, TrimsExactlyTheUnicodeWhiteSpaceSet) {
  const char32_t white[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,
                            0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006,
                            0x2007, 0x2008, 0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  const char32_t not_white[] = {0x00,   0x08,   0x0E,   0x1F,   0x21,   0x84,   0x86,   0x9F,   0xA1,
                                0x167F, 0x1681, 0x180E, 0x1FFF, 0x200B, 0x200C, 0x200D, 0x2027, 0x202A,
                                0x202E, 0x2030, 0x205E, 0x2060, 0x2FFF, 0x3001, 0xFEFF};
  for (const char32_t cp : white) {
    std::string c;
    append_utf8(c, cp);
    EXPECT_TRUE(is_white_space(cp)) << std::hex << static_cast<std::uint32_t>(cp);
    EXPECT_EQ(trim_white_space(c + "x" + c + c), "x") << std::hex << static_cast<std::uint32_t>(cp);
    EXPECT_EQ(trim_white_space("x" + c + "y"), "x" + c + "y") << std::hex << static_cast<std::uint32_t>(cp);
  }
  for (const char32_t cp : not_white) {
    std::string c;
    append_utf8(c, cp);
    EXPECT_FALSE(is_white_space(cp)) << std::hex << static_cast<std::uint32_t>(cp);
    EXPECT_EQ(trim_white_space(c + "x" + c), c + "x" + c) << std::hex << static_cast<std::uint32_t>(cp);
  }
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {" \u2028\u0085 ", ""},
      {"\t\n x \r", "x"},
      {"\u3000x\u00a0", "x"},
      {"\u202fy\u205f", "y"},
      {"a b", "a b"},
      {"  Work  Laptop  ", "Work  Laptop"},
      {" \U0001F5A5 ", "\U0001F5A5"},
      {"\xe3", "\xe3"},                // a byte that does not decode ends the trimming
      {" \xe3 ", "\xe3"},
      {" \xff\xfe ", "\xff\xfe"},
      {"\xc0\xa0x\xc0\xa0", "\xc0\xa0x\xc0\xa0"},  // an overlong space is no space
      {"\x80 ", "\x80"},
      {"\xe3\x80\x80\x80", "\x80"},                 // U+3000, then a stray continuation byte
      {"x\xe3\x80\x80\x80", "x\xe3\x80\x80\x80"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(trim_white_space(in), out) << hex(in);
}

TEST(Utf8, AsciiCase) {
  EXPECT_EQ(ascii_lower('A'), 'a');
  EXPECT_EQ(ascii_lower('Z'), 'z');
  EXPECT_EQ(ascii_lower('@'), '@');
  EXPECT_EQ(ascii_lower('['), '[');
  EXPECT_EQ(ascii_lower("MiXeD 09_ÄÖ"), "mixed 09_ÄÖ");
  EXPECT_TRUE(ascii_iequals("Content-Length", "content-LENGTH"));
  EXPECT_TRUE(ascii_iequals("", ""));
  EXPECT_FALSE(ascii_iequals("Content-Length", "Content-Lengt"));
  EXPECT_FALSE(ascii_iequals("@", "`"));  // 0x40 and 0x60 differ by the case bit but are no letters
  EXPECT_FALSE(ascii_iequals("Ä", "ä"));
}

TEST(Utf8, LowersForAsciiFragmentsLikeTheFullMapping) {
  const std::pair<std::string, std::string> cases[] = {
      {"API_SECRET", "api_secret"},
      {"\u212Aey", "key"},            // KELVIN SIGN
      {"x\u212A", "xk"},
      {"\u212A\u212A", "kk"},
      {"\xE2\x84", "\xE2\x84"},       // the sign's start alone stays
      {"ÄB中", "Äb中"},               // other characters are kept
      {"\u0130", "\u0130"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) {
    std::string lowered(in.size(), '\0');
    lowered.resize(lower_for_ascii_fragments(in, lowered.data()));
    EXPECT_EQ(lowered, out) << hex(in);
    // Where the result is ASCII, the full mapping gives the same text.
    if (skip_ascii(out, 0) == out.size()) {
      EXPECT_EQ(lower_text(in), out) << hex(in);
    }
  }
}

TEST(Unicode, FullLowerCasing) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {"ABC xyz 09", "abc xyz 09"},
      {"ÀÉÎ", "àéî"},
      {"\u212A", "k"},
      {"\u0130", "i\u0307"},  // one character becomes two
      {"ΑΒΓ", "αβγ"},
      {"中文", "中文"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(lower_text(in), out) << hex(in);
}

}  // namespace
}  // namespace tessaryn
