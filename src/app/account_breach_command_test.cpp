// run_account_breach_scan and save_credential_exposure_settings through a real dispatcher against
// the HTTPS exposure fake: both providers and their headers, stored results and descriptions,
// paging ends, staleness, locks, failures, and the settings' refusal order and key handling.
#include <gtest/gtest.h>

#include <future>

#include "app/app.hpp"
#include "app/command_test_support.hpp"
#include "app/content_records_commands.hpp"
#include "app/health_commands.hpp"
#include "app/scan_gate_test_support.hpp"
#include "app/vault_commands.hpp"
#include "fakes/fake_services.hpp"
#include "password_health/exposure_client.hpp"
#include "vault/content/content_context.hpp"
#include "vault/model/document.hpp"
#include "vault/store/session_test_support.hpp"
#include "support/json.hpp"

namespace tessaryn::app {
namespace {

// Distinctive enough to be searched for in replies, where it must not appear.
constexpr std::string_view kKey = "key-0123456789abcdef";

// Wires the vault, content and health commands into one dispatcher over a real vault session, with
// the provider addresses taken from the fake services. Tests act through commands where they can
// and reach into the open session only to prepare or inspect state.
class AccountBreachCommandTest : public ::testing::Test {
 protected:
  AccountBreachCommandTest() {
    manage_app_states(rig.states);
    // The deleter does nothing because `world` owns the context; the shared pointer only fits the
    // registration's signature. The same holds for `content` below.
    const std::shared_ptr<const vault::StoreContext> ctx(world.ctx.get(), [](auto*) {});
    content.store = world.ctx.get();
    register_vault_store_commands(rig.registry, ctx);
    register_content_records_commands(rig.registry, std::shared_ptr<const vault::ContentContext>(&content, [](auto*) {}));
    health::AccountBreachEnv account;
    // Looks the name up in `vars` at each call, so a test can change an address after the commands
    // are registered.
    account.env = [this](const char* name) -> std::optional<std::string> {
      auto it = vars.find(name);
      return it == vars.end() ? std::nullopt : std::optional(it->second);
    };
    register_health_commands(rig.registry, ctx, {}, {}, account);
    emitter->on_emit = [this](std::string_view payload) {
      // Lets a test stop a scan between accounts. The event counts from 1 and the gate from 0, so
      // the event with "completed" 1 arrives at gate 0.
      gate.at(static_cast<std::size_t>(Json::parse(payload).at("completed").get<std::uint64_t>() - 1));
    };
    rig.events.fill(emitter);
    EXPECT_TRUE(world.create());
    // Unlocks by command, since creating the vault alone does not give the dispatcher's state an
    // open session.
    unlock();
  }

  void unlock() {
    Reply unlocked = send("unlock_vault", {{"password", std::string(vault::testing::kStrongPassword)},
                                           {"vaultPath", "vault.enc"}});
    ASSERT_TRUE(unlocked.resolved) << unlocked.text;
  }
  Reply send(const std::string& name, const Json& body = Json::object()) {
    return testing::send_command(rig.dispatcher, name, body.dump());
  }
  Reply scan(const Json& request) { return send("run_account_breach_scan", {{"request", request}}); }

  // A complete request that is valid as it stands; `changes` replaces single values by key, so
  // each test names only what it is about. The default provider needs no key.
  static Json settings(Json changes = Json::object()) {
    Json s = {{"enabled", true},
              {"provider", "tessaryn_proxy"},
              {"hibpApiKey", ""},
              {"clearHibpApiKey", false},
              {"remindAfterUnlock", true},
              {"remindEveryDays", 30},
              {"checkChangedOnly", true},
              {"stealerEnabled", false},
              {"stealerProvider", ""},
              {"stealerVerifiedDomain", ""},
              {"stealerExplicitConsent", false},
              {"stealerSubscriptionConfirmed", false},
              {"stealerFullEmailAuthorized", false}};
    s.update(changes);
    return s;
  }
  Reply save(Json changes = Json::object()) { return send("save_credential_exposure_settings", settings(changes)); }

