// run_password_breach_scan through a real dispatcher against the HTTPS range fake: requests per
// prefix and their headers, paging of every scope, the stored entries, staleness, failures,
// cancels and the progress events.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <regex>

#include "app/app.hpp"
#include "app/command_test_support.hpp"
#include "app/scan_gate_test_support.hpp"
#include "app/content_records_commands.hpp"
#include "app/health_commands.hpp"
#include "app/vault_commands.hpp"
#include "fakes/fake_services.hpp"
#include "vault/content/content_context.hpp"
#include "vault/model/document.hpp"
#include "vault/store/session_test_support.hpp"
#include "support/json.hpp"

namespace tessaryn::app {
namespace {

// Drives the breach scan command end to end: a JSON request goes through the dispatcher, the
// handler fetches hash ranges from the local HTTPS fake, and the results land in an unlocked test
// vault. The constructor wires the handlers to the fixture's own members and unlocks the vault, so
// each test starts with an open session. Tests then seed records straight into that session, scan
// page by page, and compare the reply, the session's health data, the stored vault, the requests
// seen by the fake and the emitted events. Time is simulated: the vault clock moves only by hand,
// and pauses are added up instead of waited for.
class BreachScanCommandTest : public ::testing::Test {
 protected:
  BreachScanCommandTest() {
    manage_app_states(rig.states);
    // The empty deleter makes this a borrowed pointer: `world` keeps ownership of the context, so
    // `world` must outlive the handlers that hold it.
    const std::shared_ptr<const vault::StoreContext> ctx(world.ctx.get(), [](auto*) {});
    content.store = world.ctx.get();
    register_vault_store_commands(rig.registry, ctx);
    register_content_records_commands(rig.registry, std::shared_ptr<const vault::ContentContext>(&content, [](auto*) {}));
    const auto env = fakes.environment();
    health::BreachScanEnv breach;
    // Every call builds a fresh client inside a fresh `Gated`, so the fetch count that the gate
    // sees starts again at 0 for each client.
    breach.provider = [this, env]() -> Result<std::unique_ptr<health::BreachRangeProvider>> {
      // Looks settings up in the fakes' own map, captured by copy, and not in the process
      // environment. A name the map lacks counts as unset.
      auto http = health::breach_http_client([env](const char* name) -> std::optional<std::string> {
        auto it = env.find(name);
        return it == env.end() ? std::nullopt : std::optional(it->second);
      });
      if (!http) return fail(http.error());
      return std::make_unique<Gated>(std::move(*http), gate);
    };
    // Stands in for the real wait: each slice is only summed, so retries and pauses cost no test
    // time and their exact total can be checked afterwards.
    breach.sleep = [this](std::chrono::milliseconds slice, const CancelToken&) {
      std::lock_guard lock(slept_mutex);
      slept += slice;
    };
    register_health_commands(rig.registry, ctx, {}, breach);
    rig.events.fill(emitter);
    EXPECT_TRUE(world.create());
    // Unlocking through the real command puts the session into the managed state, where both the
    // scan and `with_session` look for it.
    Reply unlocked = send("unlock_vault", {{"password", std::string(vault::testing::kStrongPassword)},
                                           {"vaultPath", "vault.enc"}});
    EXPECT_TRUE(unlocked.resolved) << unlocked.text;
  }

  // Passes each fetch on to the real client, but reports to the gate first. A test can thereby
  // stop a scan before its request goes out and act while the page is in flight.
  struct Gated final : health::BreachRangeProvider {
    Gated(std::unique_ptr<health::BreachRangeProvider> inner, RecordGate& gate) : inner(std::move(inner)), gate(gate) {}
    health::RangeResult<std::string> fetch_password_range(std::string_view prefix, const CancelToken& c) override {
      gate.at(fetches++);
      return inner->fetch_password_range(prefix, c);
    }
    std::unique_ptr<health::BreachRangeProvider> inner;
    RecordGate& gate;
    std::size_t fetches = 0;  // of this page's client
  };

  Reply send(const std::string& name, const Json& body = Json::object()) {
    return testing::send_command(rig.dispatcher, name, body.dump());
  }
  Reply scan(const Json& request) { return send("run_password_breach_scan", {{"request", request}}); }

