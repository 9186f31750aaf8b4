#include "url/idna.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tessaryn::url
