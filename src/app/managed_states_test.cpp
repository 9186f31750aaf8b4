#include "app/managed_states.hpp"

#include <pthread.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/app.hpp"

namespace tessaryn::app {
namespace {

class RecordingEmitter : public EventEmitter {
 public:
  Status emit(std::string_view event, std::string_view payload) override {
    events.emplace_back(std::string(event) + " " + std::string(payload));
    if (failing) return fail("no window");
    return ok();
  }
  std::vector<std::string> events;
  bool failing = false;
};

class EmergencyLockTest : public ::testing::Test {
 protected:
  EmergencyLockTest() {
    manage_app_states(states);
    vault = states.find<VaultState>();
    bridge = states.find<BrowserBridgeState>();
    health = states.find<HealthScanRuntime>();
  }

  // An unlocked vault with an import preview, a running scan and some failed attempts.
  void fill() {
    vault::VaultSession session;
    session.vault_key = SecretBytes(32);
    session.data.vault_id = "v1";
    **vault->session.lock() = std::move(session);
    **vault->import_session.lock() = vault::ImportSession{};
    (*vault->unlock_throttle.lock())->failures = 3;
    (*vault->app_lock_throttle.lock())->failures = 2;
    token = std::make_shared<std::atomic<bool>>(false);
    **health->current.lock() = token;
  }

  StateRegistry states;
  VaultState* vault = nullptr;
  BrowserBridgeState* bridge = nullptr;
  HealthScanRuntime* health = nullptr;
  ScanCancelToken token;
  RecordingEmitter emitter;
};

TEST_F(EmergencyLockTest, StatesStartEmptyAndCloseToTray) {
  ASSERT_NE(vault, nullptr);
  ASSERT_NE(bridge, nullptr);
  ASSERT_NE(health, nullptr);
  ASSERT_NE(states.find<TrayState>(), nullptr);
  ASSERT_NE(states.find<WindowBehaviorState>(), nullptr);
  EXPECT_TRUE(states.find<WindowBehaviorState>()->close_to_tray.load());
  EXPECT_FALSE((*vault->session.lock())->has_value());
  EXPECT_FALSE((*vault->import_session.lock())->has_value());
  EXPECT_EQ((*vault->unlock_throttle.lock())->failures, 0u);
  EXPECT_FALSE((*vault->app_lock_throttle.lock())->retry_at.has_value());
  EXPECT_EQ(**health->current.lock(), nullptr);
  EXPECT_EQ(**states.find<TrayState>()->icon.lock(), nullptr);
}

TEST_F(EmergencyLockTest, DropsSessionAndImportCancelsScanAndEmitsOnce) {
  fill();
  emergency_lock(*vault, *bridge, *health, emitter);
  EXPECT_FALSE((*vault->session.lock())->has_value());
  EXPECT_FALSE((*vault->import_session.lock())->has_value());
  EXPECT_TRUE(token->load());
  EXPECT_EQ(**health->current.lock(), nullptr);
  // The throttles are not the lock's business.
  EXPECT_EQ((*vault->unlock_throttle.lock())->failures, 3u);
  EXPECT_EQ((*vault->app_lock_throttle.lock())->failures, 2u);
  EXPECT_EQ(emitter.events, std::vector<std::string>{"tessaryn://emergency-lock null"});
}

TEST_F(EmergencyLockTest, WithNothingOpenStillEmitsAndAFailedEmitIsDropped) {
  emitter.failing = true;
  emergency_lock(*vault, *bridge, *health, emitter);
  emergency_lock(*vault, *bridge, *health, emitter);
  EXPECT_EQ(emitter.events.size(), 2u);
}

TEST_F(EmergencyLockTest, PoisonedSessionLockSkipsOnlyThatPart) {
  fill();
  vault->session.lock()->poison();
  emergency_lock(*vault, *bridge, *health, emitter);
  EXPECT_TRUE(vault->session.is_poisoned());
  EXPECT_FALSE((*vault->import_session.lock())->has_value());
  EXPECT_TRUE(token->load());
  EXPECT_EQ(emitter.events.size(), 1u);
}

TEST(ContextThread, RunsTheBodyOnAnEightMebibyteStack) {
  std::size_t stack = 0;
  bool other_thread = false;
  const pthread_t caller = pthread_self();
  ASSERT_TRUE(run_on_context_thread([&] {
    other_thread = !pthread_equal(caller, pthread_self());
    pthread_attr_t attr;
    ASSERT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
  }));
  EXPECT_TRUE(other_thread);
  EXPECT_GE(stack, kContextThreadStack);
}

}  // namespace
}  // namespace tessaryn::app
