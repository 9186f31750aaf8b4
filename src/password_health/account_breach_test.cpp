/*
 * Pins down how account breach checks turn vault records into e-mail candidates, ask a range
 * service about them page by page, and fold each page back into the stored state. Pure functions
 * are called directly, while the worker runs against a fake HTTPS service with a fixed clock, so
 * times and request counts can be compared exactly. The fixture's environment map, cancel token
 * and progress list are shared with the worker, and a test changes them before it calls run.
 * Answers are scripted by path, and those paths come from the same hash function the worker's
 * addresses are matched against.
 */
#include "password_health/account_breach.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fakes/fake_services.hpp"
#include "password_health/exposure_client.hpp"
#include "password_health/exposure_settings.hpp"
#include "password_health/health_test_support.hpp"
#include "support/json.hpp"

namespace tessaryn::health {
namespace {

using testing::field;

TEST(NormalizeAccountEmail, TrimsLowersAndRefusesWhatIsNoAddress) {
  // 64 bytes is the longest local part accepted; the table puts one more "l" in front of it to get
  // the refused 65.
  const std::string local64(64, 'l');
  // The parts add up to 63+1+63+1+63+1+60+4 = 256, so a local part of 63 bytes and the "@" make
  // 320, and one of 64 makes 321.
  const std::string long_domain = std::string(63, 'd') + "." + std::string(63, 'd') + "." + std::string(63, 'd') +
                                  "." + std::string(60, 'd') + ".com";  // 256 bytes
  // The inputs cover Unicode spaces (U+3000, U+00A0) as well as ASCII ones at the ends; white
  // space inside the address is refused, not removed. The literal with \x7f is split in two
  // because "c" and "e" are hex digits and would otherwise be read as part of the escape.
  const struct {
    std::string value;
    std::optional<std::string> email;
  } cases[] = {
      {"  Alice.Smith@Example.COM \t", "alice.smith@example.com"},
      {"\u3000BOB@EXAMPLE.ORG\u00a0", "bob@example.org"},
      {"a@b.c", "a@b.c"},
      {"a@sub-domain.example", "a@sub-domain.example"},
      {local64 + "@x.io", local64 + "@x.io"},
      {"l" + local64 + "@x.io", std::nullopt},  // a local part of 65 bytes
      {"@example.com", std::nullopt},
      {"alice@localhost", std::nullopt},  // no dot after "@"
      {"alice@.example.com", std::nullopt},
      {"alice@example.com.", std::nullopt},
      {"alice@example..com", std::nullopt},
      {"alice@-example.com", std::nullopt},
      {"alice@example-.com", std::nullopt},
      {"alice@ex_ample.com", std::nullopt},
      {"alice@b@example.com", std::nullopt},
      {"ali ce@example.com", std::nullopt},
      {"ali\tce@example.com", std::nullopt},
      {"ali\x7f" "ce@example.com", std::nullopt},
      {"alice@", std::nullopt},
      {"", std::nullopt},
      {std::string(63, 'l') + "@" + long_domain, std::string(63, 'l') + "@" + long_domain},  // 320 bytes
      {std::string(64, 'l') + "@" + long_domain, std::nullopt},  // 321 bytes
  };
  // The input is streamed as the failure message, since all rows share this one assertion.
  for (const auto& c : cases) EXPECT_EQ(normalize_account_email(c.value), c.email) << c.value;
  // 320 bytes exactly, with labels that are all valid.
  const std::string domain = std::string(60, 'd') + "." + std::string(60, 'd') + "." + std::string(60, 'd') + "." +
                             std::string(60, 'd') + "." + std::string(11, 'd');  // 255 bytes
  // 64 + 1 + 255 = 320. Here the local part is at its own limit too, so both limits are met at
  // once; the extra "d" below breaks only the total, as the last label grows from 11 to 12 bytes.
  const std::string at320 = std::string(64, 'l') + "@" + domain;
  ASSERT_EQ(at320.size(), 320u);
  EXPECT_EQ(normalize_account_email(at320), at320);
  EXPECT_EQ(normalize_account_email(at320 + "d"), std::nullopt);
}

// Sets just the three members the candidate search needs; the rest of the record keeps its
// defaults.
vault::Record record(std::string id, std::string template_id, std::unordered_map<std::string, std::string> fields) {
  vault::Record r;
  r.id = std::move(id);
  r.template_id = std::move(template_id);
  r.fields = std::move(fields);
  return r;
}

// Five records give two candidates. r1 and r4 drop out because their account field holds no
// address, r0 because its template is missing. r3 is listed before r2 in the vault, so the
// expected order also proves the sort, and its address comes back trimmed and in lower case.
TEST(CollectAccountBreachCandidates, OneAccountFieldPerRecordSortedByIdThenKey) {
  vault::VaultData v;
  vault::Template login;
  login.id = "login";
  login.fields = {field("username", "用户名"), field("email", "邮箱", "email")};
  vault::Template mail;
  mail.id = "mail";
  // Neither the key nor the label is the plain word "email" here, yet the field is expected to
  // count as the record's account field.
  mail.fields = {field("mailbox", "Work E-mail", "email")};
  v.templates = {login, mail};
  v.records = {
      record("r3", "login", {{"email", " Carol@Example.com "}}),
      // The user name is the account field, so the address beside it is never looked at.
      record("r1", "login", {{"username", "alice"}, {"email", "alice@example.com"}}),
      record("r2", "mail", {{"mailbox", "bob@example.com"}}),
      record("r0", "gone", {{"email", "orphan@example.com"}}),  // no such template
      record("r4", "login", {{"username", "not an address"}}),
  };
  v.recycle_bin = {};
  const std::vector<AccountBreachCandidate> expected = {{"r2", "mailbox", "bob@example.com"},
                                                        {"r3", "email", "carol@example.com"}};
  EXPECT_EQ(collect_account_breach_candidates(v), expected);
}

// A vault of `n` login records with the addresses user<i>@example.com, ids sorted as made.
vault::VaultData vault_of(std::size_t n) {
  vault::VaultData v;
  vault::Template login;
  login.id = "login";
  login.fields = {field("email", "邮箱", "email")};
  v.templates = {login};
  for (std::size_t i = 0; i < n; ++i) {
    char id[16];
    // Zero padding makes byte order equal to number order: r0009 sorts before r0010, while r9
    // would sort after r10. The paging test relies on this to predict the first record of a page,
    // and it holds for up to 10000 records.
    std::snprintf(id, sizeof id, "r%04zu", i);
    v.records.push_back(record(id, "login", {{"email", "user" + std::to_string(i) + "@example.com"}}));
  }
  v.password_health.account_breach.enabled = true;
  return v;
}

// Only the hash prefix goes into the path, so two addresses with the same prefix would share one
// scripted path.
std::string range_path(std::string_view base, std::string_view email) {
  return std::string(base) + "/breachedaccount/range/" + std::string(account_range_hash(email).prefix.view());
}
// The wanted suffix is put second, behind a row for another account. A worker that took the first
// row without comparing suffixes would report "Other".
std::string range_body(std::string_view email, Json names) {
  const std::string suffix(account_range_hash(email).suffix.view());
  return Json::array({{{"hashSuffix", std::string(34, 'F')}, {"websites", {"Other"}}},
                      {{"hashSuffix", suffix}, {"websites", std::move(names)}}})
      .dump();
}
// A full breach description as the service sends it. The domain has a capital letter on purpose:
// the worker's result is expected to hold "example.com".
std::string described(std::string name, std::string title) {
  return Json{{"Title", std::move(title)}, {"Name", std::move(name)}, {"Domain", "Example.com"},
              {"BreachDate", "2020-01-01"}, {"AddedDate", "2020-02-01"}, {"DataClasses", {"Email addresses"}},
              {"IsVerified", true}, {"IsFabricated", false}, {"IsSpamList", false}, {"IsMalware", false},
              {"IsStealerLog", false}}
      .dump();
}

// Members are built in the order they are declared, and that order matters: vars reads from fakes,
// and env takes the address of clock and captures this. Each test gets a fresh fixture, so request
// counts start at zero.
class AccountBreachWorkerTest : public ::testing::Test {
 protected:
  fakes::FakeServices fakes{fakes::FakeServices::Scheme::https};
  std::map<std::string, std::string> vars = fakes.environment();
  FixedClock clock{testing::at("2026-05-01T10:00:00Z")};
  std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
  // The lookup reads vars at the time of the call, so a test can replace a service address after
  // the fixture is built and before run.
  AccountBreachEnv env{&clock,
                       [this](const char* name) -> std::optional<std::string> {
                         auto found = vars.find(name);
                         if (found == vars.end()) return std::nullopt;
                         return found->second;
                       },
                       [this](std::uint64_t done, std::uint64_t total) { progress.emplace_back(done, total); }};
  CancelToken cancel = CancelToken::make();
  const std::string proxy = "/keys/v1/exposure";

