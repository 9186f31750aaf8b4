// The dispatcher's handlers over a small unlocked vault: matching, grants, fill, copy and the
// clipboard clearer, with a fake clipboard and window and a set clock.
#include <atomic>
#include <functional>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "browser_integration/bridge_test_support.hpp"
#include "browser_integration/clipboard.hpp"
#include "browser_integration/dispatcher.hpp"
#include "browser_integration/fill_decisions.hpp"
#include "browser_integration/grants.hpp"
#include "browser_integration/matching.hpp"
#include "browser_integration/registration.hpp"
#include "browser_integration/token.hpp"
#include "vault/store/session_test_support.hpp"
#include "support/json.hpp"

namespace tessaryn::browser_integration {
namespace {

// The id is copied into the record, not moved, because the title is built from it on the next
// line: record("fresh", ...) is titled "T-fresh", which the question tests expect to see.
vault::Record record(std::string id, std::unordered_map<std::string, std::string> fields) {
  vault::Record r;
  r.id = id;
  r.title = "T-" + id;
  r.project_id = "p1";
  r.fields = std::move(fields);
  return r;
}

// For urls that normalise: the EXPECT reports a failure but does not stop, and the result is
// dereferenced right after it.
url::NormalizedUrl page(std::string_view text) {
  auto p = url::normalize_page_url(text);
  EXPECT_TRUE(p) << text;
  return *p;
}

// One record against one page; match_type is the text form of the mode that matched.
struct MatchCase {
  const char* name;
  vault::Record rec;
  const char* page;
  const char* match_type;  // nullptr: no match
};

TEST(MatchRecordToPage, EachModeOnItsEdges) {
  const std::vector<MatchCase> cases = {
      {"host same", record("a", {{"url", "https://www.example.com/login"}}), "https://www.example.com/other", "exacthost"},
      {"host ignores scheme and port", record("a", {{"url", "http://www.example.com:8080/"}}), "https://www.example.com/", "exacthost"},
      {"host other subdomain", record("a", {{"url", "https://www.example.com/"}}), "https://shop.example.com/", nullptr},
      {"other registrable domain", record("a", {{"url", "https://www.example.com/"}, {"browser_match_mode", "base_domain"}}), "https://www.example.org/", nullptr},
      {"base sibling", record("a", {{"url", "https://accounts.example.com/"}, {"browser_match_mode", "base_domain"}}), "https://shop.example.com/", "basedomain"},
      {"base on ip never", record("a", {{"url", "https://10.0.0.1/"}, {"browser_match_mode", "base_domain"}}), "https://10.0.0.1/", nullptr},
      {"origin same", record("a", {{"url", "https://www.example.com/x"}, {"browser_match_mode", "exact_origin"}}), "https://www.example.com/y", "exactorigin"},
      {"origin other scheme", record("a", {{"url", "https://www.example.com/x"}, {"browser_match_mode", "exact_origin"}}), "http://www.example.com/x", nullptr},
      {"url same", record("a", {{"url", "https://www.example.com/login?q=1"}, {"browser_match_mode", "exact_url"}}), "https://www.example.com/login", "exacturl"},
      {"url other path", record("a", {{"url", "https://www.example.com/login"}, {"browser_match_mode", "exact_url"}}), "https://www.example.com/signin", nullptr},
      {"equivalent listed with dot and case", record("a", {{"url", "https://other.test/"}, {"browser_match_mode", "equivalent_domain"}, {"browser_equivalent_domains", " bad..x.,, WWW.EXAMPLE.COM. "}}), "https://www.example.com/", "equivalentdomain"},
      {"equivalent listed as url", record("a", {{"url", "https://other.test/"}, {"browser_match_mode", "equivalent_domain"}, {"browser_equivalent_domains", "https://www.example.com/login"}}), "https://www.example.com/", "equivalentdomain"},
      {"equivalent empty list never own host", record("a", {{"url", "https://www.example.com/"}, {"browser_match_mode", "equivalent_domain"}}), "https://www.example.com/", nullptr},
      {"never", record("a", {{"url", "https://www.example.com/"}, {"browser_match_mode", "never_match"}}), "https://www.example.com/", nullptr},
      {"mode in other case falls back", record("a", {{"url", "https://www.example.com/"}, {"browser_match_mode", " Exact_Origin"}}), "http://www.example.com/", "exacthost"},
      {"blank url uses login_url", record("a", {{"url", "   "}, {"login_url", "https://www.example.com/"}}), "https://www.example.com/", "exacthost"},
      {"no url field", record("a", {{"username", "u"}}), "https://www.example.com/", nullptr},
      {"url not normalisable", record("a", {{"url", "ftp://www.example.com/"}}), "https://www.example.com/", nullptr},
      {"ip other scheme", record("a", {{"url", "http://192.168.1.5:8080/a"}}), "https://192.168.1.5:8080/a", nullptr},
      {"ip other path", record("a", {{"url", "http://192.168.1.5:8080/a"}}), "http://192.168.1.5:8080/b", "exacthost"},
      {"ip other port", record("a", {{"url", "http://192.168.1.5:8080/a"}}), "http://192.168.1.5:8081/a", nullptr},
  };
  for (const MatchCase& c : cases) {
    auto match = match_record_to_page(c.rec, page(c.page));
    if (c.match_type == nullptr) {
      EXPECT_FALSE(match) << c.name;
    } else {
      // ASSERT, since the next line reads through the match. A failure here ends the whole table,
      // so the rows after it are not tried.
      ASSERT_TRUE(match) << c.name;
      EXPECT_EQ(match_type_text(match->mode), c.match_type) << c.name;
    }
  }
}

// A desktop in memory: the three callbacks raise the window, read the clipboard and write it, in
// that order. They capture `this`, so the object has to stay where it was built while anything
// holds `desktop`; the mutex member already rules out copying and moving.
class FakeDesktop {
 public:
  BridgeDesktop desktop{
      [this] { shown.fetch_add(1); },
      [this]() -> Result<SecretString> {
        std::lock_guard lock(mutex);
        if (!text) return fail("no text");
        return SecretString(*text);
      },
      [this](std::string_view t) -> Status {
        // Called before the mutex is taken, so a hook may look at the clipboard itself without
        // deadlocking on it. It also runs when the write is then set to fail.
        if (on_write) on_write();
        std::lock_guard lock(mutex);
        if (fail_writes) return fail("denied");
        text = std::string(t);
        ++writes;
        return ok();
      }};
  std::optional<std::string> clipboard() {
    std::lock_guard lock(mutex);
    return text;
  }
  void set(std::string t) {
    std::lock_guard lock(mutex);
    text = std::move(t);
  }
  std::mutex mutex;
  // Empty until something is written or set, and reading then fails. That differs from an empty
  // string, which is what a cleared clipboard holds.
  std::optional<std::string> text;
  bool fail_writes = false;
  std::function<void()> on_write;
  int writes = 0;
  std::atomic<int> shown{0};
};

// An unlocked vault, a bridge and a clearer on one shared clock, so advancing world.clock ages
// grants, questions and clipboard entries together. The order of the members matters: the bridge
// is built from the world's clock, and the clearer from that clock and the fake desktop.
class BridgeHandlersTest : public ::testing::Test {
 protected:
  vault::testing::SessionWorld world;
  BrowserBridgeState bridge{world.clock};
  FakeDesktop fake;
  ClipboardClearer clearer{fake.desktop, world.clock};

