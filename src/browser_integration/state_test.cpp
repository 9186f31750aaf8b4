/*
 * Checks the bridge's shared in-memory state: the capped event log, what clearing empties, the
 * issuing of grants and the conversion of clock time to whole seconds. The fixture builds one
 * state on a fixed clock, so timestamps and expiry times can be compared exactly. Members are
 * reached through their own locks, and poisoning one lets a test show that the others are still
 * handled.
 */
#include "browser_integration/state.hpp"

#include <string>

#include <gtest/gtest.h>

#include "vault/store/store_test_support.hpp"

namespace tessaryn::browser_integration {
namespace {

using vault::testing::at_utc;

class BridgeStateTest : public ::testing::Test {
 protected:
  // Declared before the state, which is constructed from it: members are initialised in
  // declaration order.
  FixedClock clock{at_utc(2026, 3, 1, 8, 5, 9, 500)};
  BrowserBridgeState state{clock};

  BrowserRequest request(std::string type) {
    BrowserRequest r;
    r.message_type = std::move(type);
    r.extension_id = "ext";
    r.normalized_url = "https://example.com/";
    r.tab_id = 4;
    r.frame_id = 2;
    return r;
  }

  // Puts one entry in each map. On a second call emplace leaves keys that are still there alone,
  // so only emptied maps gain an entry, while the event is recorded again.
  void fill() {
    (*state.grants.lock())->emplace("g", BridgeGrant{});
    (*state.capture_proposals.lock())->emplace("c", BrowserCaptureProposal{});
    (*state.replay_nonces.lock())->emplace("ext:n", 5);
    (*state.rate_windows.lock())->emplace("ext:4:d", std::deque<std::int64_t>{5});
    **state.last_connected_at.lock() = "then";
    record_bridge_event(state, request("status"), true, "vault_locked");
  }
};

TEST_F(BridgeStateTest, TheNewestOfAtMostAHundredEventsComesFirst) {
  // One event more than the cap: op1 drops out, leaving op101 down to op2. Success is set for even
  // numbers only, so the newest, op101, counts as failed.
  for (int i = 1; i <= 101; ++i) record_bridge_event(state, request("op" + std::to_string(i)), i % 2 == 0, "r");
  auto events = state.recent_events.lock();
  ASSERT_EQ((*events)->size(), kMaxRecentEvents);
  EXPECT_EQ((*events)->front().operation, "op101");
  EXPECT_EQ((*events)->back().operation, "op2") << "the oldest went";
  const BridgeEvent& e = (*events)->front();
  EXPECT_EQ(e.occurred_at, "2026-03-01T08:05:09.500+00:00");
  EXPECT_EQ(e.browser, "Chrome");
  EXPECT_EQ(e.origin_digest, origin_digest("https://example.com/"));
  EXPECT_EQ(e.origin_digest.size(), 16u);
  EXPECT_FALSE(e.success);
}

TEST_F(BridgeStateTest, ClearingDropsGrantsAndProposalsOnlyAndSkipsAPoisonedMember) {
  fill();
  clear_bridge_state(state);
  EXPECT_TRUE((*state.grants.lock())->empty());
  EXPECT_TRUE((*state.capture_proposals.lock())->empty());
  EXPECT_EQ((*state.replay_nonces.lock())->size(), 1u);
  EXPECT_EQ((*state.rate_windows.lock())->size(), 1u);
  EXPECT_EQ(**state.last_connected_at.lock(), std::optional<std::string>("then"));
  EXPECT_EQ((*state.recent_events.lock())->size(), 1u);

  // Refilled so that the proposals hold an entry again; otherwise the check below would pass even
  // if clearing stopped at the poisoned grants.
  fill();
  state.grants.lock()->poison();
  clear_bridge_state(state);
  EXPECT_TRUE((*state.capture_proposals.lock())->empty()) << "the other member is still emptied";

  // A poisoned event queue or contact time is skipped, not fatal.
  state.recent_events.lock()->poison();
  state.last_connected_at.lock()->poison();
  // Nothing is asserted after these two calls: the check is that they return without throwing.
  record_bridge_event(state, request("status"), true, "x");
  note_bridge_contact(state);
}

TEST_F(BridgeStateTest, AGrantHasAFreshUrlSafeIdAndLivesFifteenSeconds) {
  std::unordered_map<std::string, BridgeGrant> grants;
  auto id = issue_bridge_grant(grants, clock, "rec-1", request("match_summaries"), "https://example.com", "normal");
  ASSERT_TRUE(id);
  EXPECT_EQ(id->size(), 32u);
  EXPECT_EQ(id->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
  const BridgeGrant& g = grants.at(*id);
  EXPECT_EQ(g.record_id, "rec-1");
  EXPECT_EQ(g.extension_id, "ext");
  EXPECT_EQ(g.tab_id, 4);
  EXPECT_EQ(g.frame_id, 2);
  EXPECT_EQ(g.expires_at, unix_now_secs(clock) + 15);
  // Without randomness no id can be made, so the call must fail and leave the map with just the
  // first grant.
  tessaryn::testing::FailingRandom none("no entropy");
  EXPECT_FALSE(issue_bridge_grant(grants, clock, "rec-2", request("match_summaries"), "o", "high", none));
  EXPECT_EQ(grants.size(), 1u);
}

TEST(BridgeTime, UnixSecondsDropTheFractionAndStopAtZero) {
  FixedClock before_1970{std::chrono::system_clock::time_point(std::chrono::seconds(-5))};
  EXPECT_EQ(unix_now_secs(before_1970), 0);
  // 999 ms past the second must be cut off, not rounded up to 1'700'000'001.
  FixedClock later{std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'999))};
  EXPECT_EQ(unix_now_secs(later), 1'700'000'000);
}

}  // namespace
}  // namespace tessaryn::browser_integration
