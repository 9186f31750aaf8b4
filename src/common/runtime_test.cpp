#include "common/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace tessaryn {
namespace {

using namespace std::chrono_literals;

TEST(CancelToken, DefaultIsNeverCancelledAndCopiesShareTheFlag) {
  const CancelToken none;
  none.cancel();
  EXPECT_FALSE(none.cancelled());

  const CancelToken token = CancelToken::make();
  const CancelToken copy = token;
  EXPECT_FALSE(copy.cancelled());
  token.cancel();
  EXPECT_TRUE(copy.cancelled());
  EXPECT_TRUE(copy.wait_for(0ms));
}

TEST(CancelToken, CancelWakesAWaiterOnAnotherThread) {
  const CancelToken token = CancelToken::make();
  std::atomic<bool> woke{false};
  // The waiter's limit is far beyond any test time-out, so only the cancel can end it.
  std::thread waiter([&] { woke = token.wait_for(std::chrono::hours(1)); });
  token.cancel();
  waiter.join();
  EXPECT_TRUE(woke.load());
}

TEST(CancelScope, CloseCancelsRunningWorkAndTokensHandedOutWhileClosed) {
  CancelScope scope;
  const CancelToken running = scope.token();
  {
    CancelScope::Closed outer(scope);
    EXPECT_TRUE(running.cancelled());
    EXPECT_TRUE(scope.token().cancelled());
    {
      CancelScope::Closed inner(scope);
    }
    // Still closed by the outer lock.
    EXPECT_TRUE(scope.token().cancelled());
  }
  const CancelToken after = scope.token();
  EXPECT_FALSE(after.cancelled());
  EXPECT_TRUE(running.cancelled());
  // A stray reopen does not open a scope that is open already, nor break the next close.
  scope.reopen();
  scope.close();
  EXPECT_TRUE(after.cancelled());
  scope.reopen();
  EXPECT_FALSE(scope.token().cancelled());
}

TEST(ThreadPool, RunAnswersTheValueAndDestructionFinishesQueuedTasks) {
  std::atomic<int> done{0};
  {
    ThreadPool pool(2, "test-pool");
    EXPECT_EQ(pool.run([] { return 41 + 1; }), 42);
    for (int i = 0; i < 16; ++i) pool.post([&] { ++done; });
  }
  EXPECT_EQ(done.load(), 16);
}

}  // namespace
}  // namespace tessaryn
