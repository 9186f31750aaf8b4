// The parser on its own (the comparison with Node covers far more inputs, but needs Node): the
// host kinds Node does not show, ill-formed input, and one case per corner of the standard.
#include "url/parser.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "url/idna.hpp"
#include "url/url_test_support.hpp"

namespace tessaryn::url {
namespace {

struct Case {
  const char* input;
  HostKind kind;
  const char* host;
  std::optional<std::uint16_t> port;
  const char* path;
  const char* href;
};

TEST(Parser, MembersAndHostKinds) {
  const Case cases[] = {
      // domains: mapped to lower-case ASCII, percent-decoded first
      {"HTTPS://Example.COM/A?b#c", HostKind::domain, "example.com", {}, "/A", "https://example.com/A?b#c"},
      {"http://%65x%41mple.com./", HostKind::domain, "example.com.", {}, "/", "http://example.com./"},
      {"https://faß.de/", HostKind::domain, "xn--fa-hia.de", {}, "/", "https://xn--fa-hia.de/"},
      {"https://βόλος.gr/", HostKind::domain, "xn--nxasmm1c.gr", {}, "/", "https://xn--nxasmm1c.gr/"},
      {"http://a..b/", HostKind::domain, "a..b", {}, "/", "http://a..b/"},
      // IPv4 in every form the parser reads, and a domain whose last label is no number
      {"http://0x7f.1/", HostKind::ipv4, "127.0.0.1", {}, "/", "http://127.0.0.1/"},
      {"http://0177.0.0.01/", HostKind::ipv4, "127.0.0.1", {}, "/", "http://127.0.0.1/"},
      {"http://2130706433/", HostKind::ipv4, "127.0.0.1", {}, "/", "http://127.0.0.1/"},
      {"http://1.2.65535/", HostKind::ipv4, "1.2.255.255", {}, "/", "http://1.2.255.255/"},
      {"http://1.2.3.4./", HostKind::ipv4, "1.2.3.4", {}, "/", "http://1.2.3.4/"},
      {"http://0x/", HostKind::ipv4, "0.0.0.0", {}, "/", "http://0.0.0.0/"},
      {"http://%31%32%37.0.0.1/", HostKind::ipv4, "127.0.0.1", {}, "/", "http://127.0.0.1/"},
      {"http://1.2.3.4../", HostKind::domain, "1.2.3.4..", {}, "/", "http://1.2.3.4../"},
      {"http://1.foo/", HostKind::domain, "1.foo", {}, "/", "http://1.foo/"},
      // IPv6: compression of the first longest zero run, embedded IPv4, lower-case hex
      {"http://[0:0:0:0:0:0:0:1]:8080/", HostKind::ipv6, "[::1]", 8080, "/", "http://[::1]:8080/"},
      {"http://[1:0:0:2:0:0:0:3]/", HostKind::ipv6, "[1:0:0:2::3]", {}, "/", "http://[1:0:0:2::3]/"},
      {"http://[1:0:0:2:0:0:3:4]/", HostKind::ipv6, "[1::2:0:0:3:4]", {}, "/", "http://[1::2:0:0:3:4]/"},
      {"http://[1:0:2:3:4:5:6:7]/", HostKind::ipv6, "[1:0:2:3:4:5:6:7]", {}, "/", "http://[1:0:2:3:4:5:6:7]/"},
      {"http://[::FFFF:192.168.0.1]/", HostKind::ipv6, "[::ffff:c0a8:1]", {}, "/", "http://[::ffff:c0a8:1]/"},
      // ports: the default dropped, leading zeros read
      {"https://example.com:0443/", HostKind::domain, "example.com", {}, "/", "https://example.com/"},
      {"http://example.com:443/", HostKind::domain, "example.com", 443, "/", "http://example.com:443/"},
      {"ws://example.com:80/", HostKind::domain, "example.com", {}, "/", "ws://example.com/"},
      {"ftp://example.com:21/", HostKind::domain, "example.com", {}, "/", "ftp://example.com/"},
      // paths: dot segments also as %2e, backslashes, the sets that are encoded
      {"http://h/a/%2E/b/.%2e/c/../d", HostKind::domain, "h", {}, "/a/d", "http://h/a/d"},
      {"http://h/a/..", HostKind::domain, "h", {}, "/", "http://h/"},
      {"http:\\\\h\\a\\..\\b", HostKind::domain, "h", {}, "/b", "http://h/b"},
      {"http://h/ \"<>`{}^|é", HostKind::domain, "h", {}, "/%20%22%3C%3E%60%7B%7D^|%C3%A9",
       "http://h/%20%22%3C%3E%60%7B%7D^|%C3%A9"},
      {"http://h/?'a b'#`c d`", HostKind::domain, "h", {}, "/", "http://h/?%27a%20b%27#%60c%20d%60"},
      {"foo://h/?'a'", HostKind::opaque, "h", {}, "/", "foo://h/?'a'"},
      // tabs and newlines anywhere, C0 and spaces at the ends
      {"\x01 ht\ttp://h\n/a\rb \x1f", HostKind::domain, "h", {}, "/ab", "http://h/ab"},
      // user info: the userinfo set, a second "@" kept as %40
      {"http://a b:c@d@h/", HostKind::domain, "h", {}, "/", "http://a%20b:c%40d@h/"},
      // non-special URLs: opaque hosts, empty hosts, no hosts, opaque paths
      {"foo://Ex%41mple.COM:99/p", HostKind::opaque, "Ex%41mple.COM", 99, "/p", "foo://Ex%41mple.COM:99/p"},
      {"foo://ü/", HostKind::opaque, "%C3%BC", {}, "/", "foo://%C3%BC/"},
      {"foo://", HostKind::empty, "", {}, "", "foo://"},
      {"foo:/a/../b", HostKind::none, "", {}, "/b", "foo:/b"},
      {"javascript:alert(1)", HostKind::none, "", {}, "alert(1)", "javascript:alert(1)"},
      {"mailto:A b@c", HostKind::none, "", {}, "A b@c", "mailto:A b@c"},
      // file URLs: localhost is the empty host, drive letters survive ".."
      {"file://LOCALHOST/x", HostKind::empty, "", {}, "/x", "file:///x"},
      {"file:///C|/a/../..", HostKind::empty, "", {}, "/C:/", "file:///C:/"},
      {"file://server/x", HostKind::domain, "server", {}, "/x", "file://server/x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(test::quoted(c.input));
    const auto url = parse_url(c.input);
    ASSERT_TRUE(url) << url.error();
    EXPECT_EQ(url->host_kind, c.kind);
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->port, c.port);
    EXPECT_EQ(url->path, c.path);
    EXPECT_EQ(url->serialize(), c.href);
  }
}

TEST(Parser, QueryFragmentAndCredentialsApart) {
  const auto url = parse_url("https://us%65r:p%40ss@h/p?q=1#frag");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scheme, "https");
  EXPECT_EQ(url->username, "us%65r");
  EXPECT_EQ(url->password, "p%40ss");
  EXPECT_EQ(url->query, "q=1");
  EXPECT_EQ(url->fragment, "frag");

