/*
 * Tests the password range check in rising steps: the SHA-1 split, the parsing of a range body,
 * the Retry-After value, the HTTP client with its retries, then the page worker and the merge of
 * its result. The client tests talk to a local fake HTTPS service whose answers are scripted
 * before each fetch, while the worker tests replace the provider with an in-memory table. Waits
 * never take real time: a scripted sleeper records the slices it is asked for, and can cancel the
 * token at a chosen slice. That works because the sleeper's copy of the token and the one handed
 * to the code share their cancelled state.
 */
#include "password_health/breach_range.hpp"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <cstdio>
#include <set>
#include <span>

#include "common/crypto.hpp"
#include "common/services.hpp"
#include "fakes/fake_services.hpp"
#include "password_health/health_test_support.hpp"

namespace tessaryn::health {
namespace {

namespace chr = std::chrono;
using fakes::FakeAnswer;
using fakes::FakeServices;

// SHA-1 of "password": 5BAA6 1E4C9B93F3F0682250B6CF8331B7EE68FD8.
constexpr std::string_view kPasswordPrefix = "5BAA6";
constexpr std::string_view kPasswordSuffix = "1EC41E8670B0E3FBB137F773CF1EC821A1D";
// A well-formed suffix of 35 digits that differs from kPasswordSuffix, used wherever a body needs
// a valid line that must not match.
constexpr std::string_view kOtherSuffix = "0018A45C4D1DEF81644B54AB7F969B88D65";

std::string upper_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  // The high half of the byte goes first, so 0x5B gives "5B", the order in which sha1_upper_hex
  // writes the digest.
  for (std::uint8_t b : bytes) out += {kDigits[b >> 4], kDigits[b & 0xF]};
  return out;
}

// The n-th of a run of distinct valid prefixes.
std::string nth_prefix(int n) {
  // Five digits and the terminating zero. 0 gives "A0000" and 11 gives "A000B"; from 0x60000 on
  // the number needs a sixth digit, which snprintf would cut off, and prefixes would repeat.
  char text[6];
  std::snprintf(text, sizeof text, "%05X", 0xA0000 + n);
  return text;
}

// Adds no line end, so each case chooses "\n", "\r\n" or an unterminated last line itself.
std::string line(std::string_view suffix, std::string_view count) {
  return std::string(suffix) + ":" + std::string(count);
}

// Every slice asked for, and optionally a cancel after a number of them; never sleeps.
struct ScriptedSleeper {
  std::vector<chr::milliseconds> slices;
  // Counted from 1: with 3, the third slice is still recorded and the cancel comes right after it.
  // `token` must be set whenever this is, because the sleeper dereferences it without a check.
  std::optional<std::size_t> cancel_after;
  std::optional<CancelToken> token;
  // The returned function keeps a pointer to this object, which must therefore outlive it and stay
  // where it is. Assigning a fresh value to the object is fine, since its address does not change.
  Sleeper sleeper() {
    return [this](chr::milliseconds slice, const CancelToken&) {
      slices.push_back(slice);
      if (cancel_after && slices.size() == *cancel_after) token->cancel();
    };
  }
  // Tests compare this sum with the expected wait, so they don't depend on how a wait is cut into
  // slices.
  chr::milliseconds total() const {
    chr::milliseconds sum{0};
    for (auto s : slices) sum += s;
    return sum;
  }
};

TEST(RangeSplit, SplitsTheUpperCaseDigestFiveAndThirtyFive) {
  RangeSplit split = sha1_range_split("password");
  EXPECT_EQ(split.prefix.view(), kPasswordPrefix);
  EXPECT_EQ(split.suffix.view(), kPasswordSuffix);
  // Bytes, not characters: a multi-byte value is hashed as its UTF-8.
  RangeSplit han = sha1_range_split("密码");
  const std::string_view text = "密码";
  const Sha1Digest digest = sha1({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  // Prefix and suffix joined must be the whole digest, so this also shows that no digit is lost or
  // doubled at the cut after the fifth.
  EXPECT_EQ(std::string(han.prefix.view()) + std::string(han.suffix.view()), upper_hex(digest));
}

// `valid` and `count` are separate because the validation and the lookup can disagree about the
// same body. A count of 0 means the body was read and held no breach; no count means the lookup
// must fail.
struct BodyCase {
  std::string name;
  std::string body;
  bool valid;
  std::optional<std::uint64_t> count;  // of kPasswordSuffix; none: InvalidResponse
};

TEST(RangeBody, ValidationAndLookup) {
  const std::string good = line(kOtherSuffix, "2") + "\r\n" + line(kPasswordSuffix, "7") + "\r\n";
  std::string past_limit;
  for (int i = 0; i < 10'000; ++i) past_limit += line(kOtherSuffix, "0") + "\n";
  const std::string bad_after_limit = past_limit + "garbage\n";
  const std::string lower = std::string(kPasswordSuffix);
  std::string lower_suffix;
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which a plain char can hold.
  for (char c : lower) lower_suffix += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));

  // The empty body is refused by the validation, yet the lookup finds no line in it and answers 0.
  // The count beyond 64 bits is 2^64, one more than the largest value that fits. In "the first
  // match counts" the suffix stands there with 7 and then with 99, and 7 wins.
  const std::vector<BodyCase> cases = {
      {"empty", "", false, 0},
      {"over 8 MiB", std::string(kMaxRangeBodyBytes + 1, 'A'), false, std::nullopt},
      {"blank line between entries", line(kOtherSuffix, "1") + "\n\n" + line(kPasswordSuffix, "4"), false,
       std::nullopt},
      {"negative count", line(kOtherSuffix, "-1") + "\n" + line(kPasswordSuffix, "4"), false, std::nullopt},
      {"plus sign", line(kPasswordSuffix, "+5"), true, 5},
      {"two plus signs", line(kPasswordSuffix, "++5"), false, std::nullopt},
      {"lone sign", line(kPasswordSuffix, "+"), false, std::nullopt},
      {"count beyond 64 bits", line(kPasswordSuffix, "18446744073709551616"), false, std::nullopt},
      {"short suffix", line(kPasswordSuffix.substr(1), "1"), false, std::nullopt},
      {"lower-case match", lower_suffix + ":3", true, 3},
      {"match with count 0 (padding)", line(kPasswordSuffix, "0"), true, 0},
      {"no match", line(kOtherSuffix, "9") + "\n", true, 0},
      {"blanks around", "  " + line(kPasswordSuffix, " 12 ") + "\t\n", true, 12},
      {"the first match counts", good + line(kPasswordSuffix, "99"), true, 7},
      // The check reads 10,000 lines; only a lookup that walks past them meets the bad line.
      {"bad line past line 10,000, no match", bad_after_limit, true, std::nullopt},
      {"bad line past line 10,000, match before", line(kPasswordSuffix, "1") + "\n" + bad_after_limit, true, 1},
  };
  for (const BodyCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(validate_range_body(c.body), c.valid);
    auto found = find_range_suffix_count(c.body, kPasswordSuffix);
    if (c.count) {
      ASSERT_TRUE(found.has_value());
      EXPECT_EQ(*found, *c.count);
    } else {
      ASSERT_FALSE(found.has_value());
      EXPECT_EQ(found.error().kind, RangeFetchError::InvalidResponse);
    }
  }
}

TEST(RetryAfter, PlainWholeSecondsOnlyCappedAtThirty) {
  // Digits too many for any integer type still count as a number and are capped at 30, while a
  // sign, a fraction, a blank or a unit makes the header unreadable and gives 1. The pair 30 and
  // 31 marks the edge of the cap.
  const std::vector<std::pair<std::optional<std::string_view>, std::uint32_t>> cases = {
      {"120", 30}, {std::nullopt, 1}, {"Wed, 21 Oct 2015 07:28:00 GMT", 1}, {"0", 1}, {"5s", 1}, {"7", 7},
      {" 7", 1},   {"", 1},           {"30", 30},                           {"31", 30}, {"99999999999999999999999", 30},
      {"-3", 1},   {"2.5", 1},
  };
  for (const auto& [header, seconds] : cases) {
    SCOPED_TRACE(header.value_or("(missing)"));
    EXPECT_EQ(retry_after_seconds(header), seconds);
  }
}

// Runs the real HTTP client against a fake HTTPS service. `lookup` stands in for the process
// environment, so the client takes the fake's address and certificates from it. googletest builds
// a new fixture per test, so requests, slices and a cancelled token don't carry over.
class RangeServiceTest : public ::testing::Test {
 protected:
  RangeServiceTest() {
    auto env = fakes.environment();
    // The settings are captured by value because the local map is gone once the constructor
    // returns, while `lookup` is called later.
    lookup = [env](const char* name) -> std::optional<std::string> {
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
  }
  std::unique_ptr<BreachRangeProvider> provider() {
    auto built = breach_http_client(lookup);
    EXPECT_TRUE(built.has_value());
    return std::move(*built);
  }
  std::string path(std::string_view prefix) { return "/range/" + std::string(prefix); }
  // Keeps only the range requests, so a count of them isn't disturbed by anything else the fake
  // was asked for.
  std::vector<fakes::RecordedRequest> range_requests() {
    std::vector<fakes::RecordedRequest> out;
    for (auto& r : fakes.requests())
      if (r.path.starts_with("/range/")) out.push_back(r);
    return out;
  }

  FakeServices fakes{FakeServices::Scheme::https};
  EnvLookup lookup;
  CancelToken token = CancelToken::make();
  ScriptedSleeper sleeper;
};

// The scheme alone decides here: plain http is refused even for a loopback address, and before any
// request is made, since only the client is built.
TEST_F(RangeServiceTest, AnAddressThatIsNotHttpsGivesNoClient) {
  for (const char* base : {"http://127.0.0.1:1/range", "ftp://x", ""}) {
    const EnvLookup env = [base](const char* name) -> std::optional<std::string> {
      if (std::string_view(name) == "TESSARYN_RANGE_URL") return std::string(base);
      return std::nullopt;
    };
    auto built = breach_http_client(env);
    if (std::string_view(base).empty()) {
      // An empty setting keeps the compiled-in https default: a client that reaches nobody.
      EXPECT_TRUE(built.has_value());
      // Must skip the checks below, which expect a refusal.
      continue;
    }
    ASSERT_FALSE(built.has_value()) << base;
    EXPECT_EQ(built.error(), kBreachProviderUnavailable);
  }
}

// `waits` lists whole waits, not slices, and the test compares only their sum. `requests` counts
// the first request too, so two waits go with three requests.
struct RetryCase {
  std::string name;
  std::vector<FakeAnswer> answers;
  std::vector<chr::milliseconds> waits;  // between the requests
  std::size_t requests;
  std::optional<RangeFetchError> error;  // none: the body comes back
};

TEST_F(RangeServiceTest, RetriesWaitWhatTheServiceAsksAtMostThreeTries) {
  const std::string body = line(kPasswordSuffix, "3");
  const FakeAnswer ok{200, body, "text/plain"};
  const auto limited = [](std::vector<std::pair<std::string, std::string>> headers) {
    return FakeAnswer{429, "", "text/plain", std::move(headers)};
  };
  const FakeAnswer down{500, "", "text/plain"};
  // A 429 sets its own wait in place of the usual step: "three failures" waits 0.5 s after the
  // 500, then the 4 s asked for, and reports the error of the last answer. In "429 to the end" the
  // final Retry-After of 9 is not waited, as no request follows it, so the sum is 2 s. The cases
  // that must not be retried still have a good answer queued, so a stray retry would succeed and
  // be noticed.
  const std::vector<RetryCase> cases = {
      {"Retry-After 120", {limited({{"Retry-After", "120"}}), ok}, {chr::seconds(30)}, 2, std::nullopt},
      {"no Retry-After", {limited({}), ok}, {chr::seconds(1)}, 2, std::nullopt},
      {"an HTTP date", {limited({{"Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"}}), ok}, {chr::seconds(1)}, 2,
       std::nullopt},
      {"Retry-After 0", {limited({{"Retry-After", "0"}}), ok}, {chr::seconds(1)}, 2, std::nullopt},
      {"Retry-After 5s", {limited({{"Retry-After", "5s"}}), ok}, {chr::seconds(1)}, 2, std::nullopt},
      {"500 twice", {down, down, ok}, {chr::milliseconds(500), chr::seconds(1)}, 3, std::nullopt},
      {"three failures", {down, limited({{"Retry-After", "4"}}), down}, {chr::milliseconds(500), chr::seconds(4)}, 3,
       RangeFetchError::Unavailable},
      {"429 to the end", {limited({}), limited({}), limited({{"Retry-After", "9"}})},
       {chr::seconds(1), chr::seconds(1)}, 3, RangeFetchError::RateLimited},
      {"an invalid body is not retried", {FakeAnswer{200, "not a range", "text/plain"}, ok}, {}, 1,
       RangeFetchError::InvalidResponse},
      {"an empty body is not retried", {FakeAnswer{200, "", "text/plain"}, ok}, {}, 1,
       RangeFetchError::InvalidResponse},
      {"over 8 MiB is not retried",
       {FakeAnswer{200, "", "text/plain", {}, std::uint64_t{kMaxRangeBodyBytes} + 1}, ok}, {}, 1,
       RangeFetchError::InvalidResponse},
  };
  auto range = provider();
  int n = 0;
  for (const RetryCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A prefix of its own per case, so scripted answers never cross.
    const std::string prefix = nth_prefix(n++);
    for (const FakeAnswer& a : c.answers) fakes.script("GET", path(prefix), a);
    sleeper.slices.clear();
    // The fake keeps its record across all the cases of this test, so only the difference belongs
    // to this one.
    const std::size_t before = range_requests().size();
    auto got = fetch_range_with_retry(*range, prefix, token, sleeper.sleeper());
    EXPECT_EQ(range_requests().size() - before, c.requests);
    chr::milliseconds expected{0};
    for (auto w : c.waits) expected += w;
    EXPECT_EQ(sleeper.total(), expected);
    // The code under test reads the token between slices, so this bound is what keeps a cancel
    // quick. A 30 s wait therefore takes at least 600 slices.
    for (auto s : sleeper.slices) EXPECT_LE(s, kSleepSlice);
    if (c.error) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().kind, *c.error);
    } else {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, body);
    }
  }
}

