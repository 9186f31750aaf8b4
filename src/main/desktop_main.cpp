#include <memory>

#include "app/roles.hpp"
#include "common/process.hpp"
#include "main/compose.hpp"
#include "main/program.hpp"
#include "platform/user_presence.hpp"
#include "shell/desktop.hpp"
#include "shell/web_environment.hpp"

// The whole program, window included.
int main(int argc, char** argv) {
  // Before any thread, and so before the web engine can read them.
  tessaryn::shell::drop_inspector_environment();
  tessaryn::harden_process();
  tessaryn::tune_allocator();
  tessaryn::app::RoleHooks hooks = tessaryn::composition::program_role_hooks(argc, argv);
  // One confirmation check for the store; the window gives it its prompt. Headless it has none
  // and answers unavailable.
  auto presence = std::make_shared<tessaryn::platform::PamUserPresence>();
  hooks.compose = [presence] { return tessaryn::composition::compose_app({.presence = presence}); };
  if (tessaryn::app::wants_window(argc, argv)) {
    hooks.run_desktop = [presence](tessaryn::app::App& app, tessaryn::platform::ActivationServer& activation) {
      return tessaryn::shell::run_desktop(app, activation, presence.get());
    };
    hooks.show_start_failure = tessaryn::shell::show_start_failure_dialog;
  }
  return tessaryn::app::run_process_main(argc, argv, hooks);
}
