#include "sync/single_flight.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <utility>

namespace tessaryn::sync {
namespace {

TEST(SyncFlightsTest, SecondEntryRefusedUntilTheGuardGoes) {
  auto flights = SyncFlights::create();
  std::optional<SyncFlightGuard> first;
  {
    auto entered = flights->enter("vault-a");
    ASSERT_TRUE(entered);
    first.emplace(std::move(*entered));
  }
  EXPECT_TRUE(flights->running("vault-a"));
  auto again = flights->enter("vault-a");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), kSyncAlreadyRunning);
  // Another vault runs beside it; membership is by exact text, so no trimming happens here.
  EXPECT_TRUE(flights->enter("vault-b"));
  EXPECT_TRUE(flights->enter(" vault-a"));

  first.reset();
  EXPECT_FALSE(flights->running("vault-a"));
  EXPECT_TRUE(flights->enter("vault-a"));
}

TEST(SyncFlightsTest, MovedGuardLeavesOnce) {
  auto flights = SyncFlights::create();
  auto entered = flights->enter("v");
  ASSERT_TRUE(entered);
  std::optional<SyncFlightGuard> moved;
  moved.emplace(std::move(*entered));
  entered = fail(Error("dropped"));  // the moved-from guard goes first: the member must stay
  EXPECT_TRUE(flights->running("v"));
  moved.reset();
  EXPECT_FALSE(flights->running("v"));
}

TEST(SyncFlightsTest, GuardOutlivingItsOwnerIsSafe) {
  std::optional<SyncFlightGuard> guard;
  {
    auto flights = SyncFlights::create();
    auto entered = flights->enter("v");
    ASSERT_TRUE(entered);
    guard.emplace(std::move(*entered));
  }
  guard.reset();  // the set is kept alive by the guard itself
}

TEST(SyncFlightsTest, SetsOfTwoCompositionsAreApart) {
  auto one = SyncFlights::create();
  auto two = SyncFlights::create();
  auto a = one->enter("v");
  ASSERT_TRUE(a);
  EXPECT_TRUE(two->enter("v"));
}

}  // namespace
}  // namespace tessaryn::sync
