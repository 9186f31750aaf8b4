#include "app/app.hpp"

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <exception>

#include "app/roles.hpp"
#include "app/setup.hpp"
#include "common/process.hpp"
#include "platform/paths.hpp"
#include "vault/store/session.hpp"

namespace tessaryn::app {

namespace {

void* context_thread_main(void* body) {
  (*static_cast<const std::function<void()>*>(body))();
  return nullptr;
}

}  // namespace

Status run_on_context_thread(const std::function<void()>& body) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return fail(std::string(kContextThreadFailed));
  pthread_t thread;
  const bool created = pthread_attr_setstacksize(&attr, kContextThreadStack) == 0 &&
                       pthread_create(&thread, &attr, context_thread_main, const_cast<std::function<void()>*>(&body)) == 0;
  pthread_attr_destroy(&attr);
  if (!created) return fail(std::string(kContextThreadFailed));
  pthread_join(thread, nullptr);
  return ok();
}

void register_core_commands(CommandRegistry& commands) {
  // `enabled` is read before the state, unlike the other commands.
  commands.add_sync("set_close_to_tray", params(arg<bool>("enabled"), state<WindowBehaviorState>("state")),
                    [](bool enabled, WindowBehaviorState& window) { window.close_to_tray.store(enabled); });
}

std::unique_ptr<App> build_app() {
  auto app = std::make_unique<App>();
  manage_app_states(app->states);
  register_core_commands(app->commands);
  return app;
}

namespace {

// The emergency lock and quit: everything is dropped that can be, whatever is poisoned.
constexpr vault::DropRules kDropEverything{.session_required = false, .poisoned_stops = false};

}  // namespace

void emergency_lock(App& app, std::function<void()> dropped) {
  VaultState* vault = app.states.find<VaultState>();
  if (vault != nullptr) vault->session_calls.close();
  app.events.emit(kEmergencyLockEvent, "null");
  if (vault == nullptr) {
    if (dropped) dropped();
    return;
  }
  app.runtime.locks().post([vault, dropped = std::move(dropped)] {
    (void)vault::drop_vault_session(*vault, {}, kDropEverything);
    vault->session_calls.reopen();
    if (dropped) dropped();
  });
}

void drop_vault_for_quit(VaultState& vault) { (void)vault::drop_vault_session(vault, {}, kDropEverything); }

int run_app(platform::ActivationServer& activation, const AppBuilder& build, const DesktopShell& desktop) {
  // Blocked before any thread starts, so every thread inherits the mask and the signals wait for
  // wait_for_quit_signal below.
  block_quit_signals();
  // A peer that goes away (the page's socket, a child's pipe) must end a write with EPIPE, not the
  // process.
  signal(SIGPIPE, SIG_IGN);

  std::unique_ptr<App> app = build ? build() : build_app();

  // The shell produces the front end's application context (through run_on_context_thread) and
  // runs the set-up and the event loop; headless there is no context to make.
  if (desktop) return desktop(*app, activation);

  if (auto st = prepare_data_folder(platform::resolve_app_data_dir()); !st) {
    std::fprintf(stderr, "tessaryn: error while running the application: %s\n", st.error().c_str());
    return kExitStartFailed;
  }

  // Without a bridge the application still runs: the browser then finds no desktop.
  (void)start_bridge_thread(*app);

  // "ready" before serving: a second start that connected early waits in the backlog until
  // start(), so its "activated" can never come first.
  std::fputs("tessaryn: ready\n", stdout);
  std::fflush(stdout);
  activation.start([] {
    std::fputs("tessaryn: activated\n", stdout);
    std::fflush(stdout);
  });

  wait_for_quit_signal();
  activation.stop();
  if (auto* vault = app->states.find<VaultState>()) drop_vault_for_quit(*vault);
  return 0;
}

}  // namespace tessaryn::app