TEST_F(RangeServiceTest, ACancelDuringTheWaitEndsAfterTheCurrentSlice) {
  fakes.script("GET", path("ABCDE"), FakeAnswer{429, "", "text/plain", {{"Retry-After", "30"}}});
  // Hands the sleeper a copy of the token that the fetch below receives, so the cancel after the
  // third slice is seen before a fourth of the 600 begins, and no second request is sent.
  sleeper.token = token;
  sleeper.cancel_after = 3;
  // The client is a temporary that lives to the end of this statement, long enough for the whole
  // retry loop.
  auto got = fetch_range_with_retry(*provider(), "ABCDE", token, sleeper.sleeper());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, RangeFetchError::Cancelled);
  EXPECT_EQ(sleeper.slices.size(), 3u);
  EXPECT_EQ(range_requests().size(), 1u);
}

TEST_F(RangeServiceTest, RefusesAPrefixThatIsNotFiveHexDigitsWithoutARequest) {
  auto range = provider();
  // The last three have the right length, so checking the length alone would let them through. The
  // prefix becomes part of the address, where "../ab" would change the path.
  for (std::string_view prefix : {"ABCD", "ABCDEF", "ABCDG", "../ab", "AB CD"}) {
    auto got = range->fetch_password_range(prefix, token);
    ASSERT_FALSE(got.has_value()) << prefix;
    EXPECT_EQ(got.error().kind, RangeFetchError::InvalidResponse);
  }
  // Cancelled only after the loop, so the refusals above come from the prefix itself. Here the
  // prefix is valid and the cancel is the only reason left for not sending.
  token.cancel();
  auto got = range->fetch_password_range("ABCDE", token);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, RangeFetchError::Cancelled);
  EXPECT_TRUE(range_requests().empty());
}