  // Passes the fixture's own token and environment, which is why cancelling the member before the
  // call is seen by the worker.
  Result<AccountBreachPage> run(const vault::VaultData& v, AccountBreachScanRequest request) {
    return account_breach_worker(v, request, cancel, env);
  }
  std::size_t requests_to(const std::string& path) {
    std::size_t n = 0;
    // The comparison adds 1 for a match and 0 otherwise; paths are compared whole, not by prefix.
    for (const auto& r : fakes.requests()) n += r.path == path;
    return n;
  }
};

// With 450 accounts a page holds at most 200: a limit of 500 is cut to 200 and a limit of 0 is
// raised to 1. An offset at or past the end gives an empty page without a next offset, not an
// error.
TEST_F(AccountBreachWorkerTest, PagesAreCutByOffsetAndLimit) {
  const vault::VaultData v = vault_of(450);
  const struct {
    std::uint64_t offset, limit, processed;
    std::optional<std::uint64_t> next;
  } cases[] = {{0, 500, 200, 200}, {200, 200, 200, 400}, {400, 200, 50, std::nullopt},
               {0, 0, 1, 1},       {450, 10, 0, std::nullopt}, {9000, 10, 0, std::nullopt}};
  for (const auto& c : cases) {
    auto page = run(v, {"", c.offset, c.limit});
    ASSERT_TRUE(page) << page.error();
    EXPECT_EQ(page->checked_at, "2026-05-01T10:00:00Z");
    EXPECT_EQ(page->total_fields, 450u);
    EXPECT_EQ(page->processed_fields, c.processed) << c.offset << "+" << c.limit;
    EXPECT_EQ(page->next_offset, c.next) << c.offset << "+" << c.limit;
    ASSERT_EQ(page->results.size(), c.processed);
    // The fake knows no address, so every account of the page is asked and none is found.
    EXPECT_EQ(page->failed_fields, 0u);
    // An empty page has no front element to look at, so the check of the first record is left out
    // for offsets 450 and 9000.
    if (c.processed > 0) {
      char id[16];
      // Offset 400 must begin with r0400, because position and id number are the same in this
      // vault.
      std::snprintf(id, sizeof id, "r%04llu", static_cast<unsigned long long>(c.offset));
      EXPECT_EQ(page->results.front().record_id, id);
      EXPECT_EQ(page->results.front().status, "not_found");
    }
  }
  // 200 + 200 + 50 + 1 + 0 + 0 = 451, one range request per processed account and none for the
  // empty pages.
  EXPECT_EQ(fakes.requests().size(), 451u);
}

// The record filter applies before counting, so the total is 1 and not 3. An unknown id is an
// empty page, not an error, and costs no request: the single one counted belongs to the first run.
TEST_F(AccountBreachWorkerTest, RecordIdKeepsOnlyThatRecord) {
  const vault::VaultData v = vault_of(3);
  auto one = run(v, {"r0001", 0, 10});
  ASSERT_TRUE(one);
  EXPECT_EQ(one->total_fields, 1u);
  EXPECT_EQ(one->next_offset, std::nullopt);
  auto none = run(v, {"nothing", 0, 10});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->total_fields, 0u);
  EXPECT_EQ(none->next_offset, std::nullopt);
  EXPECT_EQ(fakes.requests().size(), 1u);
}

TEST_F(AccountBreachWorkerTest, DescriptionsAreFetchedOncePerNameAndNeverForAStoredOne) {
  vault::VaultData v = vault_of(3);
  // This description is already in the vault, so the worker has to use it instead of asking for
  // "Stored".
  v.password_health.breach_event_metadata = {
      {"Stored", "Stored title", "stored.example", "2019-01-01", "2019-01-02", {}, false, false, false, false, false,
       "hibp-account-range-v1"}};
  const char* emails[] = {"user0@example.com", "user1@example.com", "user2@example.com"};
  // user0 lists Fresh, Stored and Renamed; user1 lists Fresh and Renamed; user2 is in no breach.
  fakes.script("GET", range_path(proxy, emails[0]), {200, range_body(emails[0], {"Stored", "Renamed", "Fresh"})});
  // The names come in a different order than for user0, and the results must still be in byte
  // order for both accounts.
  fakes.script("GET", range_path(proxy, emails[1]), {200, range_body(emails[1], {"Fresh", "Renamed"})});
  fakes.script("GET", range_path(proxy, emails[2]), {200, range_body(emails[2], Json::array())});
  fakes.script("GET", proxy + "/breach/Fresh", {200, described("Fresh", "Fresh title")});
  // Asked for Renamed, the service describes another name: kept under its own name only.
  fakes.script("GET", proxy + "/breach/Renamed", {200, described("Other", "Other title")}, 2);

  auto page = run(v, {"", 0, 10});
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ(page->breached_fields, 2u);
  EXPECT_EQ(page->failed_fields, 0u);
  ASSERT_EQ(page->results.size(), 3u);
  const auto& first = page->results[0];
  EXPECT_EQ(first.status, "breached");
  EXPECT_EQ(first.provider_version, "hibp-account-range-v1");
  EXPECT_EQ(first.checked_at, "2026-05-01T10:00:00Z");
  ASSERT_EQ(first.breaches.size(), 3u);  // byte order: Fresh, Renamed, Stored
  EXPECT_EQ(first.breaches[0].breach_title, "Fresh title");
  EXPECT_EQ(first.breaches[0].breach_domain, "example.com");
  EXPECT_EQ(first.breaches[0].data_classes, std::vector<std::string>{"Email addresses"});
  EXPECT_TRUE(first.breaches[0].is_verified);
  // What a breach looks like when no description fits: the name doubles as the title, and the
  // other members stay empty or false.
  const vault::AccountBreachMatch undescribed{"Renamed", "Renamed", {}, {}, {}, {}, false, false, false, false, false};
  EXPECT_EQ(first.breaches[1], undescribed);
  EXPECT_EQ(first.breaches[2].breach_title, "Stored title");
  // The second account gets the same title although Fresh was requested just once, so the first
  // answer was kept for the rest of the page.
  EXPECT_EQ(page->results[1].breaches[0].breach_title, "Fresh title");
  EXPECT_EQ(page->results[1].breaches[1], undescribed);
  EXPECT_EQ(page->results[2].status, "not_found");
  EXPECT_TRUE(page->results[2].breaches.empty());

  EXPECT_EQ(requests_to(proxy + "/breach/Fresh"), 1u);
  EXPECT_EQ(requests_to(proxy + "/breach/Renamed"), 2u);  // asked again by the next account
  EXPECT_EQ(requests_to(proxy + "/breach/Stored"), 0u);
  std::vector<std::string> names;
  for (const auto& d : page->descriptions) names.push_back(d.name);
  // Sorted first, so the check does not depend on the order in which the page lists its
  // descriptions.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Fresh", "Other", "Stored"}));
  // Progress is reported after each account, and one without a breach counts like the others.
  EXPECT_EQ(progress, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{1, 3}, {2, 3}, {3, 3}}));
}

