/*
 * Runs the two exposure routes against a scripted upstream, an in-memory store and a clock the
 * tests move by hand. Rig ties them together: get finds a route by its pattern, calls the handler
 * directly and returns its answer, while the recording outbound keeps what would have gone out.
 * The tests then compare both sides, the answer a client sees and the requests the upstream would
 * have received. A test scripts the outbound's answer or changes the settings before it calls get.
 */
#include "server/exposure/exposure_service.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/store/store.hpp"
#include "server/core/still_clock_test_support.hpp"
#include "server/store/store_wrappers_test_support.hpp"

namespace tessaryn::server {
namespace {

using Json = nlohmann::json;

constexpr std::string_view kKey = "deployment-breach-key-0123456789abcdef";
using testing::kNow;
const std::string kRangeRoute = "/keys/v1/exposure/breachedaccount/range/{prefix}";
const std::string kBreachRoute = "/keys/v1/exposure/breach/{name}";

using testing::StillClock;

// Keeps every request it is given and answers the next scripted answer (or fails the send).
class RecordingOutbound final : public Outbound {
 public:
  // The request is recorded before the answer is chosen, so a failed send counts as an attempt
  // too. It is a copy, so the key stays readable here after the handler has wiped its own headers.
  Result<OutboundAnswer> send(const OutboundRequest& request) override {
    std::lock_guard lock(mutex);
    sent.push_back(request);
    if (!next) return fail("no connection");
    return *next;
  }
  std::mutex mutex;
  std::vector<OutboundRequest> sent;
  // Stays in place after a send, so one scripted answer serves any number of lookups until a test
  // sets another.
  std::optional<OutboundAnswer> next = OutboundAnswer{200, "[]", {}};
};

// The members depend on their order: the settings take the outbound, the context refers to the
// store and the clock, and the routes take the settings. The routes share the settings object with
// the test, so a change made through `settings` after construction reaches the handlers.
struct Rig {
  std::shared_ptr<RecordingOutbound> outbound = std::make_shared<RecordingOutbound>();
  std::shared_ptr<ExposureSettings> settings = [this] {
    auto s = std::make_shared<ExposureSettings>();
    s->api_key = SecretString(kKey);
    s->breach_url = "https://breach.example/api";
    s->outbound = outbound;
    return s;
  }();
  // An in-memory database of its own gives each rig an empty request window. A store that does not
  // open throws, so the test stops there.
  std::unique_ptr<Store> store = [] {
    auto opened = open_store("sqlite::memory:");
    if (!opened) throw std::runtime_error(opened.error());
    return std::move(*opened);
  }();
  StillClock clock;
  Context context{*store, clock, system_random()};
  std::vector<Route> routes = exposure_routes(settings);
  // The store the handlers are given, when not `store` itself.
  Store* serving = nullptr;