  void SetUp() override {
    ASSERT_TRUE(world.create());
    ASSERT_TRUE(world.unlock());
    // Ties the bridge to the vault lock: once the session is dropped, the grants and the questions
    // in them go too. Without this hook grants would outlive lock_vault, and the tests that expect
    // "grant_invalid_or_used" after a lock would get another answer.
    world.state.features.on_drop(vault::DropStage::after_session, [this] { clear_bridge_state(bridge); });
    // On the login page "host" matches by host, "base" and "empty" by base domain, "foreign" and
    // "fresh" not at all. "base" keeps its values under other names, with an empty password beside
    // a filled secret, to exercise the aliases; "empty" has no value to give. Tests also rely on
    // the order: "host" is first and "base" second.
    world.with_session([](vault::VaultSession& s) {
      // The first three were allowed "always" on the login page before; "fresh" never was.
      s.data.records = {
          record("host", {{"url", "https://www.example.com/login"}, {"username", "alice"}, {"password", "pw-host"},
                          {"browser_fill_allowed_origins", "https://www.example.com"}}),
          record("base", {{"url", "https://accounts.example.com/"}, {"browser_match_mode", "base_domain"},
                          {"email", "b@example.com"}, {"password", ""}, {"secret", "pw-secret"},
                          {"browser_fill_allowed_origins", "https://shop.example.com\nhttps://www.example.com"}}),
          record("empty", {{"url", "https://other.example.com/"}, {"browser_match_mode", "base_domain"},
                           {"browser_fill_allowed_origins", "https://www.example.com"}}),
          record("foreign", {{"url", "https://www.example.org/"}, {"username", "x"}, {"password", "y"}}),
          record("fresh", {{"url", "https://fresh.example.com/"}, {"username", "carol"}, {"password", "pw-fresh"}}),
      };
    });
  }

  // Built anew for each request from the same long-lived parts, so state carries over between
  // calls through the bridge, the vault and the clearer. No event sink is given here, so an asked
  // question shows itself in these tests by the raised window and the listing.
  BridgeDispatchContext context() {
    return {.vault = &world.state, .state = &bridge, .desktop = &fake.desktop, .clearer = &clearer,
            .data_dir = world.dir.path() + "/data"};
  }

  Result<BridgeOutcome> ask(const BrowserRequest& r) { return dispatch_bridge_request(context(), r); }
  // Folds status and error into one string, so a table row can name its expected answer without
  // saying whether that is a success or a refusal.
  std::string code(const BrowserRequest& r) {
    auto answer = ask(r);
    return answer ? answer->status : answer.error();
  }

  // The summaries of the page, by record id.
  std::map<std::string, Json> summaries(std::string url = "https://www.example.com/login", Json payload = Json::object()) {
    // Every call is a real match and issues new grants. Those of earlier calls stay valid until
    // they expire, so a test may collect grants from several calls and spend them later.
    auto answer = ask(request("match_summaries", std::move(payload), std::move(url)));
    EXPECT_TRUE(answer) << (answer ? "" : answer.error());
    std::map<std::string, Json> out;
    if (answer)
      for (const Json& s : answer->payload["records"]) out[s["recordId"].get<std::string>()] = s;
    return out;
  }
  // The guard is a temporary that lives to the end of this expression, so the count is read under
  // the lock and the lock is free again for the next request.
  std::size_t grant_count() { return (*bridge.grants.lock())->size(); }
};

// The records of SetUp seen from the login page, then from a page with risks of its own, then from
// a page nothing matches.
TEST_F(BridgeHandlersTest, MatchSummariesRisksWarningsAndGrants) {
  auto answer = ask(request("match_summaries"));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, "matches_found");
  EXPECT_EQ(answer->payload["origin"], "https://www.example.com");
  EXPECT_EQ(answer->payload["warnings"], Json::array());
  const Json& records = answer->payload["records"];
  ASSERT_EQ(records.size(), 3u);  // stored order; the foreign domain gets nothing
  EXPECT_EQ(records[0]["recordId"], "host");
  EXPECT_EQ(records[0]["risk"], "normal");
  EXPECT_EQ(records[0]["username"], "alice");
  EXPECT_EQ(records[0]["matchType"], "exacthost");
  EXPECT_EQ(records[1]["recordId"], "base");
  EXPECT_EQ(records[1]["risk"], "confirm");
  EXPECT_EQ(records[1]["username"], "b@example.com");
  EXPECT_EQ(records[2]["recordId"], "empty");
  EXPECT_EQ(records[2]["username"], "");
  std::set<std::string> ids;
  for (const Json& s : records)
    for (const char* key : {"grantId", "usernameGrantId", "passwordGrantId"}) ids.insert(s[key].get<std::string>());
  // Three matching records with three grants each, for the fill, the user name and the password.
  // Nine different ids mean that spending one grant leaves the record's other two usable.
  EXPECT_EQ(ids.size(), 9u);
  EXPECT_EQ(grant_count(), 9u);

  auto http = ask(request("match_summaries", Json{{"actionOrigin", "https://login.example.net/"}},
                          "http://www.example.com/login"));
  ASSERT_TRUE(http);
  // A form posting to another site is only a warning at this stage, and the summaries are still
  // answered. It is request_fill that refuses such a form.
  EXPECT_EQ(http->payload["warnings"], (Json{"insecure_http", "cross_origin_form_action"}));
  // The risk comes from the page here, so it covers even "host", which was normal on the https
  // page.
  for (const Json& s : http->payload["records"]) EXPECT_EQ(s["risk"], "high");