  // Runs `f` with the session lock held, so `f` must not send a command that needs the same
  // session. If the vault is locked, the assertion returns from this helper alone: `f` is skipped
  // and the calling test carries on.
  template <typename F>
  void with_session(F&& f) {
    auto guard = rig.states.find<VaultState>()->session.lock();
    ASSERT_TRUE(guard && **guard);
    f(***guard);
  }
  // Returns a copy, so callers compare results after the lock has been released. Without an open
  // session the result is a default-constructed state.
  vault::PasswordHealthState health() {
    vault::PasswordHealthState h;
    with_session([&](vault::VaultSession& s) { h = s.data.password_health; });
    return h;
  }

  // `count` website logins put straight into the open document (ids "rec000", …), their passwords
  // taken from `passwords` in turn; each password field gets its own secret_updated_at.
  void add_logins(std::size_t count, const std::vector<std::string>& passwords) {
    // The records go into the open session's memory only. Nothing is committed here, so the
    // generation doesn't move until a command commits.
    with_session([&](vault::VaultSession& s) {
      const vault::Template* website = nullptr;
      for (const auto& t : s.data.templates)
        if (t.type == "website" && website == nullptr) website = &t;
      ASSERT_NE(website, nullptr);
      for (std::size_t i = 0; i < count; ++i) {
        vault::Record r;
        char id[16];
        // Zero padding keeps the ids in insertion order when sorted as text, up to rec999.
        std::snprintf(id, sizeof id, "rec%03zu", i);
        r.id = id;
        r.template_id = website->id;
        r.category_id = s.data.categories.front().id;
        r.title = id;
        r.fields = {{"title", id}, {"password", passwords[i % passwords.size()]}};
        // The day cycles from 10 to 19, which keeps it at two digits: record 0 gets 2024-02-10,
        // record 9 gets 2024-02-19 and record 10 gets 2024-02-10 again.
        r.field_security_metadata["password"].secret_updated_at = "2024-02-" + std::to_string(10 + i % 10) + "T08:00:00Z";
        s.data.records.push_back(std::move(r));
      }
    });
  }
  std::vector<fakes::RecordedRequest> range_requests() {
    std::vector<fakes::RecordedRequest> out;
    for (auto& r : fakes.requests())
      if (r.path.starts_with("/range/")) out.push_back(r);
    return out;
  }

