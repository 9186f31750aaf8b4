#include "url/public_suffix.hpp"

#include <gtest/gtest.h>
#include <libpsl.h>

#include <sstream>

#include "url/idna.hpp"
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

// The system's list is read in its text form; libpsl's own choice is the compiled form of the same
// list. Every rule of the list, the names under it and a few names under no rule answer alike, but
// for names under the unlisted top-level label "m": the compiled form takes "co.m" for a suffix
// (it seems to read "m" as the start of the rule "*.mm"), where the list's default rule makes only
// "m" one.
TEST(PublicSuffix, SystemListAnswersAsTheCompiledForm) {
  const std::string rules = test::read_file_text(PublicSuffixList::system_file());
  ASSERT_FALSE(rules.empty()) << PublicSuffixList::system_file();
  psl_ctx_t* compiled = psl_latest(nullptr);
  ASSERT_NE(compiled, nullptr);
  const PublicSuffixList& system = PublicSuffixList::system();

  EXPECT_EQ(system.registrable_domain("example.co.m"), "co.m");
  EXPECT_EQ(system.registrable_domain("example.co.mm"), "example.co.mm");  // under "*.mm"

  std::vector<std::string> hosts = {"example.co.a", "a.b.c.d.e.f", "www.example.unlisted", "x.y"};
  std::istringstream lines(rules);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line.starts_with("//")) continue;
    std::string_view rule = line;
    rule = rule.substr(0, rule.find_first_of(" \t\r"));
    if (rule.starts_with('!')) rule.remove_prefix(1);
    if (rule.starts_with("*.")) rule.remove_prefix(2);
    const auto ascii = domain_to_ascii(rule);
    if (!ascii) continue;
    for (const char* under : {"", "x.", "y.x."}) hosts.push_back(under + *ascii);
  }
  ASSERT_GT(hosts.size(), 3 * 5000u);  // the whole list, not a stub

  std::size_t differ = 0;
  for (const std::string& host : hosts) {
    const char* expected = psl_registrable_domain(compiled, host.c_str());
    const auto actual = system.registrable_domain(host);
    const auto want = expected != nullptr ? std::optional<std::string>(expected) : std::nullopt;
    if (actual != want && ++differ <= 20) {
      ADD_FAILURE() << host << ": " << actual.value_or("-") << " vs " << want.value_or("-");
    }
  }
  EXPECT_EQ(differ, 0u);
  psl_free(compiled);
}

TEST(PublicSuffix, UnreadableFile) {
  const auto list = PublicSuffixList::load_file(test::fixture_path("no-such-list.dat"));
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error(), "public_suffix_list_unreadable");
}

}  // namespace
}  // namespace tessaryn::url