TEST_F(RangeServiceTest, AnUnreachableServiceIsUnavailable) {
  const int port = fakes::closed_loopback_port();
  const EnvLookup env = [port](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) == "TESSARYN_RANGE_URL") return "https://127.0.0.1:" + std::to_string(port);
    return std::nullopt;
  };
  auto range = breach_http_client(env);
  ASSERT_TRUE(range.has_value());
  // Asks the client directly rather than through fetch_range_with_retry, so the error is that of a
  // single attempt and no wait is involved.
  auto got = (*range)->fetch_password_range("ABCDE", token);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, RangeFetchError::Unavailable);
}

// ---- the page worker ----

vault::BreachCheckCache cached(std::string record_id, std::string field_key, std::string checked_at) {
  // Fills only the field's identity and its time, which is what collecting, scoping and merging
  // are tested on; the rest keeps its defaults.
  vault::BreachCheckCache c;
  c.record_id = std::move(record_id);
  c.field_key = std::move(field_key);
  c.checked_at = std::move(checked_at);
  return c;
}

BreachScanRequest req(std::string record_id, std::uint64_t offset, std::uint64_t limit, std::string scope,
                      std::uint32_t stale_days = 30) {
  // Positional, so the order must follow the members of BreachScanRequest. `offset` and `limit`
  // have the same type, and swapping them would still compile.
  return {std::move(record_id), offset, limit, std::move(scope), stale_days};
}

