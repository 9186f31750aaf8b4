#include "server/http/routes.hpp"

#include <gtest/gtest.h>

namespace tessaryn::server::http {
namespace {

// Leaves body_cap at the default from HttpRoute, which the body cap test relies on for its first
// route.
HttpRoute route(std::string method, std::string pattern) {
  return {std::move(method), std::move(pattern), [](const Request&) { return Response{}; }};
}

// The vault pattern appears under GET and POST, which gives the 405 cases a shape with more than
// one allowed method.
RouteTable table() {
  auto made = RouteTable::make({route("GET", "/health"), route("GET", "/sync/api/v1/vaults/{vault_id}"),
                                route("POST", "/sync/api/v1/vaults/{vault_id}"),
                                route("DELETE", "/keys/api/v1/accounts/{account}/devices/{device}")});
  EXPECT_TRUE(made.has_value()) << made.error();
  return std::move(*made);
}

TEST(ServerRoutes, MatchesTemplatesSegmentBySegment) {
  // Has to live as long as the matches below, since m.route points into it.
  const RouteTable routes = table();
  struct Case {
    const char* method;
    const char* path;
    MatchKind kind;
    const char* param;  // the first parameter's decoded value when found
  } cases[] = {
      {"GET", "/health", MatchKind::found, nullptr},
      {"HEAD", "/health", MatchKind::found, nullptr},
      {"GET", "/health/", MatchKind::no_route, nullptr},
      {"GET", "//health", MatchKind::no_route, nullptr},
      {"GET", "/Health", MatchKind::no_route, nullptr},
      {"GET", "/%68ealth", MatchKind::no_route, nullptr},  // literals are compared as sent
      {"GET", "", MatchKind::no_route, nullptr},
      {"GET", "health", MatchKind::no_route, nullptr},
      {"GET", "/sync/api/v1/vaults/v-1", MatchKind::found, "v-1"},
      {"GET", "/sync/api/v1/vaults/a%20b", MatchKind::found, "a b"},
      {"GET", "/sync/api/v1/vaults/a+b", MatchKind::found, "a+b"},
      {"GET", "/sync/api/v1/vaults/", MatchKind::no_route, nullptr},       // an empty segment is no id
      {"GET", "/sync/api/v1/vaults", MatchKind::no_route, nullptr},
      {"GET", "/sync/api/v1/vaults/a/b", MatchKind::no_route, nullptr},    // a slash is a second segment
      // An encoded slash is part of the one segment (the program's vault ids may hold one).
      {"GET", "/sync/api/v1/vaults/Vault%2001%2FHome", MatchKind::found, "Vault 01/Home"},
      {"GET", "/sync/api/v1/vaults/a%2fb", MatchKind::found, "a/b"},
      {"GET", "/sync/api/v1/vaults/%2F..", MatchKind::found, "/.."},
      {"GET", "/sync/api/v1/vaults/.", MatchKind::bad_segment, nullptr},
      {"GET", "/sync/api/v1/vaults/..", MatchKind::bad_segment, nullptr},
      {"GET", "/sync/api/v1/vaults/%2e", MatchKind::bad_segment, nullptr},
      {"GET", "/sync/api/v1/vaults/%2E%2e", MatchKind::bad_segment, nullptr},
      {"GET", "/sync/api/v1/vaults/...", MatchKind::found, "..."},
      {"GET", "/sync/api/v1/vaults/a%00", MatchKind::bad_segment, nullptr},
      {"GET", "/sync/api/v1/vaults/a%2", MatchKind::bad_segment, nullptr},
      {"GET", "/sync/api/v1/vaults/a%zz", MatchKind::bad_segment, nullptr},
      {"POST", "/sync/api/v1/vaults/v-1", MatchKind::found, "v-1"},
      {"PUT", "/sync/api/v1/vaults/v-1", MatchKind::wrong_method, nullptr},
      {"DELETE", "/health", MatchKind::wrong_method, nullptr},
      {"DELETE", "/keys/api/v1/accounts/acc/devices/dev", MatchKind::found, "acc"},
      {"DELETE", "/keys/api/v1/accounts/acc/devices/%2E%2E", MatchKind::bad_segment, nullptr},
      {"DELETE", "/keys/api/v1/accounts//devices/dev", MatchKind::no_route, nullptr},
  };
  for (const Case& c : cases) {
    const Match m = routes.match(c.method, c.path);
    EXPECT_EQ(m.kind, c.kind) << c.method << " " << c.path;
    if (c.kind == MatchKind::found) {
      // An ASSERT rather than an EXPECT, so the test stops here if a found match carries no route.
      ASSERT_NE(m.route, nullptr);
      if (c.param) {
        ASSERT_FALSE(m.params.empty()) << c.path;
        // params is a map ordered by name, so begin() is the alphabetically first parameter:
        // "account" comes before "device", hence "acc" in the DELETE case.
        EXPECT_EQ(m.params.begin()->second, c.param) << c.path;
      }
    } else {
      EXPECT_EQ(m.route, nullptr);
      // Matters for the path ending in "devices/%2E%2E": "acc" was already captured when the
      // second parameter failed, and it must not be left behind.
      EXPECT_TRUE(m.params.empty());
    }
  }
}

TEST(ServerRoutes, NamesEveryParameterAndTheMethodsOfAShape) {
  const RouteTable routes = table();
  // "%40" decodes to "@", and both parameters are looked up by name rather than by position.
  const Match device = routes.match("DELETE", "/keys/api/v1/accounts/a%40b/devices/d1");
  ASSERT_EQ(device.kind, MatchKind::found);
  EXPECT_EQ(device.params.at("account"), "a@b");
  EXPECT_EQ(device.params.at("device"), "d1");
  EXPECT_EQ(device.route->pattern, "/keys/api/v1/accounts/{account}/devices/{device}");
  // The allowed methods come out sorted and joined by a comma and a space. HEAD is not listed,
  // although it is matched as GET.
  EXPECT_EQ(routes.match("PATCH", "/sync/api/v1/vaults/x").allow, "GET, POST");
  EXPECT_EQ(routes.match("POST", "/health").allow, "GET");
}

TEST(ServerRoutes, RefusesMalformedTables) {
  // "/a/{}" is too short to hold a name, "/a/" ends in an empty segment, and "/a/{i{d}" looks like
  // a whole parameter but has a brace inside its name.
  const char* bad[] = {"health", "/a//b", "/a/{}", "/a/x{id}", "/a/{id}y", "/a/{id}/{id}", "/a/{i{d}", "/a/"};
  for (const char* pattern : bad) EXPECT_FALSE(RouteTable::make({route("GET", pattern)}).has_value()) << pattern;
  // The names differ but the shape "/a/{}" is the same, so only a different method, as on the next
  // line, lets both stand.
  EXPECT_FALSE(RouteTable::make({route("GET", "/a/{x}"), route("GET", "/a/{y}")}).has_value());
  EXPECT_TRUE(RouteTable::make({route("GET", "/a/{x}"), route("POST", "/a/{y}")}).has_value());
  // nullptr makes an empty std::function, which the table refuses when it is built instead of
  // failing at the first request.
  EXPECT_FALSE(RouteTable::make({HttpRoute{"GET", "/a", nullptr}}).has_value());
}

TEST(ServerRoutes, PercentDecodingIsStrict) {
  EXPECT_EQ(percent_decode("a%41%7a"), "aAz");
  // Decoding works byte by byte: three escapes become the three bytes of one UTF-8 character, with
  // no check of the encoding.
  EXPECT_EQ(percent_decode("%e4%b8%ad"), "\xe4\xb8\xad");
  EXPECT_EQ(percent_decode("a+b"), "a+b");
  EXPECT_EQ(percent_decode(""), "");
  // "%" and "%4" end too early; in "%%41" and "%4%" a percent sign stands where a hex digit is
  // needed.
  for (const char* bad : {"%", "%4", "a%g1", "%%41", "%4%"}) EXPECT_FALSE(percent_decode(bad).has_value()) << bad;
}

TEST(ServerRoutes, LargestBodyCap) {
  std::vector<HttpRoute> list{route("GET", "/a"), route("POST", "/b")};
  // 5 << 20 is 5242880 bytes, well above the default of 65536 that the other route keeps.
  list[1].body_cap = 5 << 20;
  EXPECT_EQ(RouteTable::make(std::move(list))->largest_body_cap(), std::size_t{5} << 20);
}

}  // namespace
}  // namespace tessaryn::server::http
