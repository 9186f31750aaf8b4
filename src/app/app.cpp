#include "app/app.hpp"

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <exception>

#include "app/roles.hpp"
#include "app/setup.hpp"
#include "app/content_catalogue_commands.hpp"
#include "app/content_records_commands.hpp"
#include "app/generator_commands.hpp"
#include "app/vault_commands.hpp"
#include "common/process.hpp"
#include "platform/paths.hpp"
#include "vault/content/view.hpp"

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
  // One store context for every vault command, so an unlock answers the same masked view (with
  // this device's view counts) as get_vault_data does.
  struct ProcessContexts {
    vault::StoreContext store;
    vault::ContentContext content;
  };
  auto contexts = std::make_shared<ProcessContexts>();
  contexts->content.store = &contexts->store;
  vault::answer_unlocks_with_content_view(contexts->store);
  const std::shared_ptr<const vault::StoreContext> store(contexts, &contexts->store);
  register_vault_store_commands(app->commands, store);
  register_content_records_commands(app->commands,
                                    std::shared_ptr<const vault::ContentContext>(contexts, &contexts->content));
  register_content_catalogue_commands(app->commands, store, std::make_shared<const vault::LoginNoticeEnv>());
  register_generator_commands(app->commands);
  return app;
}

int run_app(platform::ActivationServer& activation, const DesktopShell& desktop) {
  // Blocked before any thread starts, so every thread inherits the mask and the signals wait for
  // wait_for_quit_signal below.
  block_quit_signals();

  std::unique_ptr<App> app = build_app();

  // The shell produces the front end's application context (through run_on_context_thread) and
  // runs the set-up and the event loop; headless there is no context to make.
  if (desktop) return desktop(*app, activation);

  if (auto st = prepare_data_folder(platform::resolve_app_data_dir()); !st) {
    std::fprintf(stderr, "tessaryn: error while running the application: %s\n", st.error().c_str());
    return kExitStartFailed;
  }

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
  return 0;
}

}  // namespace tessaryn::app
