#include "app/managed_states.hpp"

#include <pthread.h>

#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/app.hpp"
#include "common/http.hpp"
#include "fakes/fake_services.hpp"
#include "support/recording_emitter.hpp"
#include "vault/store/session.hpp"
#include "vault/store/session_commands.hpp"

namespace tessaryn::app {
namespace {

using tessaryn::testing::RecordingEmitter;

// Stand-ins for what the features keep for the session: an import preview dropped ahead of the
// session, and the bridge's grants and a running scan dropped after it.
struct FeatureDrops {
  std::mutex mutex;
  std::vector<std::string> order;
  void note(const char* what) {
    std::lock_guard lock(mutex);
    order.emplace_back(what);
  }
};

class EmergencyLockTest : public ::testing::Test {
 protected:
  EmergencyLockTest() {
    app = build_app();
    vault = app->states.find<VaultState>();
    app->events.fill(emitter);
    vault->features.on_drop(vault::DropStage::before_session, [this] {
      drops.note(vault->session.is_poisoned() || (*vault->session.lock())->has_value() ? "import, session open"
                                                                                          : "import, session gone");
    });
    vault->features.on_drop(vault::DropStage::after_session, [this] { drops.note("bridge"); });
    vault->features.on_drop(vault::DropStage::after_session, [this] { drops.note("scan"); });
  }

  // An unlocked vault with some failed attempts.
  void fill() {
    vault::VaultSession session;
    session.vault_key = SecretBytes(32);
    session.data.vault_id = "v1";
    **vault->session.lock() = std::move(session);
    (*vault->unlock_throttle.lock())->failures = 3;
    (*vault->app_lock_throttle.lock())->failures = 2;
  }

  // The emergency lock, waited for until its drop has run.
  void press() {
    std::promise<void> dropped;
    emergency_lock(*app, [&] { dropped.set_value(); });
    dropped.get_future().wait();
  }

  std::unique_ptr<App> app;
  VaultState* vault = nullptr;
  std::shared_ptr<RecordingEmitter> emitter = std::make_shared<RecordingEmitter>();
  FeatureDrops drops;
};

TEST_F(EmergencyLockTest, StatesStartEmptyAndCloseToTray) {
  ASSERT_NE(vault, nullptr);
  ASSERT_NE(app->states.find<TrayState>(), nullptr);
  ASSERT_NE(app->states.find<WindowBehaviorState>(), nullptr);
  EXPECT_TRUE(app->states.find<WindowBehaviorState>()->close_to_tray.load());
  EXPECT_FALSE((*vault->session.lock())->has_value());
  EXPECT_EQ((*vault->unlock_throttle.lock())->failures, 0u);
  EXPECT_FALSE((*vault->app_lock_throttle.lock())->retry_at.has_value());
  EXPECT_EQ(**app->states.find<TrayState>()->icon.lock(), nullptr);
}

TEST_F(EmergencyLockTest, DropsTheSessionAndWhatTheFeaturesKeepAndEmitsOnce) {
  fill();
  press();
  EXPECT_FALSE((*vault->session.lock())->has_value());
  EXPECT_EQ(drops.order, (std::vector<std::string>{"import, session open", "bridge", "scan"}));
  // The throttles are not the lock's business.
  EXPECT_EQ((*vault->unlock_throttle.lock())->failures, 3u);
  EXPECT_EQ((*vault->app_lock_throttle.lock())->failures, 2u);
  EXPECT_EQ(emitter->seen(), std::vector<std::string>{"tessaryn://emergency-lock null"});
}

TEST_F(EmergencyLockTest, WithNothingOpenStillEmitsAndAFailedEmitIsDropped) {
  emitter->refusal = "no window";
  press();
  press();
  EXPECT_EQ(emitter->seen().size(), 2u);
  EXPECT_EQ(drops.order.size(), 6u);
}

TEST_F(EmergencyLockTest, PoisonedSessionLockSkipsOnlyThatPart) {
  fill();
  vault->session.lock()->poison();
  press();
  EXPECT_TRUE(vault->session.is_poisoned());
  EXPECT_EQ(drops.order, (std::vector<std::string>{"import, session open", "bridge", "scan"}));
  EXPECT_EQ(emitter->seen().size(), 1u);
}

TEST_F(EmergencyLockTest, CallsUnderTheSessionAreCancelledBeforeTheCallerReturns) {
  fill();
  const CancelToken running = vault::session_call_token(*vault);
  // Held the way a command holds it across a network call: the lock's drop waits for it.
  std::optional<Guarded<std::optional<vault::VaultSession>>::Guard> held = vault->session.lock();
  std::promise<void> dropped;
  emergency_lock(*app, [&] { dropped.set_value(); });
  // Told and cancelled at once, while the drop still waits for the session lock.
  EXPECT_TRUE(running.cancelled());
  EXPECT_EQ(emitter->seen(), std::vector<std::string>{"tessaryn://emergency-lock null"});
  held.reset();
  dropped.get_future().wait();
  EXPECT_FALSE((*vault->session.lock())->has_value());
  // Reopened for the next session.
  EXPECT_FALSE(vault::session_call_token(*vault).cancelled());
}

// A command holding the session across a call to a service that never answers: each way of
// locking ends the call with the cancel, not a time-out, and then drops the session.
TEST_F(EmergencyLockTest, EveryLockEndsACallHeldUnderTheSessionOnAStalledService) {
  using namespace std::chrono_literals;
  fakes::FakeServices fakes;
  http::ClientOptions patient;
  patient.connect_timeout = patient.header_timeout = patient.body_timeout = 120s;
  Result<http::Client> client = http::Client::create(patient);
  ASSERT_TRUE(client) << client.error();
  http::Request stalled;
  stalled.url = SecretString(fakes.probe_url() + "/stall-headers");

  const std::pair<const char*, std::function<void()>> locks[] = {
      {"lock_vault", [&] { ASSERT_TRUE(vault::lock_vault(*vault)); }},
      {"lock_vault_session", [&] { ASSERT_TRUE(vault::lock_vault_session(*vault)); }},
      {"emergency lock", [&] { press(); }},
  };
  for (const auto& [name, lock] : locks) {
    SCOPED_TRACE(name);
    fill();
    std::promise<void> calling;
    auto call = std::async(std::launch::async, [&] {
      auto held = vault->session.lock();
      const CancelToken token = vault::session_call_token(*vault);
      calling.set_value();
      return client->send(stalled, token);
    });
    calling.get_future().wait();
    lock();
    const Result<http::Response> answer = call.get();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), http::kCancelled);
    EXPECT_FALSE((*vault->session.lock())->has_value());
  }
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