  template <typename F>
  void with_session(F&& f) {
    auto guard = rig.states.find<VaultState>()->session.lock();
    // With the vault locked this fails the test and `f` is not called, so whatever the caller
    // wanted from it keeps its initial value.
    ASSERT_TRUE(guard && **guard);
    f(***guard);
  }
  // Returns a copy, so the result stays as it was while later commands change the vault. It needs
  // an open vault, which is why tests unlock again before calling it after a lock.
  vault::PasswordHealthState health() {
    vault::PasswordHealthState h;
    with_session([&](vault::VaultSession& s) { h = s.data.password_health; });
    return h;
  }
  // `count` logins straight into the open document (ids "rec000", …) whose user name is
  // user<i>@example.com, the check turned on.
  void add_accounts(std::size_t count) {
    // Changes the session's document in memory only and commits nothing; the generation moves only
    // when a command saves.
    with_session([&](vault::VaultSession& s) {
      const vault::Template* website = nullptr;
      for (const auto& t : s.data.templates)
        if (t.type == "website" && website == nullptr) website = &t;
      ASSERT_NE(website, nullptr);
      for (std::size_t i = 0; i < count; ++i) {
        vault::Record r;
        char id[16];
        std::snprintf(id, sizeof id, "rec%03zu", i);
        r.id = r.title = id;
        r.template_id = website->id;
        r.category_id = s.data.categories.front().id;
        r.fields = {{"title", id}, {"username", " User" + std::to_string(i) + "@Example.com "}};
        s.data.records.push_back(std::move(r));
      }
      s.data.password_health.account_breach.enabled = true;
    });
  }
  static std::string email(std::size_t i) { return "user" + std::to_string(i) + "@example.com"; }
  // Keeps the requests to either provider, the public interface under "/breach/" and the proxy
  // under "/keys/", so traffic to other fakes does not disturb the counts.
  std::vector<fakes::RecordedRequest> exposure_requests() {
    std::vector<fakes::RecordedRequest> out;
    for (auto& r : fakes.requests())
      if (r.path.starts_with("/breach/") || r.path.starts_with("/keys/")) out.push_back(r);
    return out;
  }