// Each of the five accounts gets its own kind of failure. The page itself still succeeds, and
// every failure shows up as status "unknown" with an error text on its account.
TEST_F(AccountBreachWorkerTest, RangeFailuresAreTheAccountsResultAndTheNextAccountIsAskedAtOnce) {
  vault::VaultData v = vault_of(5);
  v.password_health.account_breach.provider = "hibp_api_key";
  v.password_health.account_breach.hibp_api_key = "the-key";
  const std::string base = "/breach/v3";
  // One digit less than the 34 of a well-formed account suffix, which makes the whole answer
  // invalid.
  const std::string short_suffix = Json::array({{{"hashSuffix", std::string(33, 'A')}, {"websites", {"X"}}}}).dump();
  const struct {
    fakes::FakeAnswer answer;
    const char* error;
  } cases[] = {
      {{429, "", "application/json", {{"Retry-After", "30"}}}, "rate_limited"},
      {{401, ""}, "not_configured"},
      {{503, ""}, "network_unavailable"},
      {{200, ""}, "invalid_response"},
      {{200, short_suffix}, "invalid_response"},
  };
  // Case i is scripted for user<i>, and ids are sorted as made, so results[i] below belongs to
  // cases[i].
  for (std::size_t i = 0; i < std::size(cases); ++i)
    fakes.script("GET", range_path(base, "user" + std::to_string(i) + "@example.com"), cases[i].answer);
  auto page = run(v, {"", 0, 10});
  ASSERT_TRUE(page) << page.error();
  ASSERT_EQ(page->results.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(page->results[i].status, "unknown") << i;
    EXPECT_EQ(page->results[i].error, cases[i].error) << i;
  }
  EXPECT_EQ(page->failed_fields, 5u);
  EXPECT_EQ(fakes.requests().size(), 5u);  // one each: no retry after the 429
}