  // A request as the listener hands it on: the route's one parameter already decoded.
  Response get(const std::string& pattern, const std::string& param, std::string address = "198.51.100.7",
               std::vector<std::pair<std::string, std::string>> headers = {}) {
    // Compares the pattern as plain text and does no template matching, so callers pass one of the
    // two route constants.
    for (const Route& r : routes)
      if (r.pattern == pattern) {
        Request request;
        request.method = "GET";
        request.path = pattern;
        request.client_address = std::move(address);
        request.headers = std::move(headers);
        request.params[pattern == kRangeRoute ? "prefix" : "name"] = param;
        if (serving) {
          // Built on the rig's own clock, so time a test moves counts for the other store as well.
          Context through{*serving, clock, system_random()};
          return r.handler(request, through);
        }
        return r.handler(request, context);
      }
    throw std::logic_error("no route " + pattern);
  }
};

// Compares names exactly, case included, so callers spell them as the handler writes them. A
// missing header gives nullopt, which differs from an empty value.
std::optional<std::string> header_of(const Response& r, std::string_view name) {
  for (const auto& [key, value] : r.headers)
    if (key == name) return value;
  return std::nullopt;
}

// Looks through the body and each header value, the two places where an answer could carry the
// key.
void expect_no_key(const Response& r) {
  EXPECT_EQ(r.body.find(kKey), std::string::npos) << r.body;
  for (const auto& [name, value] : r.headers) EXPECT_EQ(value.find(kKey), std::string::npos) << name;
}

TEST(ExposureProxy, ALookupGoesOutWithTheKeyOurAgentAndNothingOfTheClients) {
  Rig rig;
  rig.outbound->next = OutboundAnswer{200, R"([{"hashSuffix":"00","websites":["Adobe"]}])", {{"x-upstream", "1"}}};
  // The client sends its own values for both headers the proxy sets, and others besides, to show
  // that none of them replaces or joins the proxy's.
  const Response range = rig.get(kRangeRoute, "a1b2c3", "198.51.100.7",
                                 {{"user-agent", "Tessaryn/1 credential-exposure"},
                                  {"hibp-api-key", "the-clients-own-key"},
                                  {"authorization", "Bearer stolen"},
                                  {"cookie", "session=1"},
                                  {"x-forwarded-for", "10.0.0.1"},
                                  {"host", "evil.example"}});
  EXPECT_EQ(range.status, 200);
  EXPECT_EQ(range.body, R"([{"hashSuffix":"00","websites":["Adobe"]}])");
  EXPECT_EQ(range.content_type, "application/json");
  EXPECT_EQ(header_of(range, "Cache-Control"), "no-store");
  EXPECT_FALSE(header_of(range, "x-upstream")) << "the upstream's headers stay out";
  const Response breach = rig.get(kBreachRoute, "Adobe_2013-x.y");
  EXPECT_EQ(breach.status, 200);

  ASSERT_EQ(rig.outbound->sent.size(), 2u);
  const OutboundRequest& first = rig.outbound->sent[0];
  EXPECT_EQ(first.method, "GET");
  // The prefix went in as "a1b2c3" and leaves in upper case, below the "/v3" the proxy adds to the
  // base.
  EXPECT_EQ(first.url, "https://breach.example/api/v3/breachedaccount/range/A1B2C3");
  EXPECT_TRUE(first.body.empty());
  const std::vector<std::pair<std::string, std::string>> expected = {{"user-agent", "tessaryn-server exposure-proxy"},
                                                                     {"hibp-api-key", std::string(kKey)}};
  // The whole list is compared, so one extra header of the client's would fail the test.
  EXPECT_EQ(first.headers, expected);
  EXPECT_EQ(rig.outbound->sent[1].url, "https://breach.example/api/v3/breach/Adobe_2013-x.y");
  EXPECT_EQ(rig.outbound->sent[1].headers, expected);
  for (const Response& r : {range, breach}) expect_no_key(r);
}

TEST(ExposureProxy, HostilePrefixesAndNamesAreRefusedBeforeAnythingGoesOut) {
  Rig rig;
  // Many of these are exactly six bytes long, such as "ABCDEG", "ABC DE" and "ÄBCDE", whose first
  // letter takes two bytes, so the length alone would let them pass and the digit check has to
  // refuse them. The last one states its length to keep the NUL inside.
  const std::vector<std::string> prefixes = {"",        "ABCDE",         "ABCDEF0",  "ABCDEG",   "ABC DE",
                                             "ABCD/F",  "../../admin",   "ABCDE\n",  "ABCDE%",   "+ABCDE",
                                             "0xABCD",  "ABCDEF?key=1",  "ÄBCDE",    std::string("ABC\0EF", 6)};
  for (const std::string& prefix : prefixes) {
    const Response r = rig.get(kRangeRoute, prefix);
    EXPECT_EQ(r.status, 400) << prefix;
    EXPECT_EQ(Json::parse(r.body).at("error"), "invalid_prefix") << prefix;
  }
  // 121 letters are one past the limit. The other entries would add a segment, a query, a fragment
  // or a header line, or hold a character outside the allowed set.
  const std::vector<std::string> names = {"",          ".",           "..",          "...",
                                          "a/b",       "../admin",    "Adobe?x=1",   "Adobe#frag",
                                          "Ad obe",    "Adobe\r\nX: 1", "Adobe%2F",  "Ädobe",
                                          std::string(121, 'a'), std::string("Ad\0be", 5), "Adobe:80", "@evil"};
  for (const std::string& name : names) {
    const Response r = rig.get(kBreachRoute, name);
    EXPECT_EQ(r.status, 400) << name;
    EXPECT_EQ(Json::parse(r.body).at("error"), "invalid_breach_name") << name;
  }
  // One check after both loops covers all the refusals, as the rig and its record are shared
  // between them.
  EXPECT_TRUE(rig.outbound->sent.empty());
  // The longest name the program may send still goes out.
  EXPECT_EQ(rig.get(kBreachRoute, std::string(120, 'a')).status, 200);
  EXPECT_EQ(rig.outbound->sent.size(), 1u);
}

TEST(ExposureProxy, UpstreamStatusesAreMappedAsTheProgramReadsThem) {
  struct Case {
    const char* what;
    std::optional<OutboundAnswer> upstream;
    int status;
    std::string error;  // empty: the upstream body is passed back
    std::optional<std::string> retry_after{};
  };
  // One byte over the default answer cap.
  const std::string big(1024 * 1024 + 1, 'x');
  const std::vector<Case> cases = {
      {"a description", OutboundAnswer{200, R"({"Name":"Adobe"})", {}}, 200, ""},
      {"not found", OutboundAnswer{404, "<html>nothing</html>", {}}, 404, "not_found"},
      {"limited, with a wait", OutboundAnswer{429, "slow down", {{"retry-after", "30"}}}, 429, "rate_limited", "30"},
      {"limited, a wait past a day", OutboundAnswer{429, "", {{"retry-after", "999999"}}}, 429, "rate_limited", "86400"},
      {"limited, no wait given", OutboundAnswer{429, "", {}}, 429, "rate_limited", "2"},
      {"limited, a date as the wait", OutboundAnswer{429, "", {{"retry-after", "Wed, 21 Oct 2015 07:28:00 GMT"}}}, 429,
       "rate_limited", "2"},
      {"the key refused", OutboundAnswer{401, std::string("invalid key ") + std::string(kKey), {}}, 401,
       "exposure_key_rejected"},
      {"the key forbidden", OutboundAnswer{403, "forbidden", {}}, 403, "exposure_key_rejected"},
      {"a redirect", OutboundAnswer{302, "", {{"location", "https://elsewhere.example/"}}}, 502,
       "exposure_upstream_failed"},
      {"a server error", OutboundAnswer{500, "oops", {}}, 502, "exposure_upstream_failed"},
      {"unavailable", OutboundAnswer{503, "", {{"retry-after", "5"}}}, 502, "exposure_upstream_failed"},
      {"a bad request", OutboundAnswer{400, "bad", {}}, 502, "exposure_upstream_failed"},
      {"no answer at all", std::nullopt, 502, "exposure_upstream_failed"},
      {"an answer past the cap", OutboundAnswer{200, big, {}}, 502, "exposure_upstream_failed"},
      {"an answer echoing the key", OutboundAnswer{200, "[\"" + std::string(kKey) + "\"]", {}}, 502,
       "exposure_upstream_failed"},
  };
  for (const Case& c : cases) {
    // A new rig for each case keeps the request window and the record of sent requests from
    // carrying over.
    Rig rig;
    rig.outbound->next = c.upstream;
    const Response r = rig.get(kRangeRoute, "ABCDEF");
    EXPECT_EQ(r.status, c.status) << c.what;
    // An empty `error` marks the rows whose upstream body must come back unchanged.
    if (c.error.empty()) EXPECT_EQ(r.body, c.upstream->body) << c.what;
    else EXPECT_EQ(Json::parse(r.body).at("error"), c.error) << c.what;
    EXPECT_EQ(r.content_type, "application/json") << c.what;
    // Rows without a wait expect no header at all, so the upstream's "5" beside its 503 must not
    // come through.
    EXPECT_EQ(header_of(r, "Retry-After"), c.retry_after) << c.what;
    EXPECT_EQ(header_of(r, "Cache-Control"), "no-store") << c.what;
    EXPECT_FALSE(header_of(r, "location")) << c.what;
    expect_no_key(r);
    EXPECT_EQ(rig.outbound->sent.size(), 1u) << c.what << ": asked once, never again";
  }
}

TEST(ExposureProxy, WithoutAKeyOrARoadOutTheProxyIsOffAndSaysSo) {
  // The first round takes away the key, the second the outbound; either one missing is enough to
  // turn the proxy off.
  for (const bool keyless : {true, false}) {
    Rig rig;
    if (keyless) rig.settings->api_key = SecretString();
    else rig.settings->outbound = nullptr;
    for (const auto& [route, param] : {std::pair{kRangeRoute, "ABCDEF"}, std::pair{kBreachRoute, "Adobe"}}) {
      const Response r = rig.get(route, param);
      EXPECT_EQ(r.status, 503) << route;
      EXPECT_EQ(Json::parse(r.body).at("error"), "exposure_not_configured");
    }
    // A hostile request is still refused for what it is.
    EXPECT_EQ(rig.get(kRangeRoute, "nothex").status, 400);
    EXPECT_TRUE(rig.outbound->sent.empty());
  }
}

TEST(ExposureProxy, EachAddressHasAWindowInTheStoreThatAnotherServerSeesToo) {
  Rig rig;
  rig.settings->address_requests = 3;
  rig.settings->window_ms = 60'000;
  // All three fall at the same instant and fill the window of 60 seconds.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(rig.get(kRangeRoute, "ABCDEF").status, 200) << i;
  // A second server over the same store: the window is the store's, not the process's.
  const std::vector<Route> other = exposure_routes(rig.settings);
  // The new routes share only the settings and the store with the old ones, so a count kept inside
  // the handlers would start again at zero here.
  rig.routes = other;
  rig.clock.ms += 20'000;
  const Response limited = rig.get(kBreachRoute, "Adobe");
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(Json::parse(limited.body).at("error"), "rate_limited");
  // 20 of the window's 60 seconds have passed, which leaves 40. The other route is asked this
  // time, and it is limited as well.
  EXPECT_EQ(header_of(limited, "Retry-After"), "40");
  EXPECT_EQ(rig.outbound->sent.size(), 3u) << "a limited request spends nothing of the key";
  // Refused requests do not fill the window any further, and other addresses have their own.
  EXPECT_EQ(rig.get(kBreachRoute, "Adobe", "203.0.113.1").status, 200);
  // The malformed prefix gets 400 rather than 429 although this address is still limited, because
  // the check comes before the count.
  EXPECT_EQ(rig.get(kRangeRoute, "bad").status, 400);
  // Together with the 20 seconds before, this is 60 seconds after the first three requests, so the
  // address has room again.
  rig.clock.ms += 40'000;
  EXPECT_EQ(rig.get(kRangeRoute, "ABCDEF").status, 200);
  // Three at the start, one from the other address and one after the window; the limited and the
  // malformed request sent nothing.
  EXPECT_EQ(rig.outbound->sent.size(), 5u);
}

// The address's window is counted in a transaction a database may run again; the lookup goes out
// once a request, after it, and the window counts each request once.
TEST(ExposureProxy, ACountWhoseTransactionRunsAgainSendsOneLookupAndCountsOnce) {
  Rig rig;
  rig.settings->address_requests = 2;
  // Refers to the rig's store, so it is declared after the rig and goes away before it.
  testing::RerunningStore rerunning(*rig.store);
  rig.serving = &rerunning;
  EXPECT_EQ(rig.get(kRangeRoute, "a1b2c3").status, 200);
  // With a limit of 2 this succeeds only if the first request was counted once. Had its second run
  // counted as well, the window would already be full and this would be a 429.
  EXPECT_EQ(rig.get(kRangeRoute, "a1b2c4").status, 200);
  EXPECT_EQ(rig.outbound->sent.size(), 2u);
  // One rerun for each of the two requests, which shows that the work really did run twice while
  // only two lookups went out.
  EXPECT_EQ(rerunning.reruns, 2);
  // The third request finds the window full, so the two before it were counted and not lost in the
  // reruns.
  EXPECT_EQ(rig.get(kRangeRoute, "a1b2c5").status, 429);
  EXPECT_EQ(rig.outbound->sent.size(), 2u);
}

}  // namespace
}  // namespace tessaryn::server