  // Finding nothing is an answer with an empty list, not an error.
  auto none = ask(request("match_summaries", Json::object(), "https://nothing.test/"));
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, "no_matches");
  EXPECT_EQ(none->payload["records"], Json::array());
}

// One record per row, matched from the row's page: the risk the summary carries and the page's
// warnings, in their fixed order.
TEST_F(BridgeHandlersTest, RiskAndWarningsFollowThePageAndTheMatch) {
  // The rows show three levels: "normal" when record and page share the origin, "confirm" when the
  // match is looser than that on a page without warnings, and "high" when the page carries a
  // warning, even where the record is stored for that very address. The record's own scheme raises
  // no warning: an http record on an https page gives "confirm" with an empty list.
  struct Case {
    const char* name;
    vault::Record rec;
    const char* page;
    Json payload;
    const char* risk;
    Json warnings;
  };
  const std::vector<Case> cases = {
      {"same origin", record("r", {{"url", "https://www.example.com/"}}), "https://www.example.com/login",
       Json::object(), "normal", Json::array()},
      {"http record on the https page", record("r", {{"url", "http://www.example.com/"}}),
       "https://www.example.com/login", Json::object(), "confirm", Json::array()},
      {"base domain sibling", record("r", {{"url", "https://accounts.example.com/"}, {"browser_match_mode", "base_domain"}}),
       "https://shop.example.com/", Json::object(), "confirm", Json::array()},
      {"equivalent domain",
       record("r", {{"url", "https://other.test/"}, {"browser_match_mode", "equivalent_domain"},
                    {"browser_equivalent_domains", "www.example.com"}}),
       "https://www.example.com/", Json::object(), "confirm", Json::array()},
      {"http page", record("r", {{"url", "http://www.example.com/"}}), "http://www.example.com/", Json::object(),
       "high", Json{"insecure_http"}},
      {"ip page", record("r", {{"url", "https://192.168.1.5/"}}), "https://192.168.1.5/", Json::object(), "high",
       Json{"ip_address_login"}},
      {"other port", record("r", {{"url", "https://www.example.com:8443/"}}), "https://www.example.com:8443/",
       Json::object(), "high", Json{"non_default_port"}},
      {"punycode host", record("r", {{"url", "https://xn--mnchen-3ya.de/"}}), "https://xn--mnchen-3ya.de/",
       Json::object(), "high", Json{"idn_or_punycode"}},
      {"everything at once", record("r", {{"url", "http://127.0.0.1:8080/"}}), "http://127.0.0.1:8080/",
       Json{{"actionOrigin", "https://login.example.net/"}}, "high",
       Json{"insecure_http", "ip_address_login", "non_default_port", "cross_origin_form_action"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the whole list, so exactly one summary can come back and its risk belongs to this
    // row.
    world.with_session([&](vault::VaultSession& s) { s.data.records = {c.rec}; });
    // Normalised first because the dispatcher turns away a page url that is not in canonical form;
    // the row would then fail on its spelling and never reach the risk.
    const url::NormalizedUrl p = page(c.page);
    auto answer = ask(request("match_summaries", c.payload, p.normalized));
    ASSERT_TRUE(answer) << answer.error();
    ASSERT_EQ(answer->payload["records"].size(), 1u);
    EXPECT_EQ(answer->payload["records"][0]["risk"], c.risk);
    EXPECT_EQ(answer->payload["warnings"], c.warnings);
    EXPECT_EQ(answer->payload["origin"], p.origin);
  }
}

TEST_F(BridgeHandlersTest, MatchSummariesRefusalsLeaveNoGrants) {
  // An unreadable form target is refused before any grant exists.
  EXPECT_EQ(code(request("match_summaries", Json{{"actionOrigin", "javascript:alert(1)"}})), "url_scheme_not_allowed");
  // Counted before any successful match in this test, so a single grant issued ahead of the
  // refusal would show here.
  EXPECT_EQ(grant_count(), 0u);
  // A blank target is the page itself.
  EXPECT_EQ(ask(request("match_summaries", Json{{"actionOrigin", "  "}}))->payload["warnings"], Json::array());
  // A page that is not in its canonical form is refused before any handler.
  EXPECT_EQ(code(request("match_summaries", Json::object(), "HTTPS://WWW.example.com/login")), "url_not_normalized");
  // Generating a password needs no vault, yet it gets the same refusal, which shows that the url
  // check belongs to the dispatcher and not to the matching handler.
  EXPECT_EQ(code(request("generate_password", Json::object(), "HTTPS://WWW.example.com/login")), "url_not_normalized");
  // The interface lock is a flag on a session that is still there, so this refusal has its own
  // text, different from that of a vault without a session.
  world.with_session([](vault::VaultSession& s) { s.interface_locked = true; });
  EXPECT_EQ(code(request("match_summaries")), "应用界面已锁定");
}

// Of the nine grants one is spent at the deadline. A second later the next match removes the eight
// expired ones and issues nine new ones, which is why the count at the end is nine and not
// seventeen.
TEST_F(BridgeHandlersTest, ExpiredGrantsGoAtTheNextMatch) {
  auto first = summaries();
  world.clock.advance(std::chrono::seconds(kGrantLifetimeSeconds));
  // Exactly at expires_at a grant stays and is accepted.
  EXPECT_EQ(code(request("request_fill", Json{{"grantId", first["host"]["grantId"]}})), "fill_authorized");
  world.clock.advance(std::chrono::seconds(1));
  (void)summaries();
  // This answer means the grant is gone from the map. Had the match left it there, presenting it
  // would have given "context_changed".
  EXPECT_EQ(code(request("request_fill", Json{{"grantId", first["host"]["usernameGrantId"]}})), "grant_invalid_or_used");
  EXPECT_EQ(grant_count(), 9u);
}

// Each row spends one fresh grant of record `rec` with the request the row makes, then presents it
// again from the right context.
struct GrantCase {
  const char* name;
  const char* rec;
  const char* type;
  Json payload;  // "grantId" added
  std::string url = "https://www.example.com/login";
  std::int64_t tab = 7;
  std::int64_t frame = 0;
  const char* answer;
};

// The rows fail at different depths: a wrong tab, frame or origin at the context check, a foreign
// form or a bad field after the grant was taken, an empty value only after the record was read.
// The grant leaves the map before any of these answers is given, so the second try always gets the
// same refusal.
TEST_F(BridgeHandlersTest, GrantsAreSpentOnceWhateverTheAnswer) {
  const std::vector<GrantCase> cases = {
      {"fill", "host", "request_fill", Json::object(), "https://www.example.com/login", 7, 0, "fill_authorized"},
      {"other tab", "host", "request_fill", Json::object(), "https://www.example.com/login", 8, 0, "context_changed"},
      {"other frame", "host", "copy_field", Json{{"field", "password"}}, "https://www.example.com/login", 7, 3, "context_changed"},
      {"other origin", "base", "request_fill", Json{{"riskConfirmed", true}}, "https://shop.example.com/", 7, 0, "context_changed"},
      {"cross-origin form", "host", "request_fill", Json{{"actionOrigin", "https://evil.test/"}}, "https://www.example.com/login", 7, 0, "cross_origin_form_action_blocked"},
      {"related record allowed always", "base", "request_fill", Json::object(), "https://www.example.com/login", 7, 0, "fill_authorized"},
      {"copy other field", "host", "copy_field", Json{{"field", "email"}}, "https://www.example.com/login", 7, 0, "copy_field_invalid"},
      {"copy no field", "host", "copy_field", Json{{"field", 3}}, "https://www.example.com/login", 7, 0, "copy_field_missing"},
      {"copy empty", "empty", "copy_field", Json{{"field", "username"}}, "https://www.example.com/login", 7, 0, "copy_value_empty"},
      {"copy", "host", "copy_field", Json{{"field", "username"}}, "https://www.example.com/login", 7, 0, "clipboard_copied"},
  };
  for (const GrantCase& c : cases) {
    // A fresh match for every row, so no row depends on what an earlier one spent. The clock
    // stands still during the loop, so no expiry can mix into the answers.
    const std::string id = summaries()[c.rec]["grantId"];
    Json payload = c.payload;
    payload["grantId"] = id;
    EXPECT_EQ(code(request(c.type, payload, c.url, c.tab, c.frame)), c.answer) << c.name;
    // Back on the login page with the default tab and frame, so the refusal cannot be blamed on
    // the context: a grant presented once from the wrong place is lost for the right one too.
    EXPECT_EQ(code(request(c.type, payload)), "grant_invalid_or_used") << c.name;
  }
  // From another extension, and one second past its lifetime with no match in between.
  {
    const std::string id = summaries()["host"]["grantId"];
    BrowserRequest other = request("request_fill", Json{{"grantId", id}});
    // The id is changed on an otherwise valid request, so the extension is the only part of the
    // context that differs.
    other.extension_id = "abcdefghijklmnopabcdefghijklmnop";
    EXPECT_EQ(code(other), "context_changed");
    EXPECT_EQ(code(request("request_fill", Json{{"grantId", id}})), "grant_invalid_or_used");
  }
  {
    const std::string id = summaries()["host"]["grantId"];
    // With no match in between, the expired grant is still in the map. Presenting it therefore
    // gives "context_changed" and erases it, and the second try finds nothing.
    world.clock.advance(std::chrono::seconds(kGrantLifetimeSeconds + 1));
    EXPECT_EQ(code(request("request_fill", Json{{"grantId", id}})), "context_changed");
    EXPECT_EQ(code(request("request_fill", Json{{"grantId", id}})), "grant_invalid_or_used");
  }
  // A grantId that is a number and a payload that is an array both count as no grant at all, and
  // are refused before the map is looked at.
  EXPECT_EQ(code(request("request_fill", Json{{"grantId", 5}})), "grant_missing");
  EXPECT_EQ(code(request("copy_field", Json::array())), "grant_missing");
}

TEST_F(BridgeHandlersTest, FillAndCopyAnswerTheAliasedValues) {
  auto s = summaries();
  // "base" has an empty password and a filled secret, and an email but no user name: the lookup
  // passes over the empty field to the next alias. riskConfirmed has no part in the answer; the
  // record's kept site is what lets it through without a question.
  auto fill = ask(request("request_fill", Json{{"grantId", s["base"]["grantId"]}, {"riskConfirmed", true}}));
  ASSERT_TRUE(fill);
  // The whole payload is compared, so a field added to the fill answer fails here. The 5 is the
  // lifetime in seconds of a fill answer, written out because its constant is private to
  // grants.cpp.
  EXPECT_EQ(fill->payload, (Json{{"autoSubmit", false},
                                 {"expiresAt", unix_now_secs(world.clock) + 5},
                                 {"password", "pw-secret"},
                                 {"username", "b@example.com"}}));
  auto copy = ask(request("copy_field", Json{{"grantId", s["base"]["passwordGrantId"]}, {"field", "password"}}));
  ASSERT_TRUE(copy);
  // This test saves no preferences, so 30 seconds is the delay the loader gives by itself.
  EXPECT_EQ(copy->payload, (Json{{"clearAfterSeconds", 30}, {"field", "password"}}));
  EXPECT_EQ(fake.clipboard(), "pw-secret");

  // Neither a user name nor a password under any alias: both answered empty.
  auto bare = ask(request("request_fill", Json{{"grantId", s["empty"]["grantId"]}, {"riskConfirmed", true}}));
  ASSERT_TRUE(bare);
  // A fill with nothing to fill still succeeds with two empty strings, while copying an empty
  // value is refused: "copy_value_empty" in the grant table above.
  EXPECT_EQ(bare->payload["username"], "");
  EXPECT_EQ(bare->payload["password"], "");

  fake.fail_writes = true;
  EXPECT_EQ(code(request("copy_field", Json{{"grantId", s["host"]["passwordGrantId"]}, {"field", "password"}})),
            "clipboard_write_failed");
  // The one entry is that of the successful copy above. A failed write schedules nothing, since no
  // text of ours reached the clipboard and there is nothing to clear.
  EXPECT_EQ(clearer.pending(), 1u);
}

TEST_F(BridgeHandlersTest, ChangedRecordsAndLocksRefuseEarlierGrants) {
  auto s = summaries();
  // Index 0 is "host", moved to another domain, and index 1 is "base", removed. The grants were
  // issued before both changes, so these answers show that the record is looked up and matched
  // again when a grant is spent.
  world.with_session([](vault::VaultSession& v) {
    v.data.records[0].fields["url"] = "https://www.example.org/";
    v.data.records.erase(v.data.records.begin() + 1);
  });
  EXPECT_EQ(code(request("request_fill", Json{{"grantId", s["host"]["grantId"]}})), "domain_mismatch");
  EXPECT_EQ(code(request("request_fill", Json{{"grantId", s["base"]["grantId"]}, {"riskConfirmed", true}})),
            "record_not_found");
  // Only the fill grants of "host" and "base" were spent. The rest, among them the two copy grants
  // tried below, were still good until the lock cleared the map.
  ASSERT_TRUE(vault::lock_vault(world.state));
  for (const char* key : {"usernameGrantId", "passwordGrantId"})
    EXPECT_EQ(code(request("copy_field", Json{{"grantId", s["host"][key]}, {"field", "username"}})),
              "grant_invalid_or_used");
  EXPECT_EQ(grant_count(), 0u);
  EXPECT_EQ(code(request("match_summaries")), "保险库未解锁");
}

// Runs on a locked vault on purpose: neither generating a password nor raising the window needs a
// session.
TEST_F(BridgeHandlersTest, GeneratePasswordAndShowDesktop) {
  ASSERT_TRUE(vault::lock_vault(world.state));
  const Json config = {{"length", 20},          {"uppercase", true},       {"lowercase", true},
                       {"digits", true},        {"symbols", false},        {"excludeAmbiguous", false},
                       {"useCustomSymbols", false}, {"customSymbols", ""},   {"minUppercase", 1},
                       {"minLowercase", 1},     {"minDigits", 1},          {"minSymbols", 0},
                       {"preventRepeated", false}, {"preventSequential", false}};
  auto generated = ask(request("generate_password", Json{{"config", config}}));
  ASSERT_TRUE(generated) << generated.error();
  EXPECT_EQ(generated->status, "password_generated");
  EXPECT_EQ(generated->payload["value"].get<std::string>().size(), 20u);
  EXPECT_EQ(generated->payload["persisted"], false);
  // The missing key is one that would be 0 here and symbols are off, yet the config is refused:
  // keys are required and not filled in with defaults.
  Json missing_key = config;
  missing_key.erase("minSymbols");
  for (const auto& [payload, answer] : std::vector<std::pair<Json, std::string>>{
           {Json::array(), "generator_config_missing"},
           {Json::object(), "generator_config_missing"},
           {Json{{"config", nullptr}}, "generator_config_invalid"},
           {Json{{"config", missing_key}}, "generator_config_invalid"}})
    EXPECT_EQ(code(request("generate_password", payload)), answer) << payload.dump();

  // Raising the window does not depend on a page, so a page text that is no url at all is accepted
  // for this request, unlike for the others above.
  auto shown = ask(request("show_desktop", Json::object(), "not a url"));
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->status, "desktop_shown");
  // The version is a literal, so it has to be changed here whenever the host's version changes.
  EXPECT_EQ(shown->payload, (Json{{"hostVersion", "0.1.85"}}));
  EXPECT_EQ(fake.shown.load(), 1);
}

// Times are counted in seconds from the first copy. That copy is due at 30: at 29 nothing happens,
// and at exactly 30 it is cleared. The clearer only acts when clear_due is called, so the set
// clock decides everything and no test has to sleep.
TEST_F(BridgeHandlersTest, ClipboardClearedOnlyWhileItHoldsTheCopy) {
  auto s = summaries();
  ASSERT_TRUE(ask(request("copy_field", Json{{"grantId", s["host"]["passwordGrantId"]}, {"field", "password"}})));
  world.clock.advance(std::chrono::seconds(29));
  EXPECT_EQ(clearer.clear_due(), 0u);
  EXPECT_EQ(fake.clipboard(), "pw-host");
  world.clock.advance(std::chrono::seconds(1));
  EXPECT_EQ(clearer.clear_due(), 1u);
  EXPECT_EQ(fake.clipboard(), "");

  // An older entry leaves a newer copy alone; something the user copied stays too.
  clearer.schedule(SecretString("old"), 10);
  fake.set("old");
  world.clock.advance(std::chrono::seconds(5));
  clearer.schedule(SecretString("new"), 10);
  fake.set("new");
  world.clock.advance(std::chrono::seconds(5));
  // "old" was scheduled at 30 for 40 and "new" at 35 for 45. At 40 the first is due, but the
  // clipboard holds "new", so it stays. clear_due counts the entries that came due, not the
  // clipboards it emptied, hence 1 with the text untouched.
  EXPECT_EQ(clearer.clear_due(), 1u);
  EXPECT_EQ(fake.clipboard(), "new");
  fake.set("user's own");
  world.clock.advance(std::chrono::seconds(5));
  // At 45 the entry for "new" is due and used up, although the clipboard has moved on to the
  // user's own text.
  EXPECT_EQ(clearer.clear_due(), 1u);
  EXPECT_EQ(fake.clipboard(), "user's own");

  // A delay of 0 is due at once.
  RegistrationConfig config;
  // copy_field reads the preferences from the file on every copy, so the saved value applies to
  // the next copy without rebuilding the context.
  config.preferences.clipboard_clear_seconds = 0;
  std::filesystem::create_directories(browser_integration_dir(world.dir.path() + "/data"));
  ASSERT_TRUE(save_browser_registration(browser_registration_path(world.dir.path() + "/data"), config));
  auto copied = ask(request("copy_field", Json{{"grantId", summaries()["host"]["usernameGrantId"]}, {"field", "username"}}));
  ASSERT_TRUE(copied);
  EXPECT_EQ(copied->payload["clearAfterSeconds"], 0);
  EXPECT_EQ(fake.clipboard(), "alice");
  // No advance of the clock before this call: with a delay of 0 the entry is due in the very
  // second of the copy.
  EXPECT_EQ(clearer.clear_due(), 1u);
  EXPECT_EQ(fake.clipboard(), "");
}

// The desktop writes the clipboard on its main thread, where the emergency lock may be waiting for
// the session: a copy that held the session while writing would never finish. Here every write
// waits for a lock taken on another thread, and each copy still ends with one of its answers.
TEST_F(BridgeHandlersTest, CopiesRacedAgainstALockOnAnotherThreadAllFinish) {
  std::vector<std::string> ids;
  // Five separate matches give five independent grants, all valid before the first copy starts.
  for (int i = 0; i < 5; ++i) ids.push_back(summaries()["host"]["passwordGrantId"]);
  int finished_locks = 0;
  // Runs inside the first copy's write. The lock goes through on the other thread only if the copy
  // has let go of the session; otherwise join would never return, and the test would hang instead
  // of failing.
  fake.on_write = [&] {
    std::thread locker([&] { (void)vault::lock_vault(world.state); });
    locker.join();
    // A plain int is enough, because it is raised after the join on the thread that does the
    // write, not on the locking one.
    ++finished_locks;
  };
  std::vector<std::string> answers;
  for (const std::string& id : ids) answers.push_back(code(request("copy_field", Json{{"grantId", id}, {"field", "password"}})));
  EXPECT_EQ(answers.front(), "clipboard_copied");
  // Only the first copy reaches the clipboard. Its lock clears the other four grants, so those
  // copies are refused before any write and the hook does not run again.
  EXPECT_EQ(finished_locks, 1);
  for (std::size_t i = 1; i < answers.size(); ++i) EXPECT_EQ(answers[i], "grant_invalid_or_used");
}

// ---- the desktop's question before a password leaves ----

class FillQuestionTest : public BridgeHandlersTest {
 protected:
  // Shares its origin with the "fresh" record, so the risk is normal and the one reason left to
  // ask is that the user never allowed the site.
  static constexpr const char* kFresh = "https://fresh.example.com/login";

  // Goes through the same listing the window uses, so decided and expired questions are missing
  // here as well. The text is held in a local because the parser reads it through a view.
  Json questions() {
    const WipedString text = list_browser_fill_confirmations(bridge);
    return Json::parse(std::string_view(text.data(), text.size()));
  }
  // Answers by position among the open questions, earliest deadline first. "no question" is this
  // helper's own error, so a test that expects an error of decide_browser_fill must have a
  // question open first.
  Status decide(std::string_view decision, std::size_t index = 0) {
    const Json open = questions();
    if (open.size() <= index) return fail("no question");
    return decide_browser_fill({&world.state, &bridge, world.ctx.get()}, open[index]["confirmationId"].get<std::string>(),
                               decision);
  }
  // Each call matches anew, so two calls never return the same grant, even for the same record and
  // page.
  std::string fill_grant(const char* rec = "fresh", std::string url = kFresh) { return summaries(std::move(url))[rec]["grantId"]; }
  BrowserRequest fill(const std::string& grant, std::string url = kFresh, Json extra = Json::object()) {
    extra["grantId"] = grant;
    return request("request_fill", std::move(extra), std::move(url));
  }
  // Takes the document, so the same check serves the session's copy and the one read from the
  // file. A missing record and a missing field both give nullopt.
  std::optional<std::string> kept_sites(const vault::VaultData& doc, std::string_view id = "fresh") {
    for (const vault::Record& r : doc.records)
      if (r.id == id) {
        const auto it = r.fields.find(std::string(kFillAllowedOriginsField));
        if (it != r.fields.end()) return it->second;
      }
    return std::nullopt;
  }
};

// One grant id goes through the whole exchange: asked, pending, allowed, filled and finally spent.
TEST_F(FillQuestionTest, AFirstFillAsksAndAllowOnceAnswersThatFillOnly) {
  const std::string grant = fill_grant();
  auto asked = ask(fill(grant));
  ASSERT_TRUE(asked) << asked.error();
  EXPECT_EQ(asked->status, "desktop_confirmation_required");
  // The deadline is counted from the moment of asking, not from the match that issued the grant,
  // and the answer carries the same grant id for the extension to come back with.
  EXPECT_EQ(asked->payload, (Json{{"expiresAt", unix_now_secs(world.clock) + kFillConfirmationSeconds}, {"grantId", grant}}));
  // Searches the whole text of the answer, so the password may not turn up under any key while the
  // question is open.
  EXPECT_EQ(asked->payload.dump().find("pw-fresh"), std::string::npos);
  EXPECT_EQ(fake.shown.load(), 1);  // the window comes up for the question
  const Json open = questions();
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0]["action"], "fill");
  EXPECT_EQ(open[0]["site"], "https://fresh.example.com");
  EXPECT_EQ(open[0]["title"], "T-fresh");
  EXPECT_EQ(open[0]["username"], "carol");
  // A first visit on a plain page has no risk to name, so the question comes with an empty list.
  EXPECT_EQ(open[0]["reasons"], Json::array());
  EXPECT_EQ(open[0]["alwaysOffered"], true);
  EXPECT_EQ(open[0]["expiresAt"], asked->payload["expiresAt"]);

  // The extension waits on the same grant; it stays open until the user answers.
  world.clock.advance(std::chrono::seconds(3));
  EXPECT_EQ(code(fill(grant)), "desktop_confirmation_pending");
  EXPECT_EQ(questions().size(), 1u);
  ASSERT_TRUE(decide(kFillAllowOnce));
  // The decided question leaves the listing at once, while its grant stays in the map until the
  // extension presents it, as the next request does.
  EXPECT_EQ(questions(), Json::array());
  auto filled = ask(fill(grant));
  ASSERT_TRUE(filled) << filled.error();
  EXPECT_EQ(filled->status, "fill_authorized");
  EXPECT_EQ(filled->payload["password"], "pw-fresh");
  EXPECT_EQ(code(fill(grant)), "grant_invalid_or_used");

  // Once was once: nothing kept, and the next fill asks again.
  world.with_session([&](vault::VaultSession& v) { EXPECT_EQ(kept_sites(v.data), std::nullopt); });
  EXPECT_EQ(code(fill(fill_grant())), "desktop_confirmation_required");
  // One for each question asked. Waiting on a pending question or collecting its answer does not
  // bring the window up again.
  EXPECT_EQ(fake.shown.load(), 2);
}