// A missing API key and a proxy address that is not https have different errors. Both are found
// while the client is set up, so they fail the page instead of marking accounts as unknown.
TEST_F(AccountBreachWorkerTest, ClientFailuresEndThePageBeforeAnyRequest) {
  vault::VaultData v = vault_of(2);
  v.password_health.account_breach.provider = "hibp_api_key";
  auto missing = run(v, {"", 0, 10});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), kAccountBreachApiKeyMissing);
  v.password_health.account_breach.provider = "tessaryn_proxy";
  vars["TESSARYN_KEY_SERVICE_URL"] = "http://127.0.0.1:1/keys";
  auto plain = run(v, {"", 0, 10});
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error(), kAccountBreachProviderUnavailable);
  EXPECT_TRUE(fakes.requests().empty());
}

// Cancelling fails the whole page: no partial results come back, and no account is recorded as
// unknown.
TEST_F(AccountBreachWorkerTest, ACancelledTokenEndsThePage) {
  const vault::VaultData v = vault_of(2);
  cancel.cancel();
  auto page = run(v, {"", 0, 10});
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error(), kAccountBreachScanCancelled);
  EXPECT_TRUE(fakes.requests().empty());
}

vault::BreachEventMetadata meta(std::string name, std::string title) {
  vault::BreachEventMetadata m;
  m.name = std::move(name);
  m.title = std::move(title);
  return m;
}

