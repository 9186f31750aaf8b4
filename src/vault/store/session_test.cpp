#include "vault/store/session.hpp"

#include <gtest/gtest.h>

#include "vault/store/store_test_support.hpp"

namespace tessaryn::vault {
namespace {

using namespace std::chrono;
using testing::at_utc;

const auto t0 = at_utc(2025, 3, 1, 12, 0, 0);

TEST(RetryThrottle, WaitByFailureCount) {
  // After the n-th failure (all at t0), the wait read at t0.
  struct Row {
    std::uint32_t failures;
    std::uint64_t wait;
  };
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
    EXPECT_EQ(throttle.retry_at.has_value(), row.wait != 0) << row.failures;
  }
}

TEST(RetryThrottle, RemainingIsAtLeastOneSecondUpToTheDeadline) {
  RetryThrottle throttle;
  for (int i = 0; i < 5; ++i) record_failure(throttle, t0);
  EXPECT_EQ(remaining_seconds(throttle, t0), 30u);
  EXPECT_EQ(remaining_seconds(throttle, t0 + milliseconds(29'500)), 1u);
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
  EXPECT_EQ(remaining_seconds(throttle, t0 + minutes(5)), 30u);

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

TEST(RetryThrottle, PoisonedSlotsAnswerTheirTexts) {
  VaultState state;
  FixedClock clock(t0);
  state.unlock_throttle.lock()->poison();
  state.app_lock_throttle.lock()->poison();
  EXPECT_EQ(unlock_delay_remaining(state, clock).error(), "解锁状态不可用");
  EXPECT_EQ(record_failed_unlock(state, clock).error(), "解锁状态不可用");
  EXPECT_EQ(app_lock_delay_remaining(state, clock).error(), "应用锁状态不可用");
}

}  // namespace
}  // namespace tessaryn::vault