using testing::field;

// A vault of one template with a password field and records "r00", "r01", … holding the given
// passwords, plus an API key field on the first record when `api_key` is set.
vault::VaultData vault_of(const std::vector<std::string>& passwords, std::string api_key = "") {
  // Borrowed for its template "tpl" only; its record is dropped below. The client_secret field has
  // the plain type "text" and is still expected to be a candidate, while "note" is not.
  testing::OneRecordVault one("website",
                              {field("title", "标题"), field("password", "密码", "password", true),
                               field("client_secret", "Client Secret", "text", true), field("note", "备注")},
                              {});
  vault::VaultData v = std::move(one.vault);
  v.records.clear();
  for (std::size_t i = 0; i < passwords.size(); ++i) {
    vault::Record r;
    // Padded to two digits so that byte order equals creation order up to "r99". From 100 on it
    // doesn't ("r100" sorts before "r11"), so larger vaults should be used only for counts.
    r.id = "r" + std::string(i < 10 ? "0" : "") + std::to_string(i);
    r.template_id = "tpl";
    r.category_id = "cat";
    r.fields = {{"title", "t"}, {"password", passwords[i]}, {"note", "not a secret"}};
    if (i == 0 && !api_key.empty()) r.fields["client_secret"] = api_key;
    // The day runs from 01 to 09 and starts over, which keeps it two digits wide: records 0 and 9
    // both get 2024-01-01.
    r.field_security_metadata["password"].secret_updated_at = "2024-01-0" + std::to_string(1 + i % 9) + "T00:00:00Z";
    v.records.push_back(std::move(r));
  }
  return v;
}