// Replacing means removing the old entry and appending the new one, so r1 moves behind r2 and "A"
// behind "B". Entries the page does not mention stay.
TEST(MergeAccountBreachPage, ReplacesByAccountAndNameAndStampsTheLastPage) {
  vault::PasswordHealthState state;
  state.account_breach_results = {{"r1", "email", "old", "not_found", {}, "v", ""},
                                  {"r2", "email", "old", "not_found", {}, "v", ""}};
  state.breach_event_metadata = {meta("A", "old"), meta("B", "kept")};
  AccountBreachPage page;
  page.checked_at = "2026-05-01T10:00:00Z";
  // A next offset marks a page that is not the last, so the time of the last scan must stay empty
  // after this merge.
  page.next_offset = 5;
  page.results = {{"r1", "email", "new", "breached", {}, "v", ""}};
  page.descriptions = {meta("A", "new"), meta("C", "fresh")};
  merge_account_breach_page(state, page);
  ASSERT_EQ(state.account_breach_results.size(), 2u);
  EXPECT_EQ(state.account_breach_results[0].record_id, "r2");
  EXPECT_EQ(state.account_breach_results[1].checked_at, "new");
  std::vector<std::string> titles;
  for (const auto& d : state.breach_event_metadata) titles.push_back(d.name + ":" + d.title);
  EXPECT_EQ(titles, (std::vector<std::string>{"B:kept", "A:new", "C:fresh"}));
  EXPECT_EQ(state.last_account_breach_scan_at, "");
  // No next offset and no results: merging this page changes nothing but the time of the last
  // scan.
  AccountBreachPage last;
  last.checked_at = "2026-05-01T11:00:00Z";
  merge_account_breach_page(state, last);
  EXPECT_EQ(state.last_account_breach_scan_at, "2026-05-01T11:00:00Z");
}

}  // namespace
}  // namespace tessaryn::health
