#include "common/posted_call.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace tessaryn {
namespace {

using namespace std::chrono_literals;

// A clipboard on a worker thread that is held until the test lets it go, as a main loop busy
// past the bridge's wait.
struct HeldWorker {
  std::promise<void> release;
  std::optional<std::string> clipboard;
  std::thread thread;

  // Posts the write; the worker takes it only once released.
  void post_write(const std::shared_ptr<PostedCall>& call, std::string text) {
    thread = std::thread([this, call, text = std::move(text), held = release.get_future()]() mutable {
      held.wait();
      if (!call->begin()) return;
      clipboard = std::move(text);
      call->finish();
    });
  }
};

TEST(PostedCall, WorkGivenUpOnNeverRunsLater) {
  HeldWorker worker;
  auto call = std::make_shared<PostedCall>();
  worker.post_write(call, "the password");
  EXPECT_FALSE(call->wait_or_give_up(10ms));
  worker.release.set_value();
  worker.thread.join();
  EXPECT_EQ(worker.clipboard, std::nullopt);
}

TEST(PostedCall, WorkTakenInTimeIsReportedDone) {
  HeldWorker worker;
  auto call = std::make_shared<PostedCall>();
  worker.release.set_value();
  worker.post_write(call, "the password");
  // A generous wait: the worker is free, so only a stalled machine could miss it.
  EXPECT_TRUE(call->wait_or_give_up(60s));
  worker.thread.join();
  EXPECT_EQ(worker.clipboard, "the password");
}

// Work that has begun when the wait runs out is waited for, not reported as given up.
TEST(PostedCall, WorkBegunBeforeTheWaitEndsIsWaitedFor) {
  auto call = std::make_shared<PostedCall>();
  ASSERT_TRUE(call->begin());
  std::promise<void> finishing;
  std::thread worker([&] {
    finishing.get_future().wait();
    call->finish();
  });
  auto waited = std::async(std::launch::async, [&] { return call->wait_or_give_up(1ms); });
  std::this_thread::sleep_for(5ms);
  finishing.set_value();
  EXPECT_TRUE(waited.get());
  worker.join();
  EXPECT_FALSE(call->begin());
}

}  // namespace
}  // namespace tessaryn