TEST(BreachCandidates, PasswordAndApiSecretFieldsSortedByRecordThenKey) {
  vault::VaultData v = vault_of({"one", "", "three"}, "key-1");
  // A record of a missing template and one without values give nothing.
  vault::Record orphan;
  orphan.id = "a-orphan";
  orphan.template_id = "gone";
  orphan.fields = {{"password", "x"}};
  // Put first, with an id that also sorts first, so it would head the list if a record without a
  // template were let through.
  v.records.insert(v.records.begin(), orphan);
  // Two entries for one field, the older one second: letting the last entry win would answer 2020
  // and fail the check below.
  v.password_health.breach_results = {cached("r02", "password", "2024-05-01T00:00:00Z"),
                                      cached("r02", "password", "2020-01-01T00:00:00Z")};
  auto candidates = collect_password_breach_candidates(v);
  std::vector<std::string> seen;
  for (const auto& c : candidates) seen.push_back(c.record_id + "/" + c.field_key + "/" + c.last_checked_at);
  // "client_secret" sorts before "password" within r00, and r01 is absent because its password is
  // empty.
  EXPECT_EQ(seen, (std::vector<std::string>{"r00/client_secret/", "r00/password/", "r02/password/2024-05-01T00:00:00Z"}));
  EXPECT_EQ(candidates[1].secret.view(), "one");
  EXPECT_EQ(candidates[1].password_updated_at, "2024-01-01T00:00:00Z");
  // A field without security metadata gives an empty time, not an error.
  EXPECT_EQ(candidates[0].password_updated_at, "");
}

TEST(BreachCandidates, ScopesKeepWhatTheyName) {
  vault::VaultData v = vault_of({"a", "b", "c", "d"});
  const auto now = testing::at("2024-06-10T12:00:00Z");
  v.password_health.breach_results = {cached("r00", "password", "2024-06-09T11:00:00Z"),  // a day and an hour old
                                      cached("r01", "password", "2024-06-10T00:00:00Z"),  // hours old
                                      cached("r02", "password", "yesterday")};
  auto candidates = collect_password_breach_candidates(v);
  const auto ids = [&](BreachScanRequest request) {
    std::vector<std::string> out;
    for (const auto* c : breach_scan_candidates(candidates, request, now)) out.push_back(c->record_id);
    return out;
  };
  using Ids = std::vector<std::string>;
  // The limit of 1 plays no part here: scoping returns the whole list and the worker cuts the page
  // from it. An unknown scope, as in the next line, acts like "all".
  EXPECT_EQ(ids(req("", 0, 1, "all")), (Ids{"r00", "r01", "r02", "r03"}));
  EXPECT_EQ(ids(req("", 0, 1, "something else")), (Ids{"r00", "r01", "r02", "r03"}));
  EXPECT_EQ(ids(req("r01", 0, 1, "selected")), (Ids{"r01"}));
  EXPECT_EQ(ids(req("", 0, 1, "selected")), Ids{});
  EXPECT_EQ(ids(req("", 0, 1, "unchecked")), (Ids{"r03"}));
  // Only whole days count, and their number must exceed the limit. r00 is 25 hours old, which is 1
  // day and more than 0; r01 is 12 hours old, which is 0 days and stays out. r02's unreadable time
  // and r03's missing one always count as expired, though only r03 is "unchecked".
  EXPECT_EQ(ids(req("", 0, 1, "expired", 0)), (Ids{"r00", "r02", "r03"}));
  EXPECT_EQ(ids(req("", 0, 1, "expired", 2)), (Ids{"r02", "r03"}));
}

