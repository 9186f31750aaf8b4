/*
 * Checks how a vault session is copied, reached through guards and dropped, and how long the wait
 * is after repeated failures. Times are passed in as fixed instants, so waits are compared exactly
 * and no throttle test sleeps. The guard and drop tests put a session straight into the locked
 * slot of a fresh VaultState, set its flags or poison the slot, and compare the error text that
 * comes back. One test needs a second thread, which holds the session while the main thread drops
 * it.
 */
#include "vault/store/session.hpp"

#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "vault/store/store_test_support.hpp"

namespace tessaryn::vault {
namespace {

using namespace std::chrono;

const auto t0 = at_utc(2025, 3, 1, 12, 0, 0);

TEST(CloneSession, CopiesEverythingWithAKeyOfItsOwn) {
  VaultSession live;
  live.path = "/v/vault.enc";
  live.data.vault_id = "vid";
  live.file.generation = 7;
  live.vault_key = SecretBytes(32);
  live.vault_key.data()[0] = 0x5a;
  live.remote_ephemeral = true;
  live.dirty = true;
  live.interface_locked = true;

  std::optional<VaultSession> copy(clone_session(live));
  EXPECT_EQ(copy->path, live.path);
  EXPECT_EQ(copy->data.vault_id, "vid");
  EXPECT_EQ(copy->file, live.file);
  EXPECT_TRUE(copy->remote_ephemeral && copy->dirty && copy->interface_locked);
  ASSERT_EQ(copy->vault_key.size(), 32u);
  // If both sessions shared one buffer, the value check below would still pass, but wiping the
  // copy would destroy the live key.
  EXPECT_NE(copy->vault_key.data(), live.vault_key.data());
  EXPECT_EQ(copy->vault_key.data()[0], 0x5a);

  // Releasing the copy wipes its own key only.
  discard_session(copy);
  ASSERT_EQ(live.vault_key.size(), 32u);
  EXPECT_EQ(live.vault_key.data()[0], 0x5a);
}

TEST(RetryThrottle, WaitByFailureCount) {
  // After the n-th failure (all at t0), the wait read at t0.
  struct Row {
    std::uint32_t failures;
    std::uint64_t wait;
  };
  // Rows must ascend by failures, because one throttle runs through the whole table and `done`
  // carries over: going from {5, 30} to {9, 30} records four more. The rows sit on both sides of
  // each step, so 4 failures still cost nothing and the fifth costs 30 seconds.
  const Row table[] = {{1, 0}, {4, 0}, {5, 30}, {9, 30}, {10, 300}, {19, 300}, {20, 3600}, {25, 3600}};
  RetryThrottle throttle;
  std::uint32_t done = 0;
  for (const Row& row : table) {
    while (done < row.failures) {
      record_failure(throttle, t0);
      ++done;
    }
    EXPECT_EQ(throttle.failures, row.failures);
    EXPECT_EQ(remaining_seconds(throttle, t0), row.wait) << row.failures;
    // While no wait is due, no deadline is stored at all.
    EXPECT_EQ(throttle.retry_at.has_value(), row.wait != 0) << row.failures;
  }
}

TEST(RetryThrottle, RemainingIsAtLeastOneSecondUpToTheDeadline) {
  RetryThrottle throttle;
  for (int i = 0; i < 5; ++i) record_failure(throttle, t0);
  EXPECT_EQ(remaining_seconds(throttle, t0), 30u);
  // Half a second is left here and counts as 1; rounding down would answer 0 while the wait is
  // still running.
  EXPECT_EQ(remaining_seconds(throttle, t0 + milliseconds(29'500)), 1u);
  // The deadline itself still belongs to the wait; one clock tick later the answer is 0.
  EXPECT_EQ(remaining_seconds(throttle, t0 + seconds(30)), 1u);
  EXPECT_EQ(remaining_seconds(throttle, t0 + seconds(30) + system_clock::duration(1)), 0u);
  // Reading changes nothing: the deadline stays stored.
  EXPECT_TRUE(throttle.retry_at.has_value());
}

TEST(RetryThrottle, FailuresCountOnAfterTheWaitAndSaturate) {
  RetryThrottle throttle;
  for (int i = 0; i < 5; ++i) record_failure(throttle, t0);
  record_failure(throttle, t0 + minutes(5));  // the sixth, long after the first wait ended
  EXPECT_EQ(throttle.failures, 6u);
  // The wait runs from the sixth failure at t0 + 5 min, not from the old deadline at t0 + 30 s, so
  // the full 30 seconds are due again.
  EXPECT_EQ(remaining_seconds(throttle, t0 + minutes(5)), 30u);

  // Set directly, since counting up to it would take billions of calls. A plain increment from
  // here would wrap to 0 and turn the longest wait into none.
  throttle.failures = std::numeric_limits<std::uint32_t>::max();
  record_failure(throttle, t0);
  EXPECT_EQ(throttle.failures, std::numeric_limits<std::uint32_t>::max());
  EXPECT_EQ(remaining_seconds(throttle, t0), 3600u);

  reset(throttle);
  EXPECT_EQ(throttle.failures, 0u);
  EXPECT_FALSE(throttle.retry_at.has_value());
}

TEST(RequireUnlockedVault, AnswersInGuardOrder) {
  VaultState state;
  auto body = [](VaultSession&) -> Status { return ok(); };
  // The body succeeds, so any error seen with it comes from the guard.
  EXPECT_EQ(require_unlocked_vault(state, body).error(), "保险库未解锁");

  (**state.session.lock()).emplace();
  (**state.session.lock())->interface_locked = true;
  EXPECT_EQ(require_unlocked_vault(state, body).error(), "应用界面已锁定");

  (**state.session.lock())->interface_locked = false;
  EXPECT_TRUE(require_unlocked_vault(state, body));
  EXPECT_EQ(require_unlocked_vault(state, [](VaultSession&) -> Status { return fail("own text"); }).error(),
            "own text");

  // A poisoned slot answers as if locked, although a session is there.
  state.session.lock()->poison();
  EXPECT_EQ(require_unlocked_vault(state, body).error(), "保险库未解锁");
}

TEST(RequireCurrentUnlockedVault, RefusesAResultWorkedOutOnAStaleSnapshot) {
  VaultState state;
  VaultFile snapshot;
  snapshot.generation = 7;
  snapshot.data_nonce = "n1";
  auto body = [](VaultSession&) -> Status { return ok(); };
  EXPECT_EQ(require_current_unlocked_vault(state, snapshot, body).error(), "保险库未解锁");

  (**state.session.lock()).emplace();
  (**state.session.lock())->file = snapshot;
  (**state.session.lock())->interface_locked = true;
  EXPECT_EQ(require_current_unlocked_vault(state, snapshot, body).error(), "应用界面已锁定");
  (**state.session.lock())->interface_locked = false;
  EXPECT_TRUE(require_current_unlocked_vault(state, snapshot, body));

  // A save in between gave the session a new envelope.
  (**state.session.lock())->file.data_nonce = "n2";
  // The generation is still 7 on both sides and only the nonce differs, so comparing generations
  // alone would let this stale result through.
  EXPECT_EQ(require_current_unlocked_vault(state, snapshot, body).error(), "automatic_sync_snapshot_stale");
}

TEST(DropVaultSession, CancelsTheCallsUnderTheSessionBeforeWaitingForIt) {
  VaultState state;
  (**state.session.lock()).emplace();
  std::vector<std::string> order;
  state.features.on_drop(DropStage::before_session, [&] { order.push_back("import"); });
  state.features.on_drop(DropStage::after_session, [&] { order.push_back("bridge"); });

  // A command holds the session across a call that only a cancel can end (its wait is far beyond
  // any test time-out), as a sync or remote command holds it across the network.
  std::promise<void> calling;
  std::thread command([&] {
    (void)require_unlocked_vault(state, [&](VaultSession&) -> Status {
      // Taken before the signal below, so the token already exists when the main thread starts the
      // drop that must cancel it.
      const CancelToken call = session_call_token(state);
      calling.set_value();
      if (call.wait_for(std::chrono::hours(1))) return fail("network: cancelled");
      return ok();
    });
  });
  // Without this wait the drop could run before the command holds the session, and the test would
  // not exercise the blocked case.
  calling.get_future().wait();
  // The command still holds the session here. A drop that waited for the session before cancelling
  // would hang until the one-hour wait ran out.
  EXPECT_TRUE(drop_vault_session(state));
  command.join();
  EXPECT_FALSE((**state.session.lock()).has_value());
  EXPECT_EQ(order, (std::vector<std::string>{"import", "bridge"}));
  // The next session's calls run again.
  EXPECT_FALSE(session_call_token(state).cancelled());
}

TEST(DropVaultSession, RulesForAMissingSessionAndAPoisonedLock) {
  struct Case {
    const char* name;
    bool session;
    bool poisoned;
    DropRules rules;
    bool dropped_ok;
    int after_drops;
  };
  // A refused drop has already run its before_session callbacks but runs none of the after_session
  // ones. With default rules a missing session is a success and a poisoned slot a refusal; the
  // other two rows each turn one of these answers round.
  const Case cases[] = {
      {"no session, not required", false, false, {}, true, 1},
      {"no session, required", false, false, {.session_required = true}, false, 0},
      {"poisoned, stops", true, true, {}, false, 0},
      {"poisoned, goes on", true, true, {.poisoned_stops = false}, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VaultState state;
    int before = 0, after = 0;
    state.features.on_drop(DropStage::before_session, [&] { ++before; });
    state.features.on_drop(DropStage::after_session, [&] { ++after; });
    if (c.session) (**state.session.lock()).emplace();
    if (c.poisoned) state.session.lock()->poison();
    const Status dropped = drop_vault_session(state, {}, c.rules);
    EXPECT_EQ(static_cast<bool>(dropped), c.dropped_ok);
    if (!dropped) {
      EXPECT_EQ(dropped.error(), "保险库未解锁");
    }
    EXPECT_EQ(before, 1);  // the import preview goes first, whatever follows
    EXPECT_EQ(after, c.after_drops);
  }
}

TEST(RetryThrottle, PoisonedSlotsAnswerTheirTexts) {
  VaultState state;
  FixedClock clock(t0);
  state.unlock_throttle.lock()->poison();
  state.app_lock_throttle.lock()->poison();
  // An error and not a wait of 0, which would read as leave to try at once. Reading and recording
  // for the unlock share one slot and one text; the application lock has its own.
  EXPECT_EQ(unlock_delay_remaining(state, clock).error(), "解锁状态不可用");
  EXPECT_EQ(record_failed_unlock(state, clock).error(), "解锁状态不可用");
  EXPECT_EQ(app_lock_delay_remaining(state, clock).error(), "应用锁状态不可用");
}

}  // namespace
}  // namespace tessaryn::vault
