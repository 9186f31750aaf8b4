/*
 * Starts the browser bridge and keeps one thread trying to open it until it serves or is told to
 * stop. The starting thread makes the first attempt and hands its result to the loop, which either
 * serves with it or waits and opens everything anew. The stop flag and the hand-over of the
 * listener share one mutex, so a stop request reaches the server whether it comes before or after
 * the listener is in place. The owning object lives on the heap because the thread keeps raw
 * pointers into it.
 */
#include "app/bridge_thread.hpp"

#include <pthread.h>

#include <system_error>
#include <utility>

#include "app/app.hpp"
#include "browser_integration/dispatcher.hpp"
#include "browser_integration/server.hpp"
#include "platform/paths.hpp"

namespace tessaryn::app {

BridgeThread::~BridgeThread() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    // Stopped under the same lock that sets the flag: a listener already installed is stopped
    // here, and one that arrives later meets the flag in install(). Without the lock, a listener
    // could slip in between and the join would wait on a running server.
    listener_.stop();
  }
  stopping_changed_.notify_all();
  // Not joinable when start-up failed before the thread existed, for example because the clearer
  // did not start.
  if (thread_.joinable()) thread_.join();
}

bool BridgeThread::install(platform::BridgeListener listener) {
  const std::lock_guard<std::mutex> lock(mutex_);
  listener_ = std::move(listener);
  if (stopping_) listener_.stop();
  return !stopping_;
}

bool BridgeThread::wait_to_retry(std::chrono::milliseconds delay) {
  std::unique_lock<std::mutex> lock(mutex_);
  // wait_for returns the predicate's value, so a timeout gives true (try again) and a stop gives
  // false. The predicate is tested before sleeping, so a stop that came before this call is not
  // missed.
  return !stopping_changed_.wait_for(lock, delay, [&] { return stopping_; });
}

namespace {

// What the bridge needs from the environment before it can serve; each may fail for now (no
// runtime folder yet, the key store unreadable, the socket taken) and be there a second later.
struct Opened {
  platform::BridgeListener listener;
  platform::UserKeyStore keys;
};

Result<Opened> open_bridge(const BridgeThreadOptions& options) {
  std::filesystem::path runtime_dir;
  if (options.runtime_dir) {
    runtime_dir = *options.runtime_dir;
  } else {
    auto prepared = platform::prepare_runtime_dir();
    if (!prepared) return fail(prepared.error());
    runtime_dir = *prepared;
  }
  // A copy, because the options must still hold the keys if listening fails below and a later
  // attempt starts over.
  std::optional<platform::UserKeyStore> keys = options.keys;
  if (!keys) {
    auto from_env = platform::UserKeyStore::from_environment();
    if (!from_env) return fail(from_env.error());
    keys.emplace(std::move(*from_env));
  }
  // Last of the three steps, so the socket is not opened until there are keys to serve with.
  auto listener = platform::BridgeListener::listen(runtime_dir);
  if (!listener) return fail(listener.error());
  return Opened{std::move(*listener), std::move(*keys)};
}

}  // namespace

Status start_bridge_thread(App& app, BridgeThreadOptions options) {
  VaultState* vault = app.states.find<VaultState>();
  browser_integration::BrowserBridgeState* state = vault != nullptr ? find_bridge_state(*vault) : nullptr;
  if (state == nullptr) return fail("the browser bridge state is not part of this application");

  const std::filesystem::path data_dir = options.data_dir.value_or(platform::resolve_app_data_dir());
  // Before the thread, and whether or not the bridge can listen yet: the browser is pointed at
  // this program's host before it can reach us.
  browser_integration::IntegrationContext integration;
  if (options.integration) {
    integration = std::move(*options.integration);
  } else {
    integration = browser_integration::integration_context_from_environment();
    integration.data_dir = data_dir;
  }
  browser_integration::refresh_browser_registration(integration);

  auto bridge = std::make_unique<BridgeThread>();
  bridge->desktop_ = std::move(options.desktop);
  // The clearer and the context below take the address of desktop_, so it must be filled in first
  // and stay where it is.
  bridge->clearer_ = std::make_unique<browser_integration::ClipboardClearer>(bridge->desktop_, state->clock);
  if (auto st = bridge->clearer_->start(); !st) return st;
  const browser_integration::BridgeDispatchContext context{vault, state, &bridge->desktop_, bridge->clearer_.get(),
                                                           data_dir, &app.events};
  // The first try here, so a bridge that can listen does so when this returns; the retries on
  // the thread.
  auto first = open_bridge(options);
  try {
    // A failed first attempt is carried into the thread rather than returned, so the caller gets
    // ok and the loop retries.
    bridge->thread_ = std::thread([owner = bridge.get(), state, context, data_dir, options = std::move(options),
                                   first = std::optional<Result<Opened>>(std::move(first))]() mutable {
      pthread_setname_np(pthread_self(), kBridgeThreadName);
      for (;;) {
        // The handed-over result serves the first pass only; after the reset, each pass opens the
        // bridge again.
        Result<Opened> opened = first ? std::move(*first) : open_bridge(options);
        first.reset();
        if (!opened) {
          if (!owner->wait_to_retry(options.retry_every)) return;
          continue;
        }
        if (!owner->install(std::move(opened->listener))) return;
        const browser_integration::BridgeServerEnv env{data_dir, std::move(opened->keys)};
        browser_integration::run_bridge_server(owner->listener_, *state, env,
                                               [&context](const browser_integration::BrowserRequest& request) {
                                                 return browser_integration::dispatch_bridge_request(context, request);
                                               });
        return;
      }
    });
  } catch (const std::system_error& e) {
    return fail(e.what());
  }
  // Moving the unique_ptr leaves the object at its address, so the thread's owner pointer stays
  // valid.
  app.bridge_thread = std::move(bridge);
  return ok();
}

}  // namespace tessaryn::app