// The range service from a table, in memory: every prefix asked for is recorded.
class TableProvider final : public BreachRangeProvider {
 public:
  explicit TableProvider(std::map<std::string, std::uint64_t> breached) {
    for (const auto& [password, count] : breached) {
      RangeSplit s = sha1_range_split(password);
      // Appends instead of assigning, so that passwords which share a prefix end up as lines of
      // one body.
      bodies_[std::string(s.prefix.view())] += std::string(s.suffix.view()) + ":" + std::to_string(count) + "\n";
    }
  }
  RangeResult<std::string> fetch_password_range(std::string_view prefix, const CancelToken& cancel) override {
    std::lock_guard lock(mutex);
    // Recorded before anything else, so an empty `asked` proves that the provider was never
    // called, not merely that it was cancelled.
    asked.emplace_back(prefix);
    if (cancel.cancelled()) return tl::unexpected(RangeFailure{RangeFetchError::Cancelled});
    if (failure) return tl::unexpected(*failure);
    auto it = bodies_.find(std::string(prefix));
    // An unknown prefix gets a well-formed line with a foreign suffix, because validate_range_body
    // refuses an empty body.
    return it == bodies_.end() ? line(kOtherSuffix, "0") : it->second;
  }
  std::mutex mutex;
  std::vector<std::string> asked;
  std::optional<RangeFailure> failure;

 private:
  std::map<std::string, std::string> bodies_;
};

// Gives the worker a fixed clock, the table and the scripted sleeper. The environment from env()
// points back into the fixture, so a test can change `table.failure` or read `progress` around a
// call.
class BreachWorkerTest : public ::testing::Test {
 protected:
  BreachScanEnv env() {
    BreachScanEnv e;
    e.clock = &clock;
    e.provider = [this]() -> Result<std::unique_ptr<BreachRangeProvider>> {
      // The worker owns and destroys the provider it gets for a page, while the tests read the
      // table afterwards. This thin wrapper is what gets destroyed; the table stays with the
      // fixture.
      struct Borrowed final : BreachRangeProvider {
        explicit Borrowed(TableProvider& t) : table(t) {}
        RangeResult<std::string> fetch_password_range(std::string_view p, const CancelToken& c) override {
          return table.fetch_password_range(p, c);
        }
        TableProvider& table;
      };
      return std::make_unique<Borrowed>(table);
    };
    e.sleep = sleeper.sleeper();
    e.progress = [this](std::uint64_t done, std::uint64_t total) { progress.emplace_back(done, total); };
    return e;
  }
  struct FixedClock final : Clock {
    chr::system_clock::time_point now() const override { return testing::at("2024-06-10T12:00:00Z"); }
  } clock;
  // "letmein" is listed with count 0, like a padding line, and must come out as not found although
  // its suffix matches.
  TableProvider table{{{"password", 42}, {"letmein", 0}}};
  ScriptedSleeper sleeper;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
  CancelToken token = CancelToken::make();
};

TEST_F(BreachWorkerTest, OneRequestPerPrefixAndAnEntryPerField) {
  vault::VaultData v = vault_of({"password", "letmein", "password", "unique-and-long"});
  auto page = password_breach_worker(v, req("", 0, 100, "all"), token, env());
  ASSERT_TRUE(page.has_value()) << page.error();
  EXPECT_EQ(table.asked.size(), 3u);  // two fields share "password"
  EXPECT_EQ(std::set<std::string>(table.asked.begin(), table.asked.end()).size(), 3u);
  EXPECT_EQ(page->checked_at, "2024-06-10T12:00:00Z");
  EXPECT_EQ(page->total_fields, 4u);
  EXPECT_EQ(page->processed_fields, 4u);
  EXPECT_EQ(page->next_offset, std::nullopt);
  EXPECT_EQ(page->breached_fields, 2u);
  EXPECT_EQ(page->failed_fields, 0u);
  ASSERT_EQ(page->entries.size(), 4u);
  // Written out in full and positionally, so a change to any member of the entry shows up here.
  const vault::BreachCheckCache breached{"r00", "password", "2024-06-10T12:00:00Z", true, 42,
                                         "pwned-passwords-range-v1", "", "breached", "pwned_passwords",
                                         "2024-01-01T00:00:00Z"};
  EXPECT_EQ(page->entries[0], breached);
  EXPECT_EQ(page->entries[1].status, "not_found");
  EXPECT_EQ(page->entries[1].breach_count, 0u);
  EXPECT_EQ(page->entries[1].breached, false);
  EXPECT_EQ(page->entries[2].breach_count, 42u);
  // Progress counts every field; the pauses come between the groups only.
  EXPECT_EQ(progress, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{1, 4}, {2, 4}, {3, 4}, {4, 4}}));
  // Four fields form three groups, which makes two pauses of 150 ms, 300 ms in all. The table
  // answers at once, so no retry wait is mixed in.
  EXPECT_EQ(sleeper.total(), 2 * kPauseBetweenGroups);
}

