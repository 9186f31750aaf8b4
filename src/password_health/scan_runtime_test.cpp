/*
 * Checks how the scan slot changes hands: a new scan replaces and cancels the old one, finishing
 * clears only its own token, and a poisoned lock blocks new scans. The tests watch both the slot
 * and the tokens they were given.
 */
#include "password_health/scan_runtime.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace tessaryn::health {
namespace {

// Copies the token out under the lock; the slot must be lockable, so this is not for a poisoned
// one.
std::shared_ptr<HealthScanToken> held(HealthScanRuntime& runtime) { return **runtime.current.lock(); }

TEST(HealthScanRuntime, EachBeginCancelsTheScanBeforeIt) {
  HealthScanRuntime runtime;
  auto first = begin_health_scan(runtime);
  ASSERT_TRUE(first);
  EXPECT_EQ(held(runtime), *first);
  EXPECT_FALSE((*first)->cancelled());

  auto second = begin_health_scan(runtime);
  ASSERT_TRUE(second);
  EXPECT_TRUE((*first)->cancelled());
  EXPECT_FALSE((*second)->cancelled());
  EXPECT_EQ(held(runtime), *second);

  // The replaced scan's finish leaves the newer token; the newer one's own finish empties the slot.
  finish_health_scan(runtime, *first);
  EXPECT_EQ(held(runtime), *second);
  // A token that was never in the slot must not clear it either.
  finish_health_scan(runtime, std::make_shared<HealthScanToken>());
  EXPECT_EQ(held(runtime), *second);
  finish_health_scan(runtime, *second);
  EXPECT_EQ(held(runtime), nullptr);
  EXPECT_FALSE((*second)->cancelled());  // finishing is not cancelling
}

TEST(HealthScanRuntime, CancelEmptiesTheSlotAndEndsTheTokensWaits) {
  HealthScanRuntime runtime;
  cancel_health_scan(runtime);  // nothing running: nothing happens
  auto token = begin_health_scan(runtime);
  ASSERT_TRUE(token);
  cancel_health_scan(runtime);
  EXPECT_TRUE((*token)->cancelled());
  EXPECT_TRUE((*token)->cancel.wait_for(std::chrono::milliseconds(0)));  // a service call under it stops too
  EXPECT_EQ(held(runtime), nullptr);
}

TEST(HealthScanRuntime, APoisonedSlotRefusesNewScansAndIgnoresTheRest) {
  HealthScanRuntime runtime;
  auto token = begin_health_scan(runtime);
  ASSERT_TRUE(token);
  try {
    // The guard is destroyed while the exception unwinds, which is what poisons the slot.
    auto slot = runtime.current.lock();
    throw std::runtime_error("a holder failed");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(runtime.current.is_poisoned());
  auto refused = begin_health_scan(runtime);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "health_scan_state_unavailable");
  cancel_health_scan(runtime);
  finish_health_scan(runtime, *token);
  // With the lock refused, cancel returns before it reaches the token, so the scan is left
  // running.
  EXPECT_FALSE((*token)->cancelled());
}

}  // namespace
}  // namespace tessaryn::health
