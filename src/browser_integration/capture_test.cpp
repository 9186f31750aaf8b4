// Capture proposals on the bridge side and the desktop's decision over a small unlocked vault,
// with a set clock and the page's events collected.
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "browser_integration/bridge_test_support.hpp"
#include "browser_integration/capture.hpp"
#include "browser_integration/registration.hpp"
#include "browser_integration/token.hpp"
#include "support/recording_emitter.hpp"
#include "vault/store/session_test_support.hpp"
#include "support/json.hpp"

namespace tessaryn::browser_integration {
namespace {

using tessaryn::testing::RecordingEmitter;

// Works on a vault that is already created and unlocked. Requests pass through the bridge
// dispatcher as they would from the extension, while decisions call the desktop side directly.
class CaptureTest : public ::testing::Test {
 protected:
  vault::testing::SessionWorld world;
  // Reads the world's clock, so advancing that clock is what makes proposals expire. The world has
  // to be declared first.
  BrowserBridgeState bridge{world.clock};
  EventSlot slot;
  std::shared_ptr<RecordingEmitter> events = std::make_shared<RecordingEmitter>();
  // The folder is not created here, so a test that never calls save_prefs has no preferences file
  // and gets the defaults.
  std::filesystem::path data_dir = world.dir.path() + "/data";

  void SetUp() override {
    ASSERT_TRUE(world.create());
    ASSERT_TRUE(world.unlock());
    slot.fill(events);
    // Clears the proposals whenever the vault is locked through its state; the race test at the
    // end depends on this second step.
    world.state.features.on_drop(vault::DropStage::after_session, [this] { clear_bridge_state(bridge); });
  }

  BridgeDispatchContext context() {
    return {.vault = &world.state, .state = &bridge, .data_dir = data_dir, .events = &slot};
  }
  CaptureDecisionContext decision() { return {&world.state, &bridge, world.ctx.get(), data_dir}; }

