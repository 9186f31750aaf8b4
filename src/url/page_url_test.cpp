#include "url/page_url.hpp"

#include <gtest/gtest.h>

#include <ostream>

#include "url/url_test_support.hpp"
#include "support/json.hpp"

namespace tessaryn::url {

// Every member, so a failing row shows the whole value.
void PrintTo(const NormalizedUrl& u, std::ostream* out) {
  *out << "{scheme=" << u.scheme << " host=" << u.host << " unicode_host=" << u.unicode_host
       << " origin=" << u.origin << " normalized=" << u.normalized
       << " registrable_domain=" << u.registrable_domain.value_or("(none)")
       << " port=" << (u.port ? std::to_string(*u.port) : "(none)") << " ip=" << u.is_ip_address
       << " localhost=" << u.is_localhost << " idn=" << u.has_idn << " punycode=" << u.has_punycode_label
       << " non_default_port=" << u.non_default_port << "}";
}

namespace {

// The rows name only the members that differ from a NormalizedUrl's defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"


struct Accepted {
  std::string input;
  NormalizedUrl expected;
};

TEST(NormalizePageUrl, CanonicalForms) {
  const Accepted cases[] = {
      // mixed-case host, the default port, a path, a query and a fragment
      {"https://WWW.Example.CO.UK:443/Login/Page?next=%2F#top",
       {.scheme = "https", .host = "www.example.co.uk", .unicode_host = "www.example.co.uk",
        .origin = "https://www.example.co.uk", .normalized = "https://www.example.co.uk/Login/Page",
        .registrable_domain = "example.co.uk"}},
      // a port other than the default, and no path
      {"http://example.com:8080",
       {.scheme = "http", .host = "example.com", .unicode_host = "example.com",
        .origin = "http://example.com:8080", .normalized = "http://example.com:8080/",
        .registrable_domain = "example.com", .port = 8080, .non_default_port = true}},
      // 443 is not the default of http
      {"http://example.com:443/",
       {.scheme = "http", .host = "example.com", .unicode_host = "example.com",
        .origin = "http://example.com:443", .normalized = "http://example.com:443/",
        .registrable_domain = "example.com", .port = 443, .non_default_port = true}},
      {"https://example.com:443",
       {.scheme = "https", .host = "example.com", .unicode_host = "example.com", .origin = "https://example.com",
        .normalized = "https://example.com/", .registrable_domain = "example.com"}},
      // upper-case scheme, trailing dots, dot segments (also percent-encoded); case and trailing slash kept
      {"HTTPS://Shop.Example.com../A/b/../%2e%2E/C/./D/",
       {.scheme = "https", .host = "shop.example.com", .unicode_host = "shop.example.com",
        .origin = "https://shop.example.com", .normalized = "https://shop.example.com/C/D/",
        .registrable_domain = "example.com"}},
      // a host that is itself a public suffix has no registrable domain
      {"https://co.uk/",
       {.scheme = "https", .host = "co.uk", .unicode_host = "co.uk", .origin = "https://co.uk",
        .normalized = "https://co.uk/"}},
      // IPv6 in brackets with a port: brackets only in the origin
      {"https://[2001:DB8:0:0:0:0:0:1]:8443/x",
       {.scheme = "https", .host = "2001:db8::1", .unicode_host = "2001:db8::1",
        .origin = "https://[2001:db8::1]:8443", .normalized = "https://[2001:db8::1]:8443/x", .port = 8443,
        .is_ip_address = true, .non_default_port = true}},
      {"http://192.168.0.1/admin",
       {.scheme = "http", .host = "192.168.0.1", .unicode_host = "192.168.0.1", .origin = "http://192.168.0.1",
        .normalized = "http://192.168.0.1/admin", .is_ip_address = true}},
      // IPv4 written in hex with fewer parts is the same address
      {"http://0x7F.1:80/",
       {.scheme = "http", .host = "127.0.0.1", .unicode_host = "127.0.0.1", .origin = "http://127.0.0.1",
        .normalized = "http://127.0.0.1/", .is_ip_address = true}},
      // a domain that reads as an address once its trailing dots are gone
      {"http://1.2.3.4../",
       {.scheme = "http", .host = "1.2.3.4", .unicode_host = "1.2.3.4", .origin = "http://1.2.3.4",
        .normalized = "http://1.2.3.4/", .is_ip_address = true}},
      // a domain that reads as an address in a shorter form once its trailing dots are gone: the
      // address as its own text parses
      {"http://127.1../",
       {.scheme = "http", .host = "127.0.0.1", .unicode_host = "127.0.0.1", .origin = "http://127.0.0.1",
        .normalized = "http://127.0.0.1/", .is_ip_address = true}},
      {"https://0x7F.0.0.1.../x",
       {.scheme = "https", .host = "127.0.0.1", .unicode_host = "127.0.0.1", .origin = "https://127.0.0.1",
        .normalized = "https://127.0.0.1/x", .is_ip_address = true}},
      {"http://localhost:3000/app",
       {.scheme = "http", .host = "localhost", .unicode_host = "localhost", .origin = "http://localhost:3000",
        .normalized = "http://localhost:3000/app", .port = 3000, .is_localhost = true, .non_default_port = true}},
      {"https://dev.App.localhost/",
       {.scheme = "https", .host = "dev.app.localhost", .unicode_host = "dev.app.localhost",
        .origin = "https://dev.app.localhost", .normalized = "https://dev.app.localhost/",
        .is_localhost = true}},
      // not a localhost name: only the whole last label counts
      {"https://mylocalhost/",
       {.scheme = "https", .host = "mylocalhost", .unicode_host = "mylocalhost", .origin = "https://mylocalhost",
        .normalized = "https://mylocalhost/"}},
      // international names, written in Unicode or already in Punycode
      {"https://Bücher.de/Konto",
       {.scheme = "https", .host = "xn--bcher-kva.de", .unicode_host = "bücher.de",
        .origin = "https://xn--bcher-kva.de", .normalized = "https://xn--bcher-kva.de/Konto",
        .registrable_domain = "xn--bcher-kva.de", .has_idn = true, .has_punycode_label = true}},
      {"https://XN--BCHER-KVA.de/",
       {.scheme = "https", .host = "xn--bcher-kva.de", .unicode_host = "bücher.de",
        .origin = "https://xn--bcher-kva.de", .normalized = "https://xn--bcher-kva.de/",
        .registrable_domain = "xn--bcher-kva.de", .has_idn = true, .has_punycode_label = true}},
      {"https://faß.de/",
       {.scheme = "https", .host = "xn--fa-hia.de", .unicode_host = "faß.de", .origin = "https://xn--fa-hia.de",
        .normalized = "https://xn--fa-hia.de/", .registrable_domain = "xn--fa-hia.de", .has_idn = true,
        .has_punycode_label = true}},
      // surrounding Unicode white space is trimmed (an em space and an ideographic space)
      {"\u2003 https://example.com/p \u3000",
       {.scheme = "https", .host = "example.com", .unicode_host = "example.com", .origin = "https://example.com",
        .normalized = "https://example.com/p", .registrable_domain = "example.com"}},
      // the path keeps the parser's percent-encoding
      {"https://example.com/a b/é",
       {.scheme = "https", .host = "example.com", .unicode_host = "example.com", .origin = "https://example.com",
        .normalized = "https://example.com/a%20b/%C3%A9", .registrable_domain = "example.com"}},
  };
  for (const Accepted& c : cases) {
    SCOPED_TRACE(test::quoted(c.input));
    const auto page = normalize_page_url(c.input, test::pinned_suffixes());
    ASSERT_TRUE(page) << page.error();
    EXPECT_EQ(*page, c.expected);
  }
}

TEST(NormalizePageUrl, Refusals) {
  std::string longest = "https://example.com/";
  longest.resize(4096, 'a');
  ASSERT_TRUE(normalize_page_url(longest, test::pinned_suffixes())) << "4096 bytes are allowed";

  const std::pair<std::string, const char*> cases[] = {
      {longest + "a", "url_invalid"},
      {"https://exa\tmple.com/", "url_invalid"},  // the parser would drop it; the control refuses first
      {"https://example.com/\n", "url_invalid"},
      {"\thttps://example.com/", "url_invalid"},  // before trimming
      {"https://example.com/\u0085", "url_invalid"},
      {"https://example.com/\x7f", "url_invalid"},
      {"https://example.com/\u009f", "url_invalid"},
      {std::string("https://example.com/\0", 21), "url_invalid"},
      {"https://example.com/\xC3", "url_invalid"},  // not UTF-8
      {"example.com/login", "url_invalid"},        // no scheme and no base
      {"https://exa mple.com/", "url_invalid"},
      {"https://[::1/", "url_invalid"},
      {"https://256.1.1.1/", "url_invalid"},
      {"https://a\u200db.example/", "url_invalid"},  // a host ToASCII refuses is a parse failure
      {"ftp://example.com/", "url_scheme_not_allowed"},
      {"javascript:alert(1)", "url_scheme_not_allowed"},
      {"file:///etc/passwd", "url_scheme_not_allowed"},
      {"HTTPX://example.com/", "url_scheme_not_allowed"},
      {"https://user@example.com/", "url_scheme_not_allowed"},
      {"https://user:pass@example.com/", "url_scheme_not_allowed"},
      {"https://:secret@example.com/", "url_scheme_not_allowed"},  // a password after an empty user name
      // a domain only while it keeps its trailing dots: without them it is no host at all
      {"http://a.1../", "url_invalid"},
      {"https://example.0x../", "url_invalid"},
      {"https://./", "url_host_missing"},                          // empty once the dots are gone
      {"http://...:8080/a", "url_host_missing"},
  };
  for (const auto& [input, code] : cases) {
    SCOPED_TRACE(test::quoted(input));
    const auto page = normalize_page_url(input, test::pinned_suffixes());
    EXPECT_EQ(page ? "accepted as " + page->normalized : page.error(), code);
  }
}

// The canonical text is a fixed point: normalising it again gives the same value, and the frame
// check takes it as the page's own text. So one host has one origin however it was written.
TEST(NormalizePageUrl, CanonicalTextNormalisesToItself) {
  const char* const inputs[] = {
      "HTTPS://Shop.Example.com../A/b/../C/",
      "http://127.1../",
      "http://0x7f.1:8080/a?b#c",
      "http://1.2.3.4../p",
      "https://[::FFFF:127.0.0.1]/",
      "https://Bücher.de../Konto",
      "https://xn--bcher-kva.de.../",
      "http://www.example.com.:80/",
      "https://dev.app.localhost../",
  };
  for (const char* input : inputs) {
    SCOPED_TRACE(test::quoted(input));
    const auto first = normalize_page_url(input, test::pinned_suffixes());
    ASSERT_TRUE(first) << first.error();
    const auto again = normalize_page_url(first->normalized, test::pinned_suffixes());
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, *first);
    const auto checked = check_frame_context(first->normalized, 0, Json::object(), test::pinned_suffixes());
    EXPECT_EQ(checked ? checked->normalized : checked.error(), first->normalized);
  }
}

struct FrameCase {
  const char* what;
  std::string normalized_url;
  std::int64_t frame_id;
  Json payload;
  std::string result;  // the page's `normalized`, or the error
};

TEST(CheckFrameContext, Table) {
  const std::string page = "https://example.com/login/";
  const Json other = "https://other.example";
  const FrameCase cases[] = {
      // the request's own text
      {"canonical text", page, 0, Json::object(), page},
      {"bare origin", "https://example.com", 0, Json::object(), "https://example.com/"},
      {"origin with its slash", "https://example.com/", 0, Json::object(), "https://example.com/"},
      {"origin with a port", "http://example.com:8080", 0, Json::object(), "http://example.com:8080/"},
      {"upper-case host", "https://Example.com/login/", 0, Json::object(), "url_not_normalized"},
      {"query", "https://example.com/login/?next=1", 0, Json::object(), "url_not_normalized"},
      {"empty fragment", "https://example.com/login/#", 0, Json::object(), "url_not_normalized"},
      {"default port written", "https://example.com:443/", 0, Json::object(), "url_not_normalized"},
      {"unresolved dot segment", "https://example.com/a/../login/", 0, Json::object(), "url_not_normalized"},
      {"path without its trailing slash", "https://example.com/login", 0, Json::object(),
       "https://example.com/login"},
      {"an empty segment kept", "https://example.com//", 0, Json::object(), "https://example.com//"},
      {"page of another scheme", "ftp://example.com/", 0, Json::object(), "url_scheme_not_allowed"},
      {"page with a control", "https://example.com/\t", 0, Json::object(), "url_invalid"},
      // payloads that name no frame pass, whatever else they say
      {"no frameOrigin", page, 5, {{"topOrigin", other}}, page},
      {"frameOrigin not a string", page, 5, {{"frameOrigin", 7}, {"topOrigin", other}}, page},
      {"payload an array", page, 5, Json::array({other}), page},
      {"payload a string", page, 5, other, page},
      {"payload null", page, 5, nullptr, page},
      // frames
      {"top frame of the page", page, 0, {{"frameOrigin", "https://EXAMPLE.com/other/path?q"}}, page},
      {"top frame elsewhere", page, 0, {{"frameOrigin", other}}, "frame_context_changed"},
      {"top frame on another port", page, 0, {{"frameOrigin", "https://example.com:8443"}},
       "frame_context_changed"},
      {"sub-frame of the page, top by default", page, 3, {{"frameOrigin", "https://example.com"}}, page},
      {"sub-frame elsewhere, top by default", page, 3, {{"frameOrigin", other}}, "cross_origin_frame_blocked"},
      {"sub-frame elsewhere, top not a string", page, 3, {{"frameOrigin", other}, {"topOrigin", 1}},
       "cross_origin_frame_blocked"},
      {"sub-frame elsewhere, top there too", page, 3, {{"frameOrigin", other}, {"topOrigin", other}},
       "frame_context_changed"},
      {"sub-frame of the page, top elsewhere", page, 3,
       {{"frameOrigin", "https://example.com"}, {"topOrigin", other}}, "cross_origin_frame_blocked"},
      {"top frame ignores topOrigin", page, 0,
       {{"frameOrigin", "https://example.com"}, {"topOrigin", other}}, page},
      {"sub-frame, both on the page", page, 3,
       {{"frameOrigin", "https://example.com/"}, {"topOrigin", "https://example.com/login/"}}, page},
      // errors of the frame's and the top's addresses come back unchanged
      {"frameOrigin of another scheme", page, 0, {{"frameOrigin", "chrome-extension://abc"}},
       "url_scheme_not_allowed"},
      {"frameOrigin about:blank", page, 3, {{"frameOrigin", "about:blank"}}, "url_scheme_not_allowed"},
      {"frameOrigin unparsable", page, 0, {{"frameOrigin", "null"}}, "url_invalid"},
      {"topOrigin of another scheme", page, 3,
       {{"frameOrigin", "https://example.com"}, {"topOrigin", "file:///x"}}, "url_scheme_not_allowed"},
  };
  for (const FrameCase& c : cases) {
    SCOPED_TRACE(c.what);
    const auto checked = check_frame_context(c.normalized_url, c.frame_id, c.payload, test::pinned_suffixes());
    EXPECT_EQ(checked ? checked->normalized : checked.error(), c.result);
    if (checked) {
      // The page itself comes back, not the frame's address.
      EXPECT_EQ(*checked, *normalize_page_url(c.normalized_url, test::pinned_suffixes()));
    }
  }
}

}  // namespace
}  // namespace tessaryn::url