TEST_F(FillQuestionTest, AlwaysIsKeptWithTheRecordThroughSaveAndReopen) {
  const std::string grant = fill_grant();
  EXPECT_EQ(code(fill(grant)), "desktop_confirmation_required");
  ASSERT_TRUE(decide(kFillAlwaysAllow));
  // The waiting grant itself was allowed by the answer; later grants pass because of the site kept
  // with the record.
  EXPECT_EQ(code(fill(grant)), "fill_authorized");
  // Committed: the file holds the site with the record, and the session's document too.
  EXPECT_EQ(kept_sites(world.stored()), "https://fresh.example.com");
  // Locking drops the session, so what the next one holds has been read back from the file and is
  // not left over in memory.
  ASSERT_TRUE(vault::lock_vault(world.state));
  ASSERT_TRUE(world.unlock());
  world.with_session([&](vault::VaultSession& v) { EXPECT_EQ(kept_sites(v.data), "https://fresh.example.com"); });
  EXPECT_EQ(code(fill(fill_grant())), "fill_authorized");
  EXPECT_EQ(questions(), Json::array());
  // The site is the page's origin: another scheme, port or host of the same record still asks.
  world.with_session([](vault::VaultSession& v) {
    // By host alone the record would not match shop.example.com and there would be no grant to
    // present. With base_domain it matches, and the kept site is then the only thing in question.
    for (vault::Record& r : v.data.records)
      if (r.id == "fresh") r.fields["browser_match_mode"] = "base_domain";
  });
  EXPECT_EQ(code(fill(fill_grant("fresh", "https://shop.example.com/"), "https://shop.example.com/")),
            "desktop_confirmation_required");
}