  Result<BridgeOutcome> ask(const BrowserRequest& r) { return dispatch_bridge_request(context(), r); }
  // Folds a status and an error code into one string, so that accepted and refused requests can
  // stand in the same table.
  std::string code(const BrowserRequest& r) {
    auto answer = ask(r);
    return answer ? answer->status : answer.error();
  }
  // A new save proposal's id.
  std::string propose(Json payload = Json{{"username", "alice"}, {"password", "pw-1"}},
                      std::string type = "propose_save", std::string url = "https://www.example.com/login") {
    // A refusal is reported as a failed expectation and gives an empty id, so the test goes on to
    // its next checks.
    auto answer = ask(request(std::move(type), std::move(payload), std::move(url)));
    EXPECT_TRUE(answer) << (answer ? "" : answer.error());
    return answer ? answer->payload["captureId"].get<std::string>() : std::string();
  }
  Json listing() { return Json::parse(list_browser_capture_proposals(bridge)); }
  std::string decide(const std::string& id, bool approve) {
    auto st = decide_browser_capture(decision(), id, approve);
    return st ? "ok" : st.error();
  }
  // Writes a whole new configuration each time: a preference not named in a call returns to its
  // default and keeps nothing from an earlier call.
  void save_prefs(BrowserPreferences prefs) {
    std::filesystem::create_directories(browser_integration_dir(data_dir));
    RegistrationConfig config;
    config.preferences = std::move(prefs);
    ASSERT_TRUE(save_browser_registration(browser_registration_path(data_dir), config));
  }
  // Goes up with each vault write, so an unchanged number shows that nothing was written.
  std::uint64_t generation() { return world.envelope().generation; }
  std::int64_t now() { return unix_now_secs(world.clock); }
  // Takes the first website template, the same choice an approval makes, so that a record built
  // here is considered in the duplicate check.
  std::string website_template() {
    std::string id;
    world.with_session([&](vault::VaultSession& s) {
      for (const auto& t : s.data.templates)
        if (t.type == "website" && id.empty()) id = t.id;
    });
    return id;
  }
  // A login of the website template.
  vault::Record login(std::string id, std::string title, std::unordered_map<std::string, std::string> fields) {
    // Looking up the template takes the session, so the tests build their records before they
    // enter with_session and not inside it.
    vault::Record r;
    r.id = std::move(id);
    r.template_id = website_template();
    r.title = std::move(title);
    r.fields = std::move(fields);
    return r;
  }
};

TEST_F(CaptureTest, ProposalRefusalsInTheirOrder) {
  // One byte over the limits of 1024 and 4096; the rows with exactly 1024 and 4096 show that the
  // limits themselves are allowed.
  const std::string big_user(1025, 'u');
  const std::string big_pw(4097, 'p');
  struct Row {
    const char* what;
    std::string type;
    Json payload;
    const char* code;
  };
  const std::vector<Row> rows = {
      {"user at 1024", "propose_save", {{"username", std::string(1024, 'u')}, {"password", "p"}}, "desktop_confirmation_required"},
      {"user at 1025", "propose_save", {{"username", big_user}, {"password", "p"}}, "capture_value_invalid"},
      {"password at 4096", "propose_update", {{"password", std::string(4096, 'p')}}, "desktop_confirmation_required"},
      {"password at 4097", "propose_save", {{"username", "a"}, {"password", big_pw}}, "capture_value_invalid"},
      {"nul in password", "propose_save", {{"username", "a"}, {"password", std::string("p\0q", 3)}}, "capture_value_invalid"},
      {"password missing before username", "propose_save", {{"username", "  "}}, "password_missing"},
      {"blank username", "propose_save", {{"username", "   "}, {"password", "p"}}, "username_missing"},
      {"password a number", "propose_save", {{"username", "a"}, {"password", 5}}, "password_missing"},
      {"update confirmation differs", "propose_update", {{"password", "p"}, {"confirmPassword", "q"}}, "password_confirmation_mismatch"},
      {"save never reads confirmation", "propose_save", {{"username", "b"}, {"password", "p"}, {"confirmPassword", "q"}}, "desktop_confirmation_required"},
      {"cross-origin action", "propose_save", {{"username", "c"}, {"password", "p"}, {"actionOrigin", "https://evil.example.net/"}}, "cross_origin_form_action_blocked"},
      {"ftp action", "propose_save", {{"username", "d"}, {"password", "p"}, {"actionOrigin", "ftp://www.example.com/"}}, "url_scheme_not_allowed"},
  };
  // Each row gets a tab of its own. In a shared tab, a row could be answered with an earlier row's
  // proposal instead of its own result.
  std::int64_t tab = 100;
  for (const Row& row : rows) EXPECT_EQ(code(request(row.type, row.payload, "https://www.example.com/login", ++tab)), row.code) << row.what;
  // The credentials are fine here; the query in the address is what gets refused, before the
  // capture code runs.
  EXPECT_EQ(code(request("propose_save", Json{{"username", "a"}, {"password", "p"}}, "https://www.example.com/login?x=1")),
            "url_not_normalized")
      << "the frame check comes first";
}

TEST_F(CaptureTest, EachOperationHasItsOwnSwitch) {
  // Only the named switch is off, so the update on the next lines must still go through.
  save_prefs({.allow_save_new_login = false});
  EXPECT_EQ(code(request("propose_save", {{"username", "a"}, {"password", "p"}})), "browser_capture_disabled");
  EXPECT_EQ(code(request("propose_update", {{"password", "p"}})), "desktop_confirmation_required");
  // Replaces the file above, which turns saving on again while updating is turned off.
  save_prefs({.allow_password_update = false});
  EXPECT_EQ(code(request("propose_update", {{"password", "p"}}, "https://www.example.com/b")), "browser_capture_disabled");
  EXPECT_EQ(code(request("propose_save", {{"username", "a"}, {"password", "p"}})), "desktop_confirmation_required");
}

TEST_F(CaptureTest, ARepeatAnswersTheFirstWithoutAnEventAndOtherContextsMakeNewOnes) {
  auto first = ask(request("propose_save", {{"username", "alice"}, {"password", "pw-1"}, {"title", "  Shop  "}}));
  ASSERT_TRUE(first);
  // The clock stands still, so the expiry is exactly the lifetime of 120 seconds from now.
  EXPECT_EQ(first->payload, (Json{{"captureId", first->payload["captureId"]}, {"expiresAt", now() + 120}, {"saved", false}}));
  ASSERT_EQ(events->events().size(), 1u);
  EXPECT_EQ(events->events()[0].first, "tessaryn://browser-capture-proposed");
  // Compared as a whole object, so a credential added to the event would fail the test.
  EXPECT_EQ(Json::parse(events->events()[0].second),
            (Json{{"captureId", first->payload["captureId"]}, {"operation", "propose_save"}, {"site", "www.example.com"}}));

  // Another password does not make another proposal: the id and expiry are the first one's, and
  // the page gets no second event.
  auto again = ask(request("propose_save", {{"username", "alice"}, {"password", "other"}}));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->payload, first->payload);
  EXPECT_EQ(events->events().size(), 1u);