  fakes::FakeServices fakes{fakes::FakeServices::Scheme::https};
  vault::testing::SessionWorld world;
  vault::ContentContext content;
  RecordGate gate;
  std::shared_ptr<RecordingEmitter> emitter = std::make_shared<RecordingEmitter>();
  std::mutex slept_mutex;
  std::chrono::milliseconds slept{0};
  // Declared last and so destroyed first: the handlers registered in it point at the members
  // above.
  testing::CommandRig rig;
};

TEST_F(BreachScanCommandTest, OneRequestPerPrefixWithBothHeadersAndAnEntryPerField) {
  fakes.range().add_breached("password", 42);
  add_logins(3, {"password", "password", "correct horse battery staple"});
  // Read after seeding, so the difference checked later counts the scan's commits alone.
  const auto generation = world.envelope().generation;
  Reply page = scan({{"offset", 0}, {"limit", 100}, {"scope", "all"}});
  ASSERT_TRUE(page.resolved) << page.text;
  EXPECT_EQ(page.text, R"({"checkedAt":"2025-01-01T09:30:00Z","totalFields":3,"processedFields":3,"nextOffset":null,)"
                       R"("breachedFields":2,"failedFields":0})");
  const auto requests = range_requests();
  ASSERT_EQ(requests.size(), 2u);  // the two fields with one password share a request
  for (const auto& r : requests) {
    // Five hex digits are all of the password's hash that may appear in the path.
    EXPECT_TRUE(std::regex_match(r.path, std::regex("/range/[0-9A-F]{5}"))) << r.path;
    EXPECT_EQ(r.header("User-Agent"), "Tessaryn/1 password-health");
    EXPECT_EQ(r.header("Add-Padding"), "true");
  }
  EXPECT_NE(requests[0].path, requests[1].path);

  const auto h = health();
  ASSERT_EQ(h.breach_results.size(), 3u);
  // A password that isn't found gets an explicit count of 0, not an absent one. The last column
  // repeats the field's own update time, which ties the result to that password version.
  const std::vector<std::tuple<std::string, std::string, std::optional<std::uint64_t>, std::string>> expected = {
      {"rec000", "breached", 42, "2024-02-10T08:00:00Z"},
      {"rec001", "breached", 42, "2024-02-11T08:00:00Z"},
      {"rec002", "not_found", 0, "2024-02-12T08:00:00Z"}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto& e = h.breach_results[i];
    EXPECT_EQ(e.record_id, std::get<0>(expected[i]));
    EXPECT_EQ(e.field_key, "password");
    EXPECT_EQ(e.status, std::get<1>(expected[i]));
    EXPECT_EQ(e.breach_count, std::get<2>(expected[i]));
    EXPECT_EQ(e.password_updated_at, std::get<3>(expected[i]));
    EXPECT_EQ(e.provider, "pwned_passwords");
    EXPECT_EQ(e.provider_version, "pwned-passwords-range-v1");
    EXPECT_EQ(e.checked_at, "2025-01-01T09:30:00Z");
  }
  EXPECT_EQ(h.last_breach_scan_at, "2025-01-01T09:30:00Z");
  EXPECT_EQ(world.stored().password_health.breach_results, h.breach_results);
  // The whole page is one commit, not one per field or per request.
  EXPECT_EQ(world.envelope().generation, generation + 1);
  const std::string event = "tessaryn://password-health-progress ";
  // Progress counts fields, not requests: three events here, although only two requests were made.
  EXPECT_EQ(emitter->take(), (std::vector<std::string>{event + R"({"kind":"breach","completed":1,"total":3})",
                                                       event + R"({"kind":"breach","completed":2,"total":3})",
                                                       event + R"({"kind":"breach","completed":3,"total":3})"}));
  EXPECT_EQ(slept, health::kPauseBetweenGroups);  // one pause, between the two groups
}

TEST_F(BreachScanCommandTest, ShrinkingScopesPageFromTheStartUntilEveryFieldIsChecked) {
  // Five passwords in rotation over 250 fields mean each page of 100 meets the same five again.
  add_logins(250, {"a1", "b2", "c3", "d4", "e5"});
  std::vector<Json> next;
  std::vector<std::uint64_t> processed;
  Json offset = 0;
  // Three pages are expected. The bound of four ends the loop if the offset never becomes null,
  // and the surplus page then shows up in `next`.
  for (int call = 0; call < 4 && !offset.is_null(); ++call) {
    Reply page = scan({{"offset", offset}, {"limit", 100}, {"scope", "unchecked"}});
    ASSERT_TRUE(page.resolved) << page.text;
    const Json answer = Json::parse(page.text);
    offset = answer.at("nextOffset");
    next.push_back(offset);
    processed.push_back(answer.at("processedFields"));
    // The scan time is set by the final page only, so a half-finished scan doesn't look complete.
    if (!offset.is_null()) EXPECT_EQ(health().last_breach_scan_at, "");
  }
  // Checked fields drop out of the "unchecked" scope, leaving 250, then 150, then 50. The next
  // page therefore starts at 0 again; an offset of 100 would skip 100 unchecked fields.
  EXPECT_EQ(next, (std::vector<Json>{0, 0, nullptr}));
  EXPECT_EQ(processed, (std::vector<std::uint64_t>{100, 100, 50}));
  const auto h = health();
  EXPECT_EQ(h.breach_results.size(), 250u);
  // Distinct record ids show that no field was stored twice in place of a missed one.
  std::set<std::string> records;
  for (const auto& e : h.breach_results) records.insert(e.record_id);
  EXPECT_EQ(records.size(), 250u);
  EXPECT_EQ(h.last_breach_scan_at, "2025-01-01T09:30:00Z");
  // Five prefixes per page, never one per field.
  EXPECT_EQ(range_requests().size(), 15u);
}

TEST_F(BreachScanCommandTest, PagesAndScopesOfAFixedVault) {
  add_logins(3, {"x1", "x2", "x3"});
  with_session([&](vault::VaultSession& s) {
    // Fills in just the fields these cases need: the record and key that identify the entry, and
    // the time that decides whether it has expired.
    auto at = [](std::string record, std::string checked_at) {
      vault::BreachCheckCache c;
      c.record_id = std::move(record);
      c.field_key = "password";
      c.checked_at = std::move(checked_at);
      return c;
    };
    // With the clock at 09:30 on January 1, these entries are 24.5 hours old, of unreadable age
    // and half an hour old. With `staleDays` 0 the first two count as expired, the last doesn't.
    s.data.password_health.breach_results = {at("rec000", "2024-12-31T09:00:00Z"),  // a day old
                                             at("rec001", "not a time"), at("rec002", "2025-01-01T09:00:00Z")};
  });
  struct Case {
    Json request;
    std::uint64_t total, processed;
    Json next;
  };
  // Columns are request, total, processed and next offset. A limit of 0 is treated as 1, hence one
  // field and next offset 1. "selected" without a `recordId` matches nothing, and unknown members
  // are ignored.
  const std::vector<Case> cases = {
      {{{"offset", 0}, {"limit", 2}, {"scope", "all"}}, 3, 2, 2},
      {{{"offset", 2}, {"limit", 2}, {"scope", "all"}}, 3, 1, nullptr},
      {{{"offset", 0}, {"limit", 0}}, 3, 1, 1},  // scope "all" when missing
      {{{"offset", 0}, {"limit", 1}, {"scope", "selected"}}, 0, 0, nullptr},
      {{{"offset", 0}, {"limit", 5}, {"scope", "selected"}, {"recordId", "rec001"}}, 1, 1, nullptr},
      {{{"offset", 0}, {"limit", 5}, {"scope", "expired"}, {"staleDays", 0}, {"unknown", true}}, 2, 2, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.dump());
    // Each case against the same stored state: the earlier case's entries are put back.
    const auto before = health().breach_results;
    Reply page = scan(c.request);
    ASSERT_TRUE(page.resolved) << page.text;
    const Json answer = Json::parse(page.text);
    EXPECT_EQ(answer.at("totalFields"), c.total);
    EXPECT_EQ(answer.at("processedFields"), c.processed);
    EXPECT_EQ(answer.at("nextOffset"), c.next);
    // Without this the earlier scans' fresh entries would leave the "expired" case nothing to
    // find.
    with_session([&](vault::VaultSession& s) { s.data.password_health.breach_results = before; });
  }
  // The expired scope kept the day-old and the unparsable entry, not the fresh one.
  Reply expired = scan({{"offset", 0}, {"limit", 5}, {"scope", "expired"}, {"staleDays", 0}});
  ASSERT_TRUE(expired.resolved) << expired.text;
  const auto h = health();
  ASSERT_EQ(h.breach_results.size(), 3u);
  // Rescanned entries are replaced and placed at the end, so the one left alone moves from third
  // to first.
  EXPECT_EQ(h.breach_results[0].checked_at, "2025-01-01T09:00:00Z");  // untouched, now first
  EXPECT_EQ(h.breach_results[1].record_id, "rec000");
  EXPECT_EQ(h.breach_results[2].record_id, "rec001");
}

TEST_F(BreachScanCommandTest, AnOffsetPastTheEndIsAnEmptyFinalPageThatCommits) {
  add_logins(2, {"x1", "x2"});
  const auto generation = world.envelope().generation;
  // Moves the clock so that the new scan time can't be confused with the time of the unlock.
  world.clock.advance(std::chrono::seconds(7));
  Reply page = scan({{"offset", 5}, {"limit", 100}});
  ASSERT_TRUE(page.resolved) << page.text;
  EXPECT_EQ(page.text, R"({"checkedAt":"2025-01-01T09:30:07Z","totalFields":2,"processedFields":0,"nextOffset":null,)"
                       R"("breachedFields":0,"failedFields":0})");
  EXPECT_TRUE(range_requests().empty());
  EXPECT_EQ(health().last_breach_scan_at, "2025-01-01T09:30:07Z");
  EXPECT_EQ(world.stored().password_health.last_breach_scan_at, "2025-01-01T09:30:07Z");
  EXPECT_EQ(world.envelope().generation, generation + 1);
}

TEST_F(BreachScanCommandTest, APageWhoseRequestsAllFailedStillCommitsUnknownEntries) {
  add_logins(2, {"x1", "x2"});
  // Each prefix answers 500 three times, enough to use up every attempt: two prefixes with three
  // attempts each give the six requests below.
  for (const char* password : {"x1", "x2"})
    fakes.script("GET", "/range/" + fakes::sha1_upper_hex(password).substr(0, 5), {500, "", "text/plain"}, 3);
  Reply page = scan({{"offset", 0}, {"limit", 100}});
  ASSERT_TRUE(page.resolved) << page.text;
  EXPECT_EQ(Json::parse(page.text).at("failedFields"), 2);
  EXPECT_EQ(range_requests().size(), 6u);
  const auto h = health();
  ASSERT_EQ(h.breach_results.size(), 2u);
  // A failed lookup is recorded as "unknown" with its error, never as "not_found", which would
  // pass for a clean result.
  for (const auto& e : h.breach_results) {
    EXPECT_EQ(e.status, "unknown");
    EXPECT_EQ(e.error, "network_unavailable");
    EXPECT_EQ(e.checked_at, "2025-01-01T09:30:00Z");
  }
  // 0.5 s and 1 s per prefix, and the pause between the two.
  EXPECT_EQ(slept, 2 * std::chrono::milliseconds(1500) + health::kPauseBetweenGroups);
}

TEST_F(BreachScanCommandTest, AnEditOrACancelWhileThePageRunsStoresNothing) {
  add_logins(2, {"x1", "x2"});
  // Stores one entry first, so the later comparisons are against real content and not an empty
  // list. With a second field left over, this page isn't final and the scan time stays empty.
  Reply first = scan({{"offset", 0}, {"limit", 1}});
  ASSERT_TRUE(first.resolved) << first.text;
  const auto stored = health();

  // An edit commits while the page waits on the service.
  gate.hold_before(0);
  auto running = std::async(std::launch::async, [&] { return scan({{"offset", 0}, {"limit", 100}}); });
  // From here the page is waiting at its first fetch, so the edit surely falls between its start
  // and its commit. Taking the session below works because the page doesn't hold the session lock
  // while it fetches.
  gate.wait_held();
  Json record;
  with_session([&](vault::VaultSession& s) {
    const WipedString text = vault::write_record_json(s.data.records.back());
    record = Json::parse(std::string_view(text.data(), text.size()));
  });
  // Only the title changes, not a password, and the page is still rejected as stale.
  record["title"] = "renamed";
  Reply updated = send("update_record", {{"record", record}});
  ASSERT_TRUE(updated.resolved) << updated.text;
  gate.release();
  Reply stale = running.get();
  EXPECT_FALSE(stale.resolved);
  EXPECT_EQ(stale.text, "breach_scan_stale");
  EXPECT_EQ(health().breach_results, stored.breach_results);

  // The scan's cancel while the page waits.
  gate.hold_before(0);
  running = std::async(std::launch::async, [&] { return scan({{"offset", 0}, {"limit", 100}}); });
  gate.wait_held();
  // The cancel is answered while the page is still held; the page itself reports the cancellation
  // once released.
  Reply cancelled = send("cancel_password_health_scan");
  ASSERT_TRUE(cancelled.resolved) << cancelled.text;
  gate.release();
  Reply ended = running.get();
  EXPECT_FALSE(ended.resolved);
  EXPECT_EQ(ended.text, "breach_scan_cancelled");
  EXPECT_EQ(health().breach_results, stored.breach_results);
  EXPECT_EQ(health().last_breach_scan_at, "");
}

TEST_F(BreachScanCommandTest, AMalformedRequestIsAnArgumentError) {
  // One fault per request: a negative offset, a fractional limit, a missing offset, a `staleDays`
  // of 2^32, one more than 32 unsigned bits hold, and a scope that isn't a string.
  for (const Json& request : {Json{{"offset", -1}, {"limit", 1}}, Json{{"offset", 0}, {"limit", 1.5}},
                              Json{{"limit", 1}}, Json{{"offset", 0}, {"limit", 1}, {"staleDays", 4294967296}},
                              Json{{"offset", 0}, {"limit", 1}, {"scope", 3}}}) {
    Reply page = scan(request);
    EXPECT_FALSE(page.resolved) << request.dump();
    EXPECT_TRUE(page.text.starts_with("invalid args `request` for command `run_password_breach_scan`"))
        << page.text;
  }
  EXPECT_TRUE(range_requests().empty());
}

}  // namespace
}  // namespace tessaryn::app