TEST_F(FillQuestionTest, DenyRefusesAndAnsweringTwiceChangesNothing) {
  const std::string grant = fill_grant();
  EXPECT_EQ(code(fill(grant)), "desktop_confirmation_required");
  // Kept for later, since the listing stops naming the question as soon as it is decided.
  const std::string id = questions()[0]["confirmationId"];
  const FillDecisionContext ctx{&world.state, &bridge, world.ctx.get()};
  ASSERT_TRUE(decide_browser_fill(ctx, id, kFillDeny));
  EXPECT_TRUE(decide_browser_fill(ctx, id, kFillAlwaysAllow));  // decided already: nothing changes
  // The refusal is told once and the grant goes with it, so the next try gets the ordinary answer
  // for an unknown grant.
  EXPECT_EQ(code(fill(grant)), "user_rejected");
  EXPECT_EQ(code(fill(grant)), "grant_invalid_or_used");
  // The late "always" returned success but stopped at the decided question, ahead of the step that
  // writes the site.
  world.with_session([&](vault::VaultSession& v) { EXPECT_EQ(kept_sites(v.data), std::nullopt); });

  // The question was part of the grant, so it disappeared when the extension collected the
  // refusal.
  EXPECT_EQ(decide_browser_fill(ctx, id, kFillDeny).error(), "fill_confirmation_not_found");
  EXPECT_EQ(code(fill(fill_grant())), "desktop_confirmation_required");
  // The fill just above left a question open, so the helper gets as far as decide_browser_fill and
  // the unknown word is what fails.
  EXPECT_EQ(decide("maybe").error(), "fill_decision_invalid");
}