  fakes::FakeServices fakes{fakes::FakeServices::Scheme::https};
  // Initialised from `fakes`, so it has to be declared after it.
  std::map<std::string, std::string> vars = fakes.environment();
  vault::testing::SessionWorld world;
  vault::ContentContext content;
  RecordGate gate;
  std::shared_ptr<RecordingEmitter> emitter = std::make_shared<RecordingEmitter>();
  // Declared last and so destroyed first: the commands registered in it refer to the members
  // above.
  testing::CommandRig rig;
};

TEST_F(AccountBreachCommandTest, APageStoresResultsAndDescriptionsWithTheKeyOnlyOnThePublicApi) {
  add_accounts(3);
  // Accounts 0 and 2 are breached and 1 is unknown to the fake, so a result stored at the wrong
  // place would show.
  fakes.exposure().add_account(email(0), {"Adobe", "Canva"});
  fakes.exposure().add_account(email(2), {"Adobe"});
  fakes.exposure().add_breach("Adobe", "Adobe title");
  // The key is given with spaces around it, while the requests below must carry it without them.
  ASSERT_TRUE(save({{"provider", "hibp_api_key"}, {"hibpApiKey", "  " + std::string(kKey) + " "}}).resolved);
  // Taken after the settings were saved, so the one step expected later belongs to the scan alone.
  const auto generation = world.envelope().generation;

  Reply page = scan({{"offset", 0}, {"limit", 50}});
  ASSERT_TRUE(page.resolved) << page.text;
  // Two of three accounts are breached. One that is not found counts as processed and not as
  // failed, and the null offset says no page follows.
  EXPECT_EQ(page.text, R"({"checkedAt":"2025-01-01T09:30:00Z","totalFields":3,"processedFields":3,"nextOffset":null,)"
                       R"("breachedFields":2,"failedFields":0})");
  const auto requests = exposure_requests();
  // Three ranges, then Adobe once (cached for the third account) and Canva, which the fake cannot
  // describe.
  ASSERT_EQ(requests.size(), 5u);
  for (const auto& r : requests) {
    EXPECT_TRUE(r.path.starts_with("/breach/v3/")) << r.path;
    EXPECT_EQ(r.header("hibp-api-key"), kKey);
    EXPECT_EQ(r.header("User-Agent"), "Tessaryn/1 credential-exposure");
  }
  const auto h = health();
  ASSERT_EQ(h.account_breach_results.size(), 3u);
  const auto& first = h.account_breach_results[0];
  EXPECT_EQ(first.record_id, "rec000");
  EXPECT_EQ(first.field_key, "username");
  EXPECT_EQ(first.status, "breached");
  ASSERT_EQ(first.breaches.size(), 2u);
  EXPECT_EQ(first.breaches[0].breach_title, "Adobe title");
  EXPECT_EQ(first.breaches[0].breach_domain, "adobe.example");
  EXPECT_EQ(first.breaches[1].breach_title, "Canva");  // no description: the name stands in
  EXPECT_EQ(h.account_breach_results[1].status, "not_found");
  EXPECT_EQ(h.account_breach_results[2].status, "breached");
  // Only the described breach is kept as metadata. Canva's missing description is not stored,
  // which is why the next run asks for it again.
  ASSERT_EQ(h.breach_event_metadata.size(), 1u);
  EXPECT_EQ(h.breach_event_metadata[0].name, "Adobe");
  EXPECT_EQ(h.last_account_breach_scan_at, "2025-01-01T09:30:00Z");
  // Compares the vault as stored with the open session, so results held only in memory would fail.
  EXPECT_EQ(world.stored().password_health.account_breach_results, h.account_breach_results);
  // One commit for the whole page, not one per account.
  EXPECT_EQ(world.envelope().generation, generation + 1);
  const std::string event = "tessaryn://password-health-progress ";
  EXPECT_EQ(emitter->take(), (std::vector<std::string>{event + R"({"kind":"account_breach","completed":1,"total":3})",
                                                       event + R"({"kind":"account_breach","completed":2,"total":3})",
                                                       event + R"({"kind":"account_breach","completed":3,"total":3})"}));

  // The next run asks no description of a stored name, and the proxy gets no key.
  ASSERT_TRUE(save({{"provider", "tessaryn_proxy"}}).resolved);
  Reply again = scan({{"offset", 0}, {"limit", 50}});
  ASSERT_TRUE(again.resolved) << again.text;
  const auto later = exposure_requests();
  ASSERT_EQ(later.size(), 5u + 4u);  // three ranges and Canva once more
  // Starts behind the five requests of the first run, as the fake keeps them all.
  for (std::size_t i = 5; i < later.size(); ++i) {
    EXPECT_TRUE(later[i].path.starts_with("/keys/v1/exposure/")) << later[i].path;
    // The vault still holds the key, because switching the provider does not clear it; it just
    // must not be sent to the proxy.
    EXPECT_EQ(later[i].header("hibp-api-key"), "");
    EXPECT_NE(later[i].path, "/keys/v1/exposure/breach/Adobe");
  }
  for (const Reply& r : {page, again}) EXPECT_EQ(r.text.find(kKey), std::string::npos);
}

// Walks through the ways a page can end while every look-up fails. Failures are stored as results,
// so the page resolves and commits instead of being refused.
TEST_F(AccountBreachCommandTest, PageEndsAndFailedPagesStillCommit) {
  add_accounts(3);
  struct Case {
    Json request;
    std::uint64_t total, processed;
    Json next;
    // True when no page follows: only the end of a run sets the time of the last scan.
    bool stamps_last_scan;
  };
  // With three accounts, a limit of 0 still processes one and continues at 1; offset 1 with limit
  // 500 takes the remaining two; offset 7 lies past the end and takes none. An unknown record id
  // gives a total of 0, a known one narrows it to 1.
  const std::vector<Case> cases = {
      {{{"offset", 0}, {"limit", 0}}, 3, 1, 1, false},
      {{{"offset", 1}, {"limit", 500}}, 3, 2, nullptr, true},
      {{{"offset", 7}, {"limit", 1}}, 3, 0, nullptr, true},
      {{{"offset", 0}, {"limit", 5}, {"recordId", "nothing"}}, 0, 0, nullptr, true},
      {{{"offset", 0}, {"limit", 5}, {"recordId", "rec001"}}, 1, 1, nullptr, true},
  };
  for (const Case& c : cases) {
    // Cleared so that each case shows whether it set the time itself, and not the case before.
    with_session([](vault::VaultSession& s) { s.data.password_health.last_account_breach_scan_at.clear(); });
    // Every range answer is a 500: each account of the page is unknown, and the page commits.
    for (std::size_t i = 0; i < 3; ++i) {
      // The range request carries only a prefix of the account's hash, so the scripted path is
      // built from the same function the scan's hash comes from.
      const std::string prefix(health::account_range_hash(email(i)).prefix.view());
      fakes.script("GET", "/keys/v1/exposure/breachedaccount/range/" + prefix, {500, ""});
    }
    const auto generation = world.envelope().generation;
    Reply page = scan(c.request);
    ASSERT_TRUE(page.resolved) << c.request.dump() << page.text;
    const Json answer = Json::parse(page.text);
    EXPECT_EQ(answer.at("totalFields"), c.total) << c.request.dump();
    EXPECT_EQ(answer.at("processedFields"), c.processed) << c.request.dump();
    // Every processed account fails, so the two counts agree, including 0 for the pages without
    // accounts.
    EXPECT_EQ(answer.at("failedFields"), c.processed) << c.request.dump();
    EXPECT_EQ(answer.at("nextOffset"), c.next) << c.request.dump();
    // Holds for the pages without accounts too: they commit although they looked nothing up.
    EXPECT_EQ(world.envelope().generation, generation + 1) << c.request.dump();
    EXPECT_EQ(health().last_account_breach_scan_at, c.stamps_last_scan ? "2025-01-01T09:30:00Z" : "");
  }
  for (const auto& r : health().account_breach_results) {
    EXPECT_EQ(r.status, "unknown");
    EXPECT_EQ(r.error, "network_unavailable");
  }
}

// Each step removes the ground of the refusal before it, so the scan gets one check further:
// turned off, then no key, then an unusable address.
TEST_F(AccountBreachCommandTest, RefusalsBeforeThePageStoreNothingAndSendNothing) {
  add_accounts(2);
  const auto before = health();
  with_session([](vault::VaultSession& s) { s.data.password_health.account_breach.enabled = false; });
  Reply disabled = scan({{"offset", 0}, {"limit", 5}});
  EXPECT_EQ(disabled.text, "account_breach_disabled");
  with_session([](vault::VaultSession& s) {
    s.data.password_health.account_breach.enabled = true;
    s.data.password_health.account_breach.provider = "hibp_api_key";
  });
  Reply missing = scan({{"offset", 0}, {"limit", 5}});
  EXPECT_EQ(missing.text, "account_breach_api_key_missing");
  with_session([](vault::VaultSession& s) { s.data.password_health.account_breach.hibp_api_key = "k"; });
  // An address without TLS is refused before anything is sent. The change takes effect at once
  // because the environment is looked up when needed.
  vars["TESSARYN_BREACH_URL"] = "http://127.0.0.1:1/breach";
  Reply plain = scan({{"offset", 0}, {"limit", 5}});
  EXPECT_EQ(plain.text, "account_breach_provider_unavailable");
  // A negative offset fails while the arguments are read, so the error names the argument and is
  // none of the scan's own codes.
  Reply malformed = scan({{"offset", -1}, {"limit", 5}});
  EXPECT_TRUE(malformed.text.starts_with("invalid args `request` for command `run_account_breach_scan`"))
      << malformed.text;
  for (const Reply& r : {disabled, missing, plain, malformed}) EXPECT_FALSE(r.resolved);
  // Covers all four refusals together: neither provider saw a request.
  EXPECT_TRUE(exposure_requests().empty());
  EXPECT_EQ(health().account_breach_results, before.account_breach_results);
}

TEST_F(AccountBreachCommandTest, AnEditOrALockWhileThePageRunsStoresNothing) {
  add_accounts(2);
  // A settings save commits while the page waits after its first account.
  gate.hold_before(0);
  // Runs on another thread because the scan blocks at the gate, while this thread has to send the
  // next command.
  auto running = std::async(std::launch::async, [&] { return scan({{"offset", 0}, {"limit", 5}}); });
  gate.wait_held();
  // Must come after `wait_held` and before `release`: only then does the commit fall inside the
  // running page, whose results then belong to an older state of the vault.
  ASSERT_TRUE(send("save_password_health_settings", {{"stalePasswordDays", 90}}).resolved);
  gate.release();
  Reply stale = running.get();
  EXPECT_FALSE(stale.resolved);
  EXPECT_EQ(stale.text, "account_breach_scan_stale");
  EXPECT_TRUE(health().account_breach_results.empty());

  gate.hold_before(0);
  running = std::async(std::launch::async, [&] { return scan({{"offset", 0}, {"limit", 5}}); });
  gate.wait_held();
  // A lock gives another error than an edit: the session the page started from is gone, not just
  // changed.
  ASSERT_TRUE(send("lock_vault").resolved);
  gate.release();
  Reply cancelled = running.get();
  EXPECT_FALSE(cancelled.resolved);
  EXPECT_EQ(cancelled.text, "account_breach_scan_cancelled");
  // `health` needs an open session, and opening the vault again shows what was really stored.
  unlock();
  EXPECT_TRUE(health().account_breach_results.empty());
  EXPECT_EQ(health().last_account_breach_scan_at, "");
}

// Some rows carry two grounds for refusal, and the expected error shows which check comes first.
// The blank key together with incomplete stealer settings, for example, must be reported as the
// missing key.
TEST_F(AccountBreachCommandTest, SettingsAreRefusedInOrder) {
  const std::string key257(257, 'k');
  const struct {
    Json changes;
    const char* error;
  } cases[] = {
      {{{"provider", "unknown"}, {"remindEveryDays", 0}}, "credential_exposure_settings_invalid"},
      // An unknown provider before a key look-up: hibp without any key would be "missing".
      {{{"provider", "HIBP_API_KEY"}}, "credential_exposure_settings_invalid"},
      {{{"remindEveryDays", 0}}, "credential_exposure_settings_invalid"},
      {{{"remindEveryDays", 3651}}, "credential_exposure_settings_invalid"},
      {{{"hibpApiKey", key257}}, "credential_exposure_settings_invalid"},
      {{{"hibpApiKey", "ab\tcd"}, {"provider", "hibp_api_key"}}, "credential_exposure_settings_invalid"},
      {{{"stealerProvider", std::string(81, 'p')}}, "credential_exposure_settings_invalid"},
      {{{"stealerVerifiedDomain", std::string(254, 'd')}}, "credential_exposure_settings_invalid"},
      {{{"stealerVerifiedDomain", "a\u0007b"}, {"provider", "hibp_api_key"}}, "credential_exposure_settings_invalid"},
      {{{"provider", "hibp_api_key"}, {"hibpApiKey", "   "}, {"stealerEnabled", true}},
       "account_breach_api_key_missing"},
      {{{"stealerEnabled", true}, {"stealerExplicitConsent", true}, {"stealerSubscriptionConfirmed", true},
        {"stealerProvider", "vendor"}, {"stealerVerifiedDomain", "  "}},
       "stealer_provider_requirements_missing"},
  };
  const auto generation = world.envelope().generation;
  for (const auto& c : cases) {
    Reply r = save(c.changes);
    EXPECT_FALSE(r.resolved) << c.changes.dump();
    EXPECT_EQ(r.text, c.error) << c.changes.dump();
  }
  // Not one of the refused saves may have committed anything.
  EXPECT_EQ(world.envelope().generation, generation);
  // Unlike 0, which is read and then found out of range, -1 is refused while the arguments are
  // read, with an error naming the field.
  Reply wrong_type = save({{"remindEveryDays", -1}});
  EXPECT_TRUE(wrong_type.text.starts_with("invalid args `remindEveryDays`")) << wrong_type.text;
  // The ends of the accepted range; their neighbours 0 and 3651 are refused above.
  for (const int days : {1, 3650}) EXPECT_TRUE(save({{"remindEveryDays", days}}).resolved) << days;

  ASSERT_TRUE(send("lock_vault").resolved);
  // No key look-up needed: the checks pass and the update finds no vault.
  EXPECT_EQ(save().text, "保险库未解锁");
  // The look-up itself finds no vault.
  EXPECT_EQ(save({{"provider", "hibp_api_key"}}).text, "保险库未解锁");
  // Refused values are refused while locked too.
  EXPECT_EQ(save({{"remindEveryDays", 0}}).text, "credential_exposure_settings_invalid");
}

TEST_F(AccountBreachCommandTest, TheKeyIsKeptReplacedOrClearedAndNeverInTheView) {
  struct Step {
    Json changes;
    const char* key_after;
  };
  // The steps build on each other: each starts with the key the one before left. In the last one
  // clearing wins over the new key sent with it, and the save succeeds although the chosen
  // provider is left without a key.
  const std::vector<Step> steps = {
      {{{"provider", "hibp_api_key"}, {"hibpApiKey", "  first-key  "}}, "first-key"},
      {{{"provider", "hibp_api_key"}, {"hibpApiKey", " "}}, "first-key"},  // blank keeps
      {{{"provider", "tessaryn_proxy"}}, "first-key"},                      // the switch keeps it too
      {{{"provider", "hibp_api_key"}, {"hibpApiKey", "second-key"}}, "second-key"},
      {{{"provider", "hibp_api_key"}, {"hibpApiKey", "third-key"}, {"clearHibpApiKey", true}}, ""},
  };
  for (const Step& step : steps) {
    Reply r = save(step.changes);
    ASSERT_TRUE(r.resolved) << step.changes.dump() << r.text;
    EXPECT_EQ(r.text, "null");
    const auto h = health();
    EXPECT_EQ(h.account_breach.hibp_api_key, step.key_after) << step.changes.dump();
    // The flag has to follow the key in both directions, so it turns false again after the
    // clearing step.
    EXPECT_EQ(h.account_breach.hibp_api_key_configured, std::string_view(step.key_after) != "");
    // The stored vault must agree with the session after every step, the cleared key included.
    EXPECT_EQ(world.stored().password_health.account_breach, h.account_breach);
  }
  ASSERT_TRUE(save({{"provider", "hibp_api_key"}, {"hibpApiKey", "kept-key"},
                    {"stealerVerifiedDomain", "  Corp.Example.COM "}, {"stealerFullEmailAuthorized", true}})
                  .resolved);
  // The domain is stored trimmed and in lower case.
  EXPECT_EQ(health().stealer_log.verified_domain, "corp.example.com");
  // Sent as true but stored as false; in this save the stealer check itself is not enabled.
  EXPECT_FALSE(health().stealer_log.full_email_authorized);
  Reply view = send("get_vault_data");
  ASSERT_TRUE(view.resolved) << view.text;
  // Searches the whole reply, so the key would be found under any field, not just its own.
  EXPECT_EQ(view.text.find("kept-key"), std::string::npos);
  const Json breach = Json::parse(view.text).at("password_health").at("account_breach");
  EXPECT_EQ(breach.at("hibp_api_key"), "");
  // The view blanks the key, so this flag is how its reader learns that one is stored.
  EXPECT_EQ(breach.at("hibp_api_key_configured"), true);
}

}  // namespace
}  // namespace tessaryn::app
