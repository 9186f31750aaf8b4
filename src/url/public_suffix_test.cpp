#include "url/public_suffix.hpp"

#include <gtest/gtest.h>

#include "url/page_url.hpp"
#include "url/url_test_support.hpp"

namespace tessaryn::url {
namespace {

struct Fact {
  const char* url;
  const char* host;
  std::optional<std::string> registrable;
};

TEST(PublicSuffix, RegistrableDomainsOfPages) {
  const Fact facts[] = {
      {"https://www.example.co.uk/", "www.example.co.uk", "example.co.uk"},
      {"https://a.b.example.co.uk/", "a.b.example.co.uk", "example.co.uk"},
      {"https://co.uk/", "co.uk", std::nullopt},
      {"https://uk/", "uk", std::nullopt},
      // the private section counts: two users' sites are two registrable domains
      {"https://alice.github.io/", "alice.github.io", "alice.github.io"},
      {"https://bob.github.io/", "bob.github.io", "bob.github.io"},
      {"https://www.alice.github.io/", "www.alice.github.io", "alice.github.io"},
      {"https://github.io/", "github.io", std::nullopt},
      // the list writes рф in Unicode; hosts are asked about in ASCII
      {"https://пример.рф/", "xn--e1afmkfd.xn--p1ai", "xn--e1afmkfd.xn--p1ai"},
      {"https://www.xn--e1afmkfd.xn--p1ai/", "www.xn--e1afmkfd.xn--p1ai", "xn--e1afmkfd.xn--p1ai"},
      {"https://example.xn--p1ai/", "example.xn--p1ai", "example.xn--p1ai"},
      {"https://xn--p1ai/", "xn--p1ai", std::nullopt},
      // addresses and localhost names are never asked about
      {"http://192.168.0.1/", "192.168.0.1", std::nullopt},
      {"http://[::1]/", "::1", std::nullopt},
      {"http://a.localhost/", "a.localhost", std::nullopt},
      {"http://1.2.3.4../", "1.2.3.4", std::nullopt},
  };
  for (const Fact& fact : facts) {
    const auto page = normalize_page_url(fact.url, test::pinned_suffixes());
    ASSERT_TRUE(page) << fact.url << ": " << page.error();
    EXPECT_EQ(page->host, fact.host) << fact.url;
    EXPECT_EQ(page->registrable_domain, fact.registrable) << fact.url;
  }
}

TEST(PublicSuffix, LookupOfHosts) {
  const PublicSuffixList& list = test::pinned_suffixes();
  EXPECT_EQ(list.registrable_domain("shop.example.com"), "example.com");
  EXPECT_EQ(list.registrable_domain("com"), std::nullopt);
  EXPECT_EQ(list.registrable_domain(""), std::nullopt);
  // a top-level name the list does not hold counts as a suffix of one label
  EXPECT_EQ(list.registrable_domain("www.example.unlisted"), "example.unlisted");
}

TEST(PublicSuffix, SystemList) {
  const PublicSuffixList& list = PublicSuffixList::system();
  EXPECT_EQ(&list, &PublicSuffixList::system());  // loaded once
  EXPECT_EQ(list.registrable_domain("www.example.co.uk"), "example.co.uk");
  // the system's list is used with its private section too
  EXPECT_EQ(list.registrable_domain("alice.github.io"), "alice.github.io");
  const auto page = normalize_page_url("https://www.example.co.uk/login");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->registrable_domain, "example.co.uk");
}

TEST(PublicSuffix, UnreadableFile) {
  const auto list = PublicSuffixList::load_file(test::fixture_path("no-such-list.dat"));
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error(), "public_suffix_list_unreadable");
}

}  // namespace
}  // namespace tessaryn::url