  // An empty query or fragment is there; a missing one is not.
  const auto empty = parse_url("http://h/?#");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->query, "");
  EXPECT_EQ(empty->fragment, "");
  EXPECT_EQ(empty->serialize(), "http://h/?#");
  const auto none = parse_url("http://h/");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->query);
  EXPECT_FALSE(none->fragment);
  EXPECT_FALSE(none->opaque_path);
  EXPECT_TRUE(parse_url("javascript:x")->opaque_path);
}

TEST(Parser, PathThatWouldReadAsAnAuthorityGetsADotSegment) {
  const auto url = parse_url("foo:/..//p");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->path, "//p");
  EXPECT_EQ(url->serialize(), "foo:/.//p");
  ASSERT_TRUE(parse_url(url->serialize()));
  EXPECT_EQ(parse_url(url->serialize())->path, "//p");
}

TEST(Parser, Failures) {
  const char* inputs[] = {
      "",
      "example.com/login",   // no scheme, and there is no base URL
      "//example.com/",
      "1http://h/",
      "ht$tp://h/",
      "http://",
      "http:///",             // special URLs need a host
      "http://user@/",
      "http://:80/",
      "http://h:65536/",
      "http://h:99999999999999999999/",
      "http://h:8a/",
      "http://a b/",           // forbidden host code points
      "http://a<b/",
      "http://a^b/",
      "http://ex%25ample/",    // "%" once decoded
      "http://%00x/",
      "http://%ff.de/",        // not UTF-8 once decoded
      "http://a\xE2\x80\x8D" "b/",  // a joiner where it is not allowed
      "http://xn--a/",         // bad Punycode
      "http://256.0.0.1/",     // IPv4 out of range
      "http://1.2.3.4.5/",
      "http://1.2.65536/",
      "http://4294967296/",
      "http://0x100000000/",
      "http://999999999999999999999/",
      "http://1.2.3.09/",
      "http://[::1/",          // IPv6 faults
      "http://[]/",
      "http://[1:2:3:4:5:6:7:8:9]/",
      "http://[1:2:3:4:5:6:7]/",
      "http://[1::2::3]/",
      "http://[:1]/",
      "http://[1:]/",
      "http://[12345::]/",
      "http://[::1.2.3]/",
      "http://[::01.2.3.4]/",
      "http://[1:2:3:4:5:6:7:1.2.3.4]/",
      "http://[::1]x/",
      "foo://a b/",            // opaque hosts refuse the forbidden code points too
      "foo://a^b/",
      "foo://[::g]/",
      "foo://:1234/",
      "foo://h:99999/",
      "http://h/\xC3",         // ill-formed UTF-8 in the text itself
      "http://h/\x80",
      "http://h/\xED\xA0\x80",  // a surrogate
      "http://h/\xC0\xAF",      // an overlong "/"
      "http://h/\xF4\x90\x80\x80",  // beyond U+10FFFF
  };
  for (const char* input : inputs) {
    const auto url = parse_url(input);
    EXPECT_FALSE(url) << test::quoted(input)
                      << " gave " << (url ? url->serialize() : "");
    if (!url) {
      EXPECT_EQ(url.error(), "url_invalid");
    }
  }
}