// Every page with a risk of its own asks every time, whatever the request says and whatever was
// kept for the site, names the risk and offers no "always"; a related record asks with its reason.
TEST_F(FillQuestionTest, HighRiskPagesAlwaysAskWithTheirRisksNamed) {
  // Expected reasons are in the page's fixed order. The "everything" row lists three, because this
  // test sends no form target that could add a fourth.
  struct Case {
    const char* name;
    const char* url;
    Json reasons;
    bool always_offered;
  };
  const std::vector<Case> cases = {
      {"http page", "http://www.example.com/login", Json{"insecure_http"}, false},
      {"other port", "https://www.example.com:8443/login", Json{"non_default_port"}, false},
      {"ip host", "https://192.168.1.5/login", Json{"ip_address_login"}, false},
      {"punycode host", "https://xn--mnchen-3ya.de/login", Json{"idn_or_punycode"}, false},
      {"everything", "http://127.0.0.1:8080/", Json{"insecure_http", "ip_address_login", "non_default_port"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const url::NormalizedUrl p = page(c.url);
    world.with_session([&](vault::VaultSession& v) {
      // The page's own origin is already in the record's list, so a question can only come from
      // the risk outweighing the kept "always".
      v.data.records = {record("risky", {{"url", c.url}, {"username", "u"}, {"password", "pw-risky"},
                                         {"browser_fill_allowed_origins", p.origin}})};
    });
    const std::string grant = summaries(p.normalized)["risky"]["grantId"];
    EXPECT_EQ(code(fill(grant, p.normalized, Json{{"riskConfirmed", true}})), "desktop_confirmation_required");
    const Json open = questions();
    ASSERT_EQ(open.size(), 1u);
    EXPECT_EQ(open[0]["reasons"], c.reasons);
    EXPECT_EQ(open[0]["alwaysOffered"], c.always_offered);
    EXPECT_EQ(decide(kFillAlwaysAllow).error(), "fill_always_not_offered");
    // The refused "always" left the decision open: the grant still waits, and allowing it once
    // goes through below.
    EXPECT_EQ(code(fill(grant, p.normalized, Json{{"riskConfirmed", true}})), "desktop_confirmation_pending");
    ASSERT_TRUE(decide(kFillAllowOnce));
    EXPECT_EQ(code(fill(grant, p.normalized)), "fill_authorized");
  }
  // A record of a related address on a plain page: asked, named, "always" offered for this page.
  world.with_session([](vault::VaultSession& v) {
    // Stored for accounts.example.com with no kept sites, so the question on shop.example.com
    // rests on the match and not on the page.
    v.data.records = {record("base", {{"url", "https://accounts.example.com/"}, {"browser_match_mode", "base_domain"},
                                      {"password", "pw-base"}})};
  });
  const std::string grant = summaries("https://shop.example.com/")["base"]["grantId"];
  EXPECT_EQ(code(fill(grant, "https://shop.example.com/", Json{{"riskConfirmed", true}})), "desktop_confirmation_required");
  // The looser match is the whole reason. The page has no risk of its own, which is also why
  // "always" can be offered here.
  EXPECT_EQ(questions()[0]["reasons"], Json{"other_origin_match"});
  EXPECT_EQ(questions()[0]["alwaysOffered"], true);
}

// Three questions end in three ways: the first expires and is found out when the extension
// returns, the second when the user answers too late, and the third is cleared by a lock.
TEST_F(FillQuestionTest, AQuestionTimesOutLikeAGrantAndALockDropsIt) {
  std::string grant = fill_grant();
  EXPECT_EQ(code(fill(grant)), "desktop_confirmation_required");
  world.clock.advance(std::chrono::seconds(kFillConfirmationSeconds));
  EXPECT_EQ(code(fill(grant)), "desktop_confirmation_pending");  // exactly at its deadline
  world.clock.advance(std::chrono::seconds(1));
  EXPECT_EQ(questions(), Json::array());
  EXPECT_EQ(decide_browser_fill({&world.state, &bridge, world.ctx.get()}, "x", kFillAllowOnce).error(),
            "fill_confirmation_not_found");
  // The listing only hid the expired question. Its grant stayed in the map, so presenting it fails
  // on the context and removes it.
  EXPECT_EQ(code(fill(grant)), "context_changed");

  grant = fill_grant();
  EXPECT_EQ(code(fill(grant)), "desktop_confirmation_required");
  // Read while the question is still open, because after the deadline the listing no longer gives
  // the id.
  const std::string id = questions()[0]["confirmationId"];
  world.clock.advance(std::chrono::seconds(kFillConfirmationSeconds + 1));
  EXPECT_EQ(decide_browser_fill({&world.state, &bridge, world.ctx.get()}, id, kFillAllowOnce).error(),
            "fill_confirmation_expired");

  grant = fill_grant();
  EXPECT_EQ(code(fill(grant)), "desktop_confirmation_required");
  ASSERT_TRUE(vault::lock_vault(world.state));
  EXPECT_EQ(questions(), Json::array());
  // The clock has not moved since the question was asked, so it is the lock and not the deadline
  // that removed the grant.
  EXPECT_EQ(code(fill(grant)), "grant_invalid_or_used");
}

TEST_F(FillQuestionTest, CopyingAPasswordAsksAsAFillDoesAndAUserNameDoesNot) {
  auto s = summaries(kFresh);
  EXPECT_EQ(code(request("copy_field", Json{{"grantId", s["fresh"]["usernameGrantId"]}, {"field", "username"}}, kFresh)),
            "clipboard_copied");
  // The same payload is sent three times, to be asked, to wait and to copy: the grant keeps its id
  // while it goes back into the map with the question.
  const Json copy = {{"grantId", s["fresh"]["passwordGrantId"]}, {"field", "password"}};
  EXPECT_EQ(code(request("copy_field", copy, kFresh)), "desktop_confirmation_required");
  // Still the user name from the copy before, so asking put nothing on the clipboard.
  EXPECT_EQ(fake.clipboard(), "carol");
  EXPECT_EQ(questions()[0]["action"], "copy_password");
  EXPECT_EQ(code(request("copy_field", copy, kFresh)), "desktop_confirmation_pending");
  ASSERT_TRUE(decide(kFillAllowOnce));
  EXPECT_EQ(code(request("copy_field", copy, kFresh)), "clipboard_copied");
  EXPECT_EQ(fake.clipboard(), "pw-fresh");
}

TEST_F(FillQuestionTest, AlwaysNeedsTheOpenVaultAndLeavesTheQuestionOpenWithout) {
  EXPECT_EQ(code(fill(fill_grant())), "desktop_confirmation_required");
  // Only the flag is set and the session is not dropped, so the hook that clears the grants does
  // not run and the question survives to be counted below.
  world.with_session([](vault::VaultSession& v) { v.interface_locked = true; });
  EXPECT_EQ(decide(kFillAlwaysAllow).error(), "应用界面已锁定");
  EXPECT_EQ(questions().size(), 1u);
  world.with_session([](vault::VaultSession& v) { v.interface_locked = false; });
  // The record is removed while its question is open. The question has its own copy of title and
  // user name and is still listed, but there is no record left to write the site into.
  world.with_session([](vault::VaultSession& v) { std::erase_if(v.data.records, [](const auto& r) { return r.id == "fresh"; }); });
  EXPECT_EQ(decide(kFillAlwaysAllow).error(), "record_not_found");
  // The decision is set only after the site was kept, so both failed answers leave the question
  // open for another one.
  EXPECT_EQ(questions().size(), 1u);
}

TEST(FillAllowedOrigins, KeptOneALineAndMatchedExactly) {
  vault::Record r;
  EXPECT_FALSE(record_allows_fill_origin(r, "https://a.test"));
  EXPECT_TRUE(allow_fill_origin(r, "https://a.test"));
  EXPECT_FALSE(allow_fill_origin(r, "https://a.test"));
  EXPECT_TRUE(allow_fill_origin(r, "https://b.test:8443"));
  // The line break goes between two entries and none is left at the end, so the first entry is
  // stored without one.
  EXPECT_EQ(r.fields.at(std::string(kFillAllowedOriginsField)), "https://a.test\nhttps://b.test:8443");
  // Reading is lenient about layout: spaces and a carriage return around an entry are trimmed and
  // blank lines are skipped.
  r.fields[std::string(kFillAllowedOriginsField)] = " https://a.test \r\n\nhttps://c.test";
  EXPECT_TRUE(record_allows_fill_origin(r, "https://a.test"));
  EXPECT_TRUE(record_allows_fill_origin(r, "https://c.test"));
  // The comparison is of the whole text: another scheme, a written-out default port, a shorter
  // prefix and another letter case are all different sites. An empty origin is refused outright,
  // so a page without one can never count as allowed.
  for (const char* other : {"http://a.test", "https://a.test:443", "https://a.tes", "https://A.test", ""})
    EXPECT_FALSE(record_allows_fill_origin(r, other)) << other;
}

TEST(BoundedPayloadText, TrimsFallsBackAndCuts) {
  std::string long_title;
  for (int i = 0; i < 300; ++i) long_title += "密";
  const Json title = long_title, blank = " \t ", number = 5;
  // The character takes three bytes in UTF-8, so the title is 900 bytes long. The expected 600
  // bytes are exactly 200 whole characters, so the cut falls between two of them.
  EXPECT_EQ(bounded_payload_text(&title, "x"), long_title.substr(0, 600));
  // A text of nothing but white space is empty once trimmed and is treated like a missing one, as
  // are a value that is not a string and a null pointer.
  EXPECT_EQ(bounded_payload_text(&blank, "fallback"), "fallback");
  EXPECT_EQ(bounded_payload_text(&number, "fallback"), "fallback");
  EXPECT_EQ(bounded_payload_text(nullptr, "fallback"), "fallback");
}

}  // namespace
}  // namespace tessaryn::browser_integration