  const std::string id = first->payload["captureId"];
  // From here each request differs from the first in one respect: the address, then the tab, then
  // the operation. Each must get a new id.
  EXPECT_NE(propose({{"username", "alice"}, {"password", "pw-1"}}, "propose_save", "https://www.example.com/other"), id);
  EXPECT_NE(ask(request("propose_save", {{"username", "alice"}, {"password", "pw-1"}}, "https://www.example.com/login", 8))
                ->payload["captureId"], id);
  EXPECT_NE(propose({{"password", "pw-1"}}, "propose_update"), id);
  // One event for the first proposal and one for each of the three variations; the repeat added
  // none.
  EXPECT_EQ(events->events().size(), 4u);
  EXPECT_EQ(listing().size(), 4u);
  const Json items = listing();
  for (const Json& item : items)
    if (item["captureId"] == id) EXPECT_EQ(item["title"], "Shop");
}

TEST_F(CaptureTest, AProposalLivesUntilTheEndOfItsLastSecond) {
  const std::string id = propose();
  const auto confirm = [&] { return code(request("confirm_capture", {{"captureId", id}})); };
  // Lands exactly on the expiry time, which still counts as alive.
  world.clock.advance(std::chrono::seconds(120));
  EXPECT_EQ(confirm(), "desktop_confirmation_pending");
  world.clock.advance(std::chrono::seconds(1));
  // One second later the proposal is refused and erased by the same call, so the next question no
  // longer finds it.
  EXPECT_EQ(confirm(), "capture_context_changed");
  EXPECT_EQ(confirm(), "capture_not_found");
}

TEST_F(CaptureTest, ConfirmFromAnotherTabDropsItAndDismissAlwaysAnswers) {
  const std::string id = propose();
  // Tab 9 did not make the proposal. Asking from there ends it, so even the tab that did make it
  // finds nothing on the next line.
  EXPECT_EQ(code(request("confirm_capture", {{"captureId", id}}, "https://www.example.com/login", 9)), "capture_context_changed");
  EXPECT_EQ(code(request("confirm_capture", {{"captureId", id}})), "capture_not_found");
  // An id that is not a string is refused when confirming, while dismissing accepts the same kind
  // of payload.
  EXPECT_EQ(code(request("confirm_capture", {{"captureId", 5}})), "capture_id_missing");
  for (const Json& payload : {Json::object(), Json{{"captureId", 3}}, Json{{"captureId", "nope"}}})
    EXPECT_EQ(code(request("dismiss_capture", payload)), "capture_dismissed");
  const std::string other = propose();
  EXPECT_EQ(code(request("dismiss_capture", {{"captureId", other}})), "capture_dismissed");
  EXPECT_EQ(listing(), Json::array());
}

TEST_F(CaptureTest, TheListingHidesThePasswordAndMasksTheUsername) {
  struct Hint {
    const char* username;
    const char* hint;
  };
  // Covers a long name, one too short to mask, none at all, and one whose characters take several
  // bytes each. Updates are used because they are accepted without a username.
  const std::vector<Hint> hints = {{"alice", "a***e"}, {"ab", "**"}, {"", "**"}, {"王小明", "王***明"}};
  std::int64_t tab = 20;
  for (const Hint& h : hints) {
    // Equal contexts would give one proposal for all four names, so each name comes from its own
    // tab.
    auto answer = ask(request("propose_update", {{"username", h.username}, {"password", "Sekr3t-pw"}},
                              "https://www.example.com/login", ++tab));
    ASSERT_TRUE(answer);
  }
  const std::string text = list_browser_capture_proposals(bridge).c_str();
  EXPECT_EQ(text.find("Sekr3t-pw"), std::string::npos);
  const Json items = Json::parse(text);
  ASSERT_EQ(items.size(), hints.size());
  // The order of the list is not fixed and "**" is expected twice, so the hints are compared as a
  // multiset.
  std::multiset<std::string> got;
  for (const Json& item : items) {
    got.insert(item["usernameHint"].get<std::string>());
    EXPECT_EQ(item["site"], "www.example.com");
    EXPECT_EQ(item["operation"], "propose_update");
    // Fails when a key is added to the list, so that new data cannot be shown unnoticed.
    EXPECT_EQ(item.size(), 6u);
  }
  EXPECT_EQ(got, (std::multiset<std::string>{"a***e", "**", "**", "王***明"}));
  // Checked on the raw text because the order of the keys is part of the format. The title is the
  // host here, since the request gave none.
  EXPECT_TRUE(text.starts_with(R"([{"captureId":")"));
  EXPECT_NE(text.find(R"(","operation":"propose_update","site":"www.example.com","title":"www.example.com","usernameHint":")"),
            std::string::npos);
}

TEST_F(CaptureTest, ApprovingASaveWritesOneLoginAndConfirmReportsItOnce) {
  // Sets the mode explicitly so that the value in the saved record can be traced to the
  // preferences.
  save_prefs({.default_match_mode = "exact_origin"});
  const std::string id = propose({{"username", "alice"}, {"password", "pw-1"}, {"title", " Shop "}});
  EXPECT_EQ(decide(id, true), "ok");
  EXPECT_EQ(listing(), Json::array());
  // Read back from the vault file, so the checks below cover what was written and not just the
  // open session.
  const vault::VaultData stored = world.stored();
  ASSERT_EQ(stored.records.size(), 1u);
  const vault::Record& r = stored.records[0];
  EXPECT_EQ(r.title, "Shop");
  // The whole map is compared, so a field too many fails as well as a wrong value.
  EXPECT_EQ(r.fields, (std::unordered_map<std::string, std::string>{{"url", "https://www.example.com/login"},
                                                                    {"username", "alice"},
                                                                    {"password", "pw-1"},
                                                                    {"browser_match_mode", "exact_origin"}}));
  EXPECT_EQ(r.template_id, website_template());
  ASSERT_TRUE(r.field_security_metadata.contains("password"));
  EXPECT_EQ(r.field_security_metadata.at("password").source, "browser_capture");
  EXPECT_EQ(r.created_at, r.updated_at);
  EXPECT_EQ(decide(id, true), "ok") << "a second decision is a no-op";
  EXPECT_EQ(world.stored().records.size(), 1u);
  // The outcome is given out once: the first question reports the save and erases the entry, the
  // second finds nothing.
  EXPECT_EQ(code(request("confirm_capture", {{"captureId", id}})), "capture_saved");
  EXPECT_EQ(code(request("confirm_capture", {{"captureId", id}})), "capture_not_found");
}

TEST_F(CaptureTest, RejectingWorksLockedAndApprovingLockedKeepsItPending) {
  const std::string rejected = propose();
  // Uses another address; at the same one this would be answered with the first proposal's id.
  const std::string pending = propose({{"username", "bob"}, {"password", "pw"}}, "propose_save", "https://www.example.com/b");
  world.with_session([](vault::VaultSession& s) { s.interface_locked = true; });
  EXPECT_EQ(decide(pending, true), "应用界面已锁定");
  world.with_session([](vault::VaultSession& s) { s.interface_locked = false; });
  {
    // Empties the session slot directly instead of locking through the state, so the proposals
    // stay and can be decided without a session.
    auto slot = world.state.session.lock();
    vault::discard_session(**slot);
  }
  EXPECT_EQ(decide(rejected, false), "ok");
  EXPECT_EQ(decide(pending, true), "保险库未解锁");
  // Only the undecided proposal is listed; the refused approvals left it pending.
  EXPECT_EQ(listing().size(), 1u);
  EXPECT_EQ(listing()[0]["captureId"], pending);
  EXPECT_EQ(decide("nope", true), "capture_not_found") << "the proposal is looked at before the vault";
  EXPECT_EQ(code(request("confirm_capture", {{"captureId", rejected}})), "user_rejected");
  // One second past the lifetime. Even a rejection is refused now, so an expired proposal cannot
  // be decided either way.
  world.clock.advance(std::chrono::seconds(121));
  EXPECT_EQ(decide(pending, false), "capture_expired");
}

TEST_F(CaptureTest, ADuplicateLoginWritesNothing) {
  // Differs from the proposal in its path, password and the spaces around the name. None of these
  // count, so it is still the same login.
  const vault::Record old = login("old", "Old", {{"url", "https://www.example.com/elsewhere"}, {"username", " alice "}, {"password", "x"}});
  world.with_session([&](vault::VaultSession& s) { s.data.records.push_back(old); });
  const std::uint64_t before = generation();
  const std::string dup = propose({{"username", "alice  "}, {"password", "pw"}});
  EXPECT_EQ(decide(dup, true), "ok");
  // The approval succeeds without a commit: the file keeps its generation, yet the confirmation
  // reports a save.
  EXPECT_EQ(generation(), before);
  EXPECT_EQ(code(request("confirm_capture", {{"captureId", dup}})), "capture_saved");
  const std::string port = propose({{"username", "alice"}, {"password", "pw"}}, "propose_save", "https://www.example.com:8443/login");
  EXPECT_EQ(decide(port, true), "ok");
  EXPECT_EQ(generation(), before + 1) << "another port is another login";
}

TEST_F(CaptureTest, AnUpdateOnlyChangesARecordOfThePage) {
  const vault::Record mine = login("mine", "Mine", {{"url", "https://www.example.com/"}, {"username", "alice"}, {"password", "old"}});
  const vault::Record theirs =
      login("theirs", "Bank", {{"url", "https://bank.example.org/"}, {"username", "alice"}, {"password", "bank-pw"}});
  world.with_session([&](vault::VaultSession& s) {
    s.data.records = {mine, theirs};
    // Both records get a health result, so the end of the test can show that only the updated
    // record's result is dropped.
    vault::BreachCheckCache checked;
    checked.record_id = "mine";
    checked.field_key = "password";
    s.data.password_health.breach_results.push_back(checked);
    checked.record_id = "theirs";
    s.data.password_health.breach_results.push_back(checked);
  });
  // The four updates use the addresses /a to /d because the record id is not compared between
  // proposals; at one address they would all be the first proposal.
  const auto update = [&](Json payload, std::string url) { return propose(std::move(payload), "propose_update", std::move(url)); };
  // Names the bank's record from a page of another site, which the approval has to refuse.
  const std::string foreign = update({{"password", "stolen"}, {"recordId", "theirs"}}, "https://www.example.com/a");
  const std::string missing = update({{"password", "n"}, {"recordId", "gone"}}, "https://www.example.com/b");
  const std::string no_id = update({{"password", "n"}}, "https://www.example.com/c");
  const std::string good = update({{"password", "new-pw"}, {"recordId", "mine"}, {"title", " Shop login "}}, "https://www.example.com/d");

  // The listing shows the proposal's own title, not the record's: it reads no vault.
  const Json items = listing();
  ASSERT_EQ(items.size(), 4u);
  for (const Json& item : items)
    if (item["captureId"] == good) EXPECT_EQ(item["title"], "Shop login");
    else EXPECT_EQ(item["title"], "www.example.com");

  EXPECT_EQ(decide(foreign, true), "domain_mismatch");
  EXPECT_EQ(decide(missing, true), "record_not_found");
  EXPECT_EQ(decide(no_id, true), "record_id_missing");
  EXPECT_EQ(listing().size(), 4u) << "a page mismatch leaves the proposal pending";
  EXPECT_EQ(decide(good, true), "ok");
  const vault::VaultData stored = world.stored();
  // The refused update must not have reached the other site's record.
  EXPECT_EQ(stored.records[1].fields.at("password"), "bank-pw");
  const vault::Record& r = stored.records[0];
  EXPECT_EQ(r.fields.at("password"), "new-pw");
  EXPECT_EQ(r.title, "Mine") << "an update keeps the record's own title";
  // The time comes from the world's set clock, which is why it can be compared as fixed text.
  EXPECT_EQ(r.fields.at("password_updated_at"), "2025-01-01T09:30:00Z");
  EXPECT_EQ(r.updated_at, "2025-01-01T09:30:00Z");
  ASSERT_EQ(stored.password_health.breach_results.size(), 1u);
  EXPECT_EQ(stored.password_health.breach_results[0].record_id, "theirs");
}

// The decision holds the session and the proposals; lock_vault holds the session and clears the
// proposals. Both ends, whichever comes first.
TEST_F(CaptureTest, DecideRacedAgainstLockAlwaysEnds) {
  for (int round = 0; round < 20; ++round) {
    // The locking thread of the previous round may have closed the session.
    if (!world.has_session()) ASSERT_TRUE(world.unlock());
    // A new name and address in each round, so that a round never meets a login saved or a
    // proposal made before it.
    const std::string id = propose({{"username", "u" + std::to_string(round)}, {"password", "p"}}, "propose_save",
                                   "https://www.example.com/r" + std::to_string(round));
    std::string answer;
    std::thread decider([&] { answer = decide(id, true); });
    std::thread locker([&] { (void)vault::lock_vault(world.state); });
    decider.join();
    locker.join();
    // "ok" means that the decision got the session first. Otherwise the lock came first, and the
    // refusal depends on whether the proposal was still there when the decision looked it up.
    EXPECT_TRUE(answer == "ok" || answer == "保险库未解锁" || answer == "capture_not_found") << answer;
    // Holds for each outcome, because the proposal was either saved or cleared by the lock.
    EXPECT_EQ(listing(), Json::array());
  }
}

}  // namespace
}  // namespace tessaryn::browser_integration
