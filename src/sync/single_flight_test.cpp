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

// A checked text is known only for exactly the envelope it was found to be: another identity, any
// other field, another vault, or no identity at all is not that text.
TEST(SyncFlightsTest, ACheckedTextIsKnownForThatEnvelopeOnly) {
  auto flights = SyncFlights::create();
  CheckedEnvelope checked{"identity-1", {}};
  checked.header.vault_id = "vault-a";
  checked.header.generation = 7;
  checked.header.kdf_params.memory_cost_kib = 65'536;
  flights->text_checked("vault-a", checked, "digest-1");
  EXPECT_EQ(flights->checked_text_digest("vault-a", checked), "digest-1");

  const auto changed = [&](auto change) {
    CheckedEnvelope other = checked;
    change(other);
    return other;
  };
  const CheckedEnvelope others[] = {
      changed([](CheckedEnvelope& e) { e.identity = "identity-2"; }),
      changed([](CheckedEnvelope& e) { e.header.kdf_params.memory_cost_kib = 262'144; }),
      changed([](CheckedEnvelope& e) { e.header.generation = 8; }),
      changed([](CheckedEnvelope& e) { e.header.server_share_version = 1; }),
  };
  for (const CheckedEnvelope& other : others) EXPECT_EQ(flights->checked_text_digest("vault-a", other), std::nullopt);
  EXPECT_EQ(flights->checked_text_digest("vault-b", checked), std::nullopt);

  CheckedEnvelope unnamed = checked;
  unnamed.identity.clear();
  flights->text_checked("vault-c", unnamed, "digest-3");
  EXPECT_EQ(flights->checked_text_digest("vault-c", unnamed), std::nullopt);

  // The newest check of a vault is the one kept.
  const CheckedEnvelope next = changed([](CheckedEnvelope& e) { e.identity = "identity-2"; });
  flights->text_checked("vault-a", next, "digest-2");
  EXPECT_EQ(flights->checked_text_digest("vault-a", next), "digest-2");
  EXPECT_EQ(flights->checked_text_digest("vault-a", checked), std::nullopt);
}

}  // namespace
}  // namespace tessaryn::sync