TEST(Parser, DefaultPorts) {
  EXPECT_EQ(default_port("http"), 80);
  EXPECT_EQ(default_port("ws"), 80);
  EXPECT_EQ(default_port("https"), 443);
  EXPECT_EQ(default_port("wss"), 443);
  EXPECT_EQ(default_port("ftp"), 21);
  EXPECT_EQ(default_port("file"), std::nullopt);
  EXPECT_EQ(default_port("foo"), std::nullopt);
}

// Tabs and newlines are dropped and ill-formed UTF-8 refused wherever they stand, also inside
// the eight-byte words the scan of the text takes at once; other controls in the path are encoded.
TEST(Parser, TabsNewlinesAndBadBytesAtEveryPlace) {
  const std::string clean = "https://example.com/abcdefghijklmnopqrstuvwxyz";
  const auto expected = parse_url(clean);
  ASSERT_TRUE(expected);
  for (std::size_t at = 0; at <= clean.size(); ++at) {
    for (const char* inserted : {"\t", "\n", "\r", "\t\n\r\t\n\r\t\n\r"}) {
      const std::string text = clean.substr(0, at) + inserted + clean.substr(at);
      const auto url = parse_url(text);
      ASSERT_TRUE(url) << test::quoted(text);
      EXPECT_EQ(*url, *expected) << test::quoted(text);
    }
    for (const char* bad : {"\xFF", "\x80", "\xC3", "\xED\xA0\x80"}) {
      const std::string text = clean.substr(0, at) + bad + clean.substr(at);
      EXPECT_FALSE(parse_url(text)) << test::quoted(text);
    }
  }
  for (std::size_t at = clean.find('/', 8) + 1; at < clean.size(); ++at) {  // at the end it is trimmed
    const std::string text = clean.substr(0, at) + "\x01" + clean.substr(at);
    const auto url = parse_url(text);
    ASSERT_TRUE(url) << test::quoted(text);
    EXPECT_EQ(url->serialize(), clean.substr(0, at) + "%01" + clean.substr(at)) << test::quoted(text);
  }
}