TEST_F(BreachWorkerTest, PageBounds) {
  struct Case {
    std::size_t fields;
    BreachScanRequest request;
    std::uint64_t processed;
    std::optional<std::uint64_t> next;
  };
  // With "all", the next offset is offset plus processed: 0 + 2 gives 2, while 2 + 1 reaches the
  // total of 3 and gives none. A limit of 0 counts as 1 and 1000 is cut to 500. With "unchecked"
  // and "expired", stored results drop out of the list, so the offset stays put: "expired" at 0
  // answers 0 again while a field is left.
  const std::vector<Case> cases = {
      {3, req("", 0, 2, "all"), 2, 2},
      {3, req("", 2, 2, "all"), 1, std::nullopt},
      {3, req("", 0, 0, "all"), 1, 1},
      {3, req("", 3, 2, "all"), 0, std::nullopt},
      {3, req("", 99, 2, "all"), 0, std::nullopt},
      {600, req("", 0, 1000, "all"), 500, 500},
      {3, req("", 1, 1, "unchecked"), 1, 1},  // a shrinking list: the next page starts where this one did
      {3, req("", 0, 2, "expired"), 2, 0},
      {3, req("", 0, 3, "unchecked"), 3, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.fields) + " " + c.request.scope + " " + std::to_string(c.request.offset) + "/" +
                 std::to_string(c.request.limit));
    std::vector<std::string> passwords;
    for (std::size_t i = 0; i < c.fields; ++i) passwords.push_back("p" + std::to_string(i));
    // The 500 fields of the large case could ask for up to 499 pauses, about 75 seconds, which the
    // scripted sleeper only records.
    auto page = password_breach_worker(vault_of(passwords), c.request, token, env());
    ASSERT_TRUE(page.has_value()) << page.error();
    EXPECT_EQ(page->total_fields, c.fields);
    EXPECT_EQ(page->processed_fields, c.processed);
    EXPECT_EQ(page->entries.size(), c.processed);
    EXPECT_EQ(page->next_offset, c.next);
  }
}

TEST_F(BreachWorkerTest, FailedRequestsBecomeUnknownEntriesCountedAsFailed) {
  for (RangeFetchError kind :
       {RangeFetchError::RateLimited, RangeFetchError::Unavailable, RangeFetchError::InvalidResponse}) {
    // Stays set for every request, so retries fail the same way and the worker ends up with this
    // error.
    table.failure = RangeFailure{kind, 1};
    auto page = password_breach_worker(vault_of({"password", "x"}), req("", 0, 10, "all"), token, env());
    ASSERT_TRUE(page.has_value()) << page.error();
    EXPECT_EQ(page->failed_fields, 2u);
    EXPECT_EQ(page->breached_fields, 0u);
    for (const auto& e : page->entries) {
      EXPECT_EQ(e.status, "unknown");
      EXPECT_EQ(e.error, range_error_text(kind));
      // Empty rather than false or 0: a failed request says nothing about the password, and must
      // not look like a "not_found".
      EXPECT_EQ(e.breached, std::nullopt);
      EXPECT_EQ(e.breach_count, std::nullopt);
      EXPECT_EQ(e.checked_at, "2024-06-10T12:00:00Z");
    }
  }
}

