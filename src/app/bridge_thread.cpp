#include "app/bridge_thread.hpp"

#include <pthread.h>

#include <system_error>

#include "app/app.hpp"
#include "browser_integration/dispatcher.hpp"
#include "browser_integration/server.hpp"
#include "platform/paths.hpp"

namespace tessaryn::app {

BridgeThread::~BridgeThread() {
  listener_.stop();
  if (thread_.joinable()) thread_.join();
}

Status start_bridge_thread(App& app, BridgeThreadOptions options) {
  VaultState* vault = app.states.find<VaultState>();
  browser_integration::BrowserBridgeState* state = vault != nullptr ? find_bridge_state(*vault) : nullptr;
  if (state == nullptr) return fail("the browser bridge state is not part of this application");

  std::filesystem::path runtime_dir;
  if (options.runtime_dir) {
    runtime_dir = *options.runtime_dir;
  } else {
    auto prepared = platform::prepare_runtime_dir();
    if (!prepared) return fail(prepared.error());
    runtime_dir = *prepared;
  }
  std::optional<platform::UserKeyStore> keys = std::move(options.keys);
  if (!keys) {
    auto from_env = platform::UserKeyStore::from_environment();
    if (!from_env) return fail(from_env.error());
    keys.emplace(std::move(*from_env));
  }
  const std::filesystem::path data_dir = options.data_dir.value_or(platform::resolve_app_data_dir());
  // Before the thread: the browser is pointed at this program's host before it can reach us.
  browser_integration::IntegrationContext integration;
  if (options.integration) {
    integration = std::move(*options.integration);
  } else {
    integration = browser_integration::integration_context_from_environment();
    integration.data_dir = data_dir;
  }
  browser_integration::refresh_browser_registration(integration);
  browser_integration::BridgeServerEnv env{data_dir, std::move(*keys)};

  auto listener = platform::BridgeListener::listen(runtime_dir);
  if (!listener) return fail(listener.error());
  auto bridge = std::make_unique<BridgeThread>();
  bridge->listener_ = std::move(*listener);
  bridge->desktop_ = std::move(options.desktop);
  bridge->clearer_ = std::make_unique<browser_integration::ClipboardClearer>(bridge->desktop_, state->clock);
  if (auto st = bridge->clearer_->start(); !st) return st;
  const browser_integration::BridgeDispatchContext context{vault, state, &bridge->desktop_, bridge->clearer_.get(),
                                                           data_dir, &app.events};
  try {
    bridge->thread_ = std::thread([listener = &bridge->listener_, state, context, env = std::move(env)] {
      pthread_setname_np(pthread_self(), kBridgeThreadName);
      browser_integration::run_bridge_server(*listener, *state, env,
                                             [&context](const browser_integration::BrowserRequest& request) {
                                               return browser_integration::dispatch_bridge_request(context, request);
                                             });
    });
  } catch (const std::system_error& e) {
    return fail(e.what());
  }
  app.bridge_thread = std::move(bridge);
  return ok();
}

}  // namespace tessaryn::app
