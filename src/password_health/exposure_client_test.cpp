/*
 * Tests the exposure client in two layers. The JSON readers and the hash split are called directly
 * with text built by small helpers, mostly in tables where a row names its case and its expected
 * result. The fixture tests then run whole requests against a scripted HTTPS fake and look at both
 * the returned error and the requests that the fake recorded. Many rows sit on either side of a
 * limit, so changing a limit constant means changing these numbers too.
 */
#include "password_health/exposure_client.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fakes/fake_services.hpp"
#include "password_health/exposure_settings.hpp"
#include "support/json.hpp"

namespace tessaryn::health {
namespace {


const std::string kSuffix = "0123456789ABCDEF0123456789ABCDEF01";  // 34 digits

std::string entry(std::string suffix, Json names) {
  return Json{{"hashSuffix", std::move(suffix)}, {"websites", std::move(names)}}.dump();
}
// The names B0, B1 and so on are distinct and valid as breach names, so filtering and removal of
// duplicates leave their number unchanged.
Json names_of(std::size_t n) {
  Json out = Json::array();
  for (std::size_t i = 0; i < n; ++i) out.push_back("B" + std::to_string(i));
  return out;
}
std::string array_of(std::initializer_list<std::string> entries) {
  std::string out = "[";
  // The text starts as "[", one character, so a size above one means that an entry is already
  // there and a comma is due.
  for (const std::string& e : entries) out += (out.size() > 1 ? "," : "") + e;
  return out + "]";
}

// Several faults appear twice, before and after the matching entry, because the reader treats them
// differently. A 33-digit suffix or 5,001 names fails the answer only before the match, whereas a
// repeated key, a missing key or a name that is no text fails it even afterwards.
TEST(ReadAccountRange, MatchesAnyCaseAndChecksEntriesUpToTheMatch) {
  const std::string lower = "0123456789abcdef0123456789abcdef01";
  const std::string other = std::string(34, 'F');
  const std::string short33 = std::string(33, 'A');
  const struct {
    const char* what;
    std::string body;
    std::optional<std::vector<std::string>> names;  // none: InvalidResponse
  } cases[] = {
      {"lower-case suffix matches", array_of({entry(lower, {"Adobe"})}), {{"Adobe"}}},
      {"no match", array_of({entry(other, {"Adobe"})}), {{}}},
      {"empty array", "[]", {{}}},
      {"33 digits before the match", array_of({entry(short33, {"X"}), entry(kSuffix, {"Adobe"})}), std::nullopt},
      {"33 digits after the match", array_of({entry(kSuffix, {"Adobe"}), entry(short33, {"X"})}), {{"Adobe"}}},
      {"non-hex before the match", array_of({entry(std::string(34, 'G'), {}), entry(kSuffix, {"A"})}), std::nullopt},
      {"5,001 names before the match", array_of({entry(other, names_of(5001)), entry(kSuffix, {"A"})}), std::nullopt},
      {"5,001 names after the match", array_of({entry(kSuffix, {"A"}), entry(other, names_of(5001))}), {{"A"}}},
      {"5,000 names on the match", array_of({entry(kSuffix, names_of(5000))}), std::nullopt /* filled below */},
      {"a repeated key after the match",
       array_of({entry(kSuffix, {"A"}), R"({"hashSuffix":")" + other + R"(","websites":[],"websites":[]})"}),
       std::nullopt},
      {"a missing key after the match", array_of({entry(kSuffix, {"A"}), R"({"hashSuffix":")" + other + R"("})"}),
       std::nullopt},
      {"a name that is no text after the match", array_of({entry(kSuffix, {"A"}), entry(other, {1})}), std::nullopt},
      {"an entry in array form", array_of({R"([")" + kSuffix + R"(",["A"]])"}), std::nullopt},
      {"an object, not an array", entry(kSuffix, {"A"}), std::nullopt},
      {"text after the array", array_of({entry(kSuffix, {"A"})}) + "x", std::nullopt},
      {"names kept, sorted by bytes, unique", array_of({entry(kSuffix, {"Beta", "alpha", "Beta", "a b", "x.y", ""})}),
       {{"Beta", "alpha"}}},
      {"a name of 121 characters dropped", array_of({entry(kSuffix, {std::string(121, 'n'), std::string(120, 'n')})}),
       {{std::string(120, 'n')}}},
      {"unknown keys ignored", array_of({R"({"x":{"y":[1,2]},"hashSuffix":")" + kSuffix + R"(","websites":["A"]})"}),
       {{"A"}}},
  };
  for (const auto& c : cases) {
    auto read = read_account_range_websites(c.body, kSuffix);
    // This row is picked out by its label before the general test, since its empty expectation
    // would otherwise be read as a demand for failure. Only the number of names is compared.
    if (std::string_view(c.what) == "5,000 names on the match") {
      ASSERT_TRUE(read) << c.what;
      EXPECT_EQ(read->size(), 5000u);
      continue;
    }
    if (!c.names) {
      EXPECT_FALSE(read) << c.what;
      // An EXPECT does not stop the test, and error() may be called only on a failed result, hence
      // the guard.
      if (!read) {
        EXPECT_EQ(read.error(), ExposureFetchError::InvalidResponse) << c.what;
      }
    } else {
      ASSERT_TRUE(read) << c.what;
      EXPECT_EQ(*read, *c.names) << c.what;
    }
  }
}

// The filler never matches kSuffix, so each entry goes through the full checks and the count alone
// decides: 100,000 entries pass and one more fails.
TEST(ReadAccountRange, RefusesMoreThanAHundredThousandEntries) {
  const std::string filler = entry(std::string(34, 'F'), Json::array());
  for (const std::size_t n : {std::size_t{100'000}, std::size_t{100'001}}) {
    std::string body = "[";
    body.reserve(n * (filler.size() + 1) + 2);
    // A comma follows each entry, and the last one is then overwritten by the closing bracket,
    // which keeps the array valid.
    for (std::size_t i = 0; i < n; ++i) (body += filler) += ',';
    body.back() = ']';
    EXPECT_EQ(read_account_range_websites(body, kSuffix).has_value(), n == 100'000) << n;
  }
}

// A valid answer that the other tests alter one key at a time. The mixed-case domain shows the
// lowering, and the nested "Extra" key shows that unknown keys do no harm.
Json description() {
  return {{"Title", "Adobe"},       {"Name", "Adobe"},        {"Domain", "Adobe.COM"},
          {"BreachDate", "2013-10-04"}, {"AddedDate", "2013-12-04T00:00:00Z"},
          {"DataClasses", {"Email addresses", "Passwords"}}, {"IsVerified", true},
          {"IsFabricated", false},  {"IsSpamList", false},    {"IsMalware", false},
          {"IsStealerLog", true},   {"Extra", {{"nested", 1}}}};
}

TEST(ReadBreachMetadata, CopiesEveryKeyAndLowersTheDomain) {
  auto read = read_breach_metadata(description().dump(), kAccountRangeProviderId);
  ASSERT_TRUE(read);
  const vault::BreachEventMetadata expected{"Adobe", "Adobe", "adobe.com", "2013-10-04", "2013-12-04T00:00:00Z",
                                            {"Email addresses", "Passwords"}, true, false, false, false, true,
                                            "hibp-account-range-v1"};
  EXPECT_EQ(*read, expected);
}

// Each row spoils a single thing in an otherwise valid answer, so a failing row points to the rule
// that was lost. The repeated key is inserted as text at index 1, just after the opening brace,
// because a Json object cannot hold the same key twice.
TEST(ReadBreachMetadata, RefusesEveryBrokenForm) {
  const struct {
    const char* what;
    std::function<std::string()> body;
  } cases[] = {
      {"no IsStealerLog", [] { Json d = description(); d.erase("IsStealerLog"); return d.dump(); }},
      {"an empty Name", [] { Json d = description(); d["Name"] = ""; return d.dump(); }},
      {"a Name of 121 bytes", [] { Json d = description(); d["Name"] = std::string(121, 'n'); return d.dump(); }},
      {"201 data classes", [] { Json d = description(); d["DataClasses"] = names_of(201); return d.dump(); }},
      {"a flag as text", [] { Json d = description(); d["IsVerified"] = "true"; return d.dump(); }},
      {"a repeated key", [] { std::string t = description().dump(); return t.insert(1, R"("Name":"X",)"); }},
      {"an array", [] { return Json::array({description()}).dump(); }},
      {"not JSON", [] { return std::string("<html>"); }},
  };
  for (const auto& c : cases)
    EXPECT_FALSE(read_breach_metadata(c.body(), kAccountRangeProviderId)) << c.what;
  // The counterpart of the 121 and 201 rows: a name of 120 bytes and 200 data classes together
  // must still be accepted.
  Json d = description();
  d["DataClasses"] = names_of(200);
  d["Name"] = std::string(120, 'n');
  EXPECT_TRUE(read_breach_metadata(d.dump(), kAccountRangeProviderId)) << "at the limits";
}

TEST(AccountRangeHash, SplitsTheUpperCaseSha1SixAndThirtyFour) {
  // SHA-1("test@example.com") = 567159D622FFBB50B11B0EFD307BE358624A26EE
  const AccountRangeHash hash = account_range_hash("test@example.com");
  EXPECT_EQ(hash.prefix.view(), "567159");
  EXPECT_EQ(hash.suffix.view(), "D622FFBB50B11B0EFD307BE358624A26EE");
}

// The client against the HTTPS fakes: every answer scripted on the exact path.
class ExposureClientTest : public ::testing::Test {
 protected:
  fakes::FakeServices fakes{fakes::FakeServices::Scheme::https};
  // Declared after the fakes because members are initialized in order and this one is filled from
  // them.
  std::map<std::string, std::string> vars = fakes.environment();
  // Looks in vars at the time of the call, so a test can change a variable after set-up and the
  // next client built will see it.
  EnvLookup env = [this](const char* name) -> std::optional<std::string> {
    auto found = vars.find(name);
    if (found == vars.end()) return std::nullopt;
    return found->second;
  };
  CancelToken cancel = CancelToken::make();
};

// Both services give the same 401, so the differing errors can come only from whether the client
// holds a key. The padded key also shows that trimming happens before the header is made.
TEST_F(ExposureClientTest, KeyHeaderOnlyToThePublicApiAnd401ReadByProvider) {
  const std::string range = "/breachedaccount/range/567159";
  fakes.script("GET", "/breach/v3" + range, {401, R"({"message":"no"})"});
  fakes.script("GET", "/keys/v1/exposure" + range, {401, R"({"message":"no"})"});
  auto hibp = hibp_exposure_client("  secret-key  ", env);
  auto proxy = proxy_exposure_client(env);
  ASSERT_TRUE(hibp && proxy);
  const auto from_hibp = query_account_range(*hibp, "567159", cancel);
  const auto from_proxy = query_account_range(*proxy, "567159", cancel);
  ASSERT_FALSE(from_hibp);
  ASSERT_FALSE(from_proxy);
  EXPECT_EQ(from_hibp.error(), ExposureFetchError::ApiKeyRejected);
  EXPECT_EQ(from_proxy.error(), ExposureFetchError::NetworkUnavailable);
  const auto requests = fakes.requests();
  // The requests are checked by position, in the order of the two queries above: public API first,
  // then proxy.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/breach/v3" + range);
  EXPECT_EQ(requests[0].header("hibp-api-key"), "secret-key");
  EXPECT_EQ(requests[0].header("User-Agent"), "Tessaryn/1 credential-exposure");
  EXPECT_EQ(requests[1].path, "/keys/v1/exposure" + range);
  EXPECT_EQ(requests[1].header("hibp-api-key"), "");
  EXPECT_EQ(requests[1].header("User-Agent"), "Tessaryn/1 credential-exposure");
}

// A 404 counts as an unavailable service, so callers cannot tell an unknown breach from an outage.
// The redirect row ends the same way, and the loop at the end confirms that its target was never
// requested.
TEST_F(ExposureClientTest, StatusesMapToTheirKinds) {
  auto hibp = hibp_exposure_client("k", env);
  ASSERT_TRUE(hibp);
  const struct {
    fakes::FakeAnswer answer;
    std::optional<ExposureFetchError> error;
  } cases[] = {
      {{200, "[]"}, std::nullopt},
      {{403, ""}, ExposureFetchError::ApiKeyRejected},
      {{429, "", "application/json", {{"Retry-After", "2"}}}, ExposureFetchError::RateLimited},
      {{404, ""}, ExposureFetchError::NetworkUnavailable},
      {{500, ""}, ExposureFetchError::NetworkUnavailable},
      {{302, "", "text/plain", {{"Location", "/breach/v3/elsewhere"}}}, ExposureFetchError::NetworkUnavailable},
      {{200, ""}, ExposureFetchError::InvalidResponse},
      {{200, "", "application/json", {}, kMaxExposureBodyBytes + 1}, ExposureFetchError::InvalidResponse},
  };
  for (const auto& c : cases) {
    // Scripted anew for each row on the same path, which the client builds from its base,
    // "/breach/" and the name.
    fakes.script("GET", "/breach/v3/breach/Name", c.answer);
    auto got = query_breach_description(*hibp, "Name", cancel);
    ASSERT_EQ(got.has_value(), !c.error) << c.answer.status;
    if (c.error) {
      EXPECT_EQ(got.error(), *c.error) << c.answer.status;
    }
  }
  // The redirect was not followed.
  for (const auto& r : fakes.requests()) EXPECT_EQ(r.path, "/breach/v3/breach/Name");
}

TEST_F(ExposureClientTest, RefusesAPlainHttpBaseABlankKeyAndSendsNothingOnceCancelled) {
  auto plain = exposure_http_client("http://127.0.0.1:1/breach/v3", "key", env);
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error(), kAccountBreachProviderUnavailable);
  // The key is valid here, so the refusal comes from the scheme of the configured address.
  vars["TESSARYN_BREACH_URL"] = "http://127.0.0.1:1/breach";
  auto via_setting = hibp_exposure_client("key", env);
  ASSERT_FALSE(via_setting);
  EXPECT_EQ(via_setting.error(), kAccountBreachProviderUnavailable);
  // The address is still plain http in this loop, yet the key error is expected, because the key
  // is examined before the base. The last two keys hold a tab and U+0085, control characters
  // inside visible text.
  for (const char* key : {"", "  ", "ab\tc", "ab\u0085c"}) {
    auto blank = hibp_exposure_client(key, env);
    ASSERT_FALSE(blank) << key;
    EXPECT_EQ(blank.error(), kAccountBreachApiKeyMissing);
  }
  // The proxy takes its address from the key service setting, so the change to the breach address
  // does not affect it.
  auto proxy = proxy_exposure_client(env);
  ASSERT_TRUE(proxy);
  // Cancelled only after the client exists, so the error must come from the query itself; the
  // empty request list proves that it stopped before sending.
  cancel.cancel();
  auto got = query_account_range(*proxy, "567159", cancel);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), ExposureFetchError::Cancelled);
  EXPECT_TRUE(fakes.requests().empty());
}

}  // namespace
}  // namespace tessaryn::health