// The Unicode form the parser keeps for a converted domain is ToUnicode of the host as written;
// it must be what ToUnicode makes of the ASCII host, for names of every kind ToASCII accepts:
// deviation letters, case, full-width forms, ideographic dots, hyphens, joiners, right-to-left
// labels, "xn--" labels beside Unicode ones, trailing dots, and the same names percent-encoded.
TEST(Parser, UnicodeHostIsToUnicodeOfTheAsciiHost) {
  const char* labels[] = {
      "bücher", "BÜCHER", "faß", "ΒΌΛΟΣ", "βόλος", "пример", "例え", "中国银行", "ＥＸ", "e\u00ADx",
      "xn--bcher-kva", "XN--E1AFMKFD", "-bü", "bü-", "bü--x", "ab--ü", "a\u200Db", "\u0628\u200C\u0628",
      "\u05D0\u05D1", "\u0627\u0644\u0639", "1ü", "ü1", "", "x", "ǅ", "ﬁ", "İ",
  };
  const char* dots[] = {".", "\u3002", "\uFF0E"};
  const char* tops[] = {"de", "рф", "テスト", "de.", "de\u3002", "XN--P1AI", "com.."};
  const auto percent_encoded = [](std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : text) {
      const auto b = static_cast<unsigned char>(c);
      if (b < 0x80) {
        out += c;
      } else {
        out += '%';
        out += kHex[b >> 4];
        out += kHex[b & 15];
      }
    }
    return out;
  };
  std::size_t converted = 0;
  for (const char* first : labels) {
    for (const char* second : labels) {
      for (const char* dot : dots) {
        for (const char* top : tops) {
          const std::string name = std::string(first) + dot + second + dot + top;
          for (const std::string& written : {name, percent_encoded(name)}) {
            const auto url = parse_url("https://" + written + "/");
            if (!url || url->host_kind != HostKind::domain || !has_ace_label(url->host)) continue;
            ++converted;
            EXPECT_EQ(url->unicode_host, domain_to_unicode(url->host)) << test::quoted(written);
          }
        }
      }
    }
  }
  EXPECT_GT(converted, 5000u);
  // Hosts that were not converted have none.
  EXPECT_EQ(parse_url("https://Example.com/")->unicode_host, "");
  EXPECT_EQ(parse_url("https://%31.2.3.4/")->unicode_host, "");
}

TEST(Parser, ReadsAsIpAddress) {
  const std::pair<const char*, bool> cases[] = {
      {"1.2.3.4", true},      {"0x7f.1", true},  {"2130706433", true}, {"1.2.3.4.", true},
      {"::1", true},          {"1::", true},     {"::ffff:1.2.3.4", true},
      {"1.2.3.256", false},   {"foo.1", false},  {"1.foo", false},     {"example.com", false},
      {"1.2.3.4..", false},   {"", false},       {"[::1]", false},     {"1:2", false},
  };
  for (const auto& [host, ip] : cases) EXPECT_EQ(reads_as_ip_address(host), ip) << host;
}

}  // namespace
}  // namespace tessaryn::url
