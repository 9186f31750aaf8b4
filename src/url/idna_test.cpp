#include "url/idna.hpp"

#include <gtest/gtest.h>
#include <unicode/uidna.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/utf8.hpp"
#include "url/url_test_support.hpp"

namespace tessaryn::url {
namespace {

TEST(Idna, ToAscii) {
  const std::pair<const char*, const char*> cases[] = {
      // plain ASCII: lower case only, whatever the hyphens, empty labels and lengths
      {"Example.COM", "example.com"},
      {"a..b.", "a..b."},
      {"-a-.b--c.ab--c", "-a-.b--c.ab--c"},
      {"xn-a.x-n--b", "xn-a.x-n--b"},
      {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.de",
       "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.de"},
      // nontransitional: ß and ς are kept, not mapped to ss and σ
      {"faß.de", "xn--fa-hia.de"},
      {"FASS.de", "fass.de"},
      {"βόλος.gr", "xn--nxasmm1c.gr"},
      {"ΒΌΛΟΣ.gr", "xn--nxasmq6b.gr"},
      // mapping: case folding, full-width forms and ideographic dots, soft hyphen dropped
      {"BÜCHER.de", "xn--bcher-kva.de"},
      {"\xEF\xBD\x85\xEF\xBD\x98\xE3\x80\x82\xEF\xBD\x83\xEF\xBD\x8F", "ex.co"},
      {"ex\xC2\xAD" "ample.com", "example.com"},
      // "xn--" labels go through ICU in either case and come out lower case
      {"XN--BCHER-KVA.de", "xn--bcher-kva.de"},
      {"xn--e1afmkfd.xn--p1ai", "xn--e1afmkfd.xn--p1ai"},
      // no STD3 rules: ASCII outside letters, digits and hyphen passes (the parser decides)
      {"a_b.c*d", "a_b.c*d"},
      {"::1", "::1"},
      // a joiner where the context allows it (after a virama)
      {"\xE0\xA4\x95\xE0\xA5\x8D\xE2\x80\x8D\xE0\xA4\xB7", "xn--11b2ezcw70k"},
  };
  for (const auto& [in, out] : cases) {
    const auto ascii = domain_to_ascii(in);
    ASSERT_TRUE(ascii) << in;
    EXPECT_EQ(*ascii, out) << in;
  }
}

TEST(Idna, ToAsciiFailures) {
  const char* cases[] = {
      "xn--a.example",                 // bad Punycode
      "xn--abc-.example",              // Punycode of ASCII alone
      "XN--A.example",
      "a\xE2\x80\x8D" "b.example",     // joiners outside their context
      "a\xE2\x80\x8C" "b.example",
      "1\xD7\x90.example",             // bidi: a right-to-left label starting with a digit
      "a\xD7\x90.example",             // bidi: a left-to-right letter in a right-to-left label
      "\xD7\x90.1.example",            // bidi: a label starting with a digit beside one
      "\xE2\x99\xA5" "\xEF\xBF\xBD.example",  // U+FFFD is disallowed
      "\xFF.example",                  // ill-formed UTF-8
      "\x80.example",                  // a continuation byte with no lead
      "\xF0\xAE\xAF\xB0.example",      // unassigned in Unicode 15.0 (U+2EBF0)
  };
  for (const char* in : cases) EXPECT_FALSE(domain_to_ascii(in)) << in;
}

TEST(Idna, ToUnicode) {
  const std::pair<const char*, const char*> cases[] = {
      {"xn--bcher-kva.de", "bücher.de"},
      {"XN--BCHER-KVA.DE", "bücher.de"},
      {"xn--nxasmm1c.gr", "βόλος.gr"},
      {"xn--e1afmkfd.xn--p1ai", "пример.рф"},
      {"Example.COM", "example.com"},
      {"a..b.", "a..b."},
      {"::1", "::1"},
      // errors are not reported: ICU's marked text comes back
      {"xn--a.example", "xn--a\xEF\xBF\xBD.example"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(domain_to_unicode(in), out) << in;
}

// ICU's own answer for one direction, under the options web addresses use, stated here apart from
// the library so the comparison below checks the library against ICU rather than against itself.
struct IcuAnswer {
  std::string text;
  std::uint32_t counted_errors = 0;
};

IcuAnswer ask_icu(bool to_ascii, const std::string& domain) {
  static const UIDNA* const idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    return uidna_openUTS46(UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE |
                               UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ,
                           &status);
  }();
  constexpr std::uint32_t kNotCounted = UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN |
                                        UIDNA_ERROR_HYPHEN_3_4 | UIDNA_ERROR_EMPTY_LABEL |
                                        UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG;
  std::string out(4 * domain.size() + 64, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  UErrorCode status = U_ZERO_ERROR;
  const auto how = to_ascii ? uidna_nameToASCII_UTF8 : uidna_nameToUnicodeUTF8;
  const int32_t length = how(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                             static_cast<int32_t>(out.size()), &info, &status);
  EXPECT_TRUE(U_SUCCESS(status)) << u_errorName(status) << " for " << test::quoted(domain);
  out.resize(U_SUCCESS(status) ? static_cast<std::size_t>(length) : 0);
  return {out, info.errors & ~kNotCounted};
}

// ASCII hosts of every shape the parser lets through to domain to ASCII: each ASCII byte inside a
// label and as a label, upper case, hyphens at the ends and at 3-4, empty labels, 63 and 64 letter
// labels, 253 and 254 letter names, trailing dots, digits, and "xn--" in any case and place.
std::vector<std::string> generated_ascii_hosts() {
  const std::vector<std::string> labels = {
      "a", "Z", "example", "Example", "EXAMPLE", "0", "123", "0x1F", "09", "-", "-a", "a-", "-a-", "---",
      "ab--c", "AB--CD", "a--", "--a", "ab--", "xn-", "xn-a", "x-n--a", "axn--b", "a.xn", "xn", "nx--a",
      "xn--", "xn--a", "XN--A", "xn--bcher-kva", "XN--BCHER-KVA", "Xn--bcher-kva", "xN--e1afmkfd",
      "xn--abc-", "xn--ls8h", "xn--zz", "xn---", "xn--1", "xn--Bcher-KVA", "", std::string(63, 'a'),
      std::string(63, 'Q'), std::string(64, 'b'), std::string(62, 'c') + "-"};
  std::vector<std::string> hosts;
  for (const std::string& label : labels) {
    for (const std::string& other : labels) {
      hosts.push_back(label + "." + other);
      hosts.push_back(label + "." + other + ".");
    }
    hosts.push_back(label);
    hosts.push_back(label + ".");
    hosts.push_back("." + label);
    hosts.push_back("a.." + label + ".com");
  }
  for (int byte = 0; byte < 0x80; ++byte) {
    const char c = static_cast<char>(byte);
    hosts.push_back(std::string("x") + c + "Y.example");
    hosts.push_back(std::string("a.") + c + ".b");
    hosts.push_back(std::string(1, c));
    hosts.push_back(std::string("xn--") + c);
    hosts.push_back(std::string(1, c) + "xn--a.com");
  }
  // Names around the DNS length limits, in labels of 63 (with dots 63 * 4 + 3 = 255).
  const std::string sixty_three(63, 'D');
  const std::string four_labels = sixty_three + "." + sixty_three + "." + sixty_three + "." + sixty_three;
  for (const std::size_t length : {252, 253, 254, 255}) {
    const std::string name = four_labels.substr(0, length);
    hosts.push_back(name);
    hosts.push_back(name + ".");
    hosts.push_back(name.substr(0, length - 4) + ".xn--");
  }
  return hosts;
}

bool ascii_only(std::string_view domain) {
  for (const char c : domain) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

bool has_ace_label(std::string_view domain) {
  const std::string lower = ascii_lower(domain);
  std::size_t start = 0;
  while (true) {
    if (lower.compare(start, 4, "xn--") == 0) return true;
    start = lower.find('.', start);
    if (start == std::string::npos) return false;
    ++start;
  }
}

// The library skips ICU for ASCII names without an "xn--" label, on the grounds that ICU maps them
// to lower case both ways with no error that counts: check those grounds on ICU itself, and that
// both functions answer exactly as ICU does for every generated name, skipped or not.
TEST(Idna, AsciiNamesAnswerAsIcuDoes) {
  std::size_t skippable = 0;
  std::size_t through_icu = 0;
  for (const std::string& host : generated_ascii_hosts()) {
    ASSERT_TRUE(ascii_only(host));
    const IcuAnswer ascii = ask_icu(true, host);
    const IcuAnswer unicode = ask_icu(false, host);
    if (has_ace_label(host)) {
      ++through_icu;
    } else {
      ++skippable;
      EXPECT_EQ(ascii.text, ascii_lower(host)) << test::quoted(host);
      EXPECT_EQ(unicode.text, ascii_lower(host)) << test::quoted(host);
      EXPECT_EQ(ascii.counted_errors, 0u) << test::quoted(host);
      EXPECT_EQ(unicode.counted_errors, 0u) << test::quoted(host);
    }
    const std::optional<std::string> icu_ascii =
        ascii.counted_errors == 0 ? std::optional<std::string>(ascii.text) : std::nullopt;
    EXPECT_EQ(domain_to_ascii(host), icu_ascii) << test::quoted(host);
    EXPECT_EQ(domain_to_unicode(host), unicode.text) << test::quoted(host);
    // Both forms at once: the Unicode one is there exactly when the ASCII one has an "xn--" label.
    const auto forms = domain_to_ascii_and_unicode(host);
    ASSERT_EQ(forms.has_value(), icu_ascii.has_value()) << test::quoted(host);
    if (forms) {
      EXPECT_EQ(forms->ascii, *icu_ascii) << test::quoted(host);
      EXPECT_EQ(forms->unicode, has_ace_label(*icu_ascii) ? unicode.text : "") << test::quoted(host);
    }
  }
  // Both kinds are there in numbers, so neither half of the comparison runs empty.
  EXPECT_GT(skippable, 1000u);
  EXPECT_GT(through_icu, 500u);
}

}  // namespace
}  // namespace tessaryn::url