TEST_F(BreachWorkerTest, ACancelAnywhereEndsThePageWithNothing) {
  // Cancelled before the first group, during the pause after it, and during the retry wait of
  // the page's last group: each answers the cancel, never a page of "cancelled" entries.
  struct Case {
    std::string name;
    std::size_t fields;
    std::optional<RangeFailure> failure;
    std::size_t cancel_after_slices;
    std::size_t slices;
  };
  // A pause of 150 ms is three slices, so a cancel at the second falls inside it. A 30 s wait is
  // 600 slices, so the seventh falls early in the first one.
  const std::vector<Case> cases = {
      {"in the pause between groups", 2, std::nullopt, 2, 2},
      {"in a 30 s wait of the only group", 1, RangeFailure{RangeFetchError::RateLimited, 30}, 7, 7},
      {"in a 30 s wait of the last group", 2, RangeFailure{RangeFetchError::RateLimited, 30}, 600 + 3 + 7, 610},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a new token, as the one before it ended cancelled. The sleeper is reset
    // first and then given this token, or its cancel would go to the old one.
    token = CancelToken::make();
    sleeper = {};
    sleeper.token = token;
    sleeper.cancel_after = c.cancel_after_slices;
    table.failure = c.failure;
    std::vector<std::string> passwords;
    for (std::size_t i = 0; i < c.fields; ++i) passwords.push_back("pw" + std::to_string(i));
    auto page = password_breach_worker(vault_of(passwords), req("", 0, 10, "all"), token, env());
    ASSERT_FALSE(page.has_value());
    EXPECT_EQ(page.error(), kBreachScanCancelled);
    EXPECT_EQ(sleeper.slices.size(), c.slices);
  }
  token = CancelToken::make();
  token.cancel();
  // The cases above left their prefixes here; cleared so that the check below speaks only of the
  // call that starts cancelled.
  table.asked.clear();
  auto page = password_breach_worker(vault_of({"a"}), req("", 0, 10, "all"), token, env());
  ASSERT_FALSE(page.has_value());
  EXPECT_TRUE(table.asked.empty());
}

TEST(BreachMerge, ReplacesAFieldsEntriesAtTheEndAndStampsTheLastPage) {
  vault::PasswordHealthState state;
  state.breach_results = {cached("a", "password", "old1"), cached("b", "password", "keep"), cached("a", "password", "old2")};
  BreachScanPage page;
  page.checked_at = "2024-06-10T12:00:00Z";
  page.next_offset = 5;
  page.entries = {cached("a", "password", "new")};
  // Removes both old entries of "a" and appends the new one after "b", so a field has one entry
  // afterwards, however many it had.
  merge_breach_page(state, page);
  ASSERT_EQ(state.breach_results.size(), 2u);
  EXPECT_EQ(state.breach_results[0].checked_at, "keep");
  EXPECT_EQ(state.breach_results[1].checked_at, "new");
  // A next offset means more pages follow, so the scan is not yet stamped as done.
  EXPECT_EQ(state.last_breach_scan_at, "");
  page.next_offset.reset();
  // Only the stamp is checked after this second merge. The page is passed by non-const reference,
  // so its entries shouldn't be relied on once it has been merged.
  merge_breach_page(state, page);
  EXPECT_EQ(state.last_breach_scan_at, "2024-06-10T12:00:00Z");
}

TEST(BreachPage, AnswersSixKeysInOrderAndTheProgressPayload) {
  // The values fill the members of the base BreachPageSummary first, in their order, and the last
  // braces are the empty entry list.
  BreachScanPage page{"2024-06-10T12:00:00Z", 3, 2, 2, 1, 1, {}};
  json::JsonOut out;
  write_breach_scan_page(out, page);
  // Compared as text, so the order of the keys counts too, and the entries must not appear in the
  // answer.
  EXPECT_EQ(std::string(out.text().data(), out.text().size()),
            R"({"checkedAt":"2024-06-10T12:00:00Z","totalFields":3,"processedFields":2,"nextOffset":2,)"
            R"("breachedFields":1,"failedFields":1})");
  EXPECT_EQ(password_health_progress_payload("breach", 1, 2), R"({"kind":"breach","completed":1,"total":2})");
}

// A user's range check goes to the public range service: the address as the client builds it for
// a prefix, with no setting of its own (nothing is sent).
TEST(PasswordRangeAddress, AUsersCheckGoesToThePublicRangeService) {
  const EnvLookup none = [](const char*) -> std::optional<std::string> { return std::nullopt; };
  // Compares only the built string. The lookup that finds no setting makes range_service_url fall
  // back to its default, to which "/range/" and the prefix are added.
  EXPECT_EQ(password_range_url(services::range_service_url(none), "21BD1"), "https://api.pwnedpasswords.com/range/21BD1");
}

}  // namespace
}  // namespace tessaryn::health
