#pragma once
// The desktop application's core: the managed states, the command layer and the set-up, built in
// the fixed order and run until the process is asked to end. The window, tray and shortcut are
// the desktop shell's; until it exists the application runs headless.
#include <filesystem>
#include <functional>
#include <memory>

#include "app/dispatcher.hpp"
#include "app/managed_states.hpp"
#include "common/result.hpp"
#include "platform/instance.hpp"
#include "platform/user_presence.hpp"
#include "vault/store/store_context.hpp"

namespace tessaryn::app {

inline constexpr std::size_t kContextThreadStack = 8 * 1024 * 1024;
inline constexpr std::string_view kContextThreadFailed = "unable to create thread with 8MiB stack";

// Runs `body` on a new thread with an 8 MiB stack and waits for it to finish.
Status run_on_context_thread(const std::function<void()>& body);

// Declared so that the runtime's threads end (destroyed first) before the commands and states
// they use go.
struct App {
  StateRegistry states;
  CommandRegistry commands;
  CommandRuntime runtime;
  Dispatcher dispatcher{commands, states, runtime};
  // The context the vault commands share.
  std::shared_ptr<const vault::StoreContext> store;
};

// What the process gives the application instead of its defaults.
struct AppEnvironment {
  // The user-presence check of the store's commands; empty: the PAM check.
  std::shared_ptr<platform::UserPresence> presence;
};

// The five states in their order and the commands whose owners exist.
std::unique_ptr<App> build_app(const AppEnvironment& environment = {});

// The application core's own commands that need no window.
void register_core_commands(CommandRegistry& commands);

// The desktop shell's run of the built application (window, tray, shortcut, event loop); it
// serves `activation` once its set-up has finished and answers the exit code.
using DesktopShell = std::function<int(App&, platform::ActivationServer&)>;

// Runs the desktop role as the primary instance. `activation` is bound and is served once the
// set-up has finished. With `desktop` the shell takes over after the build; headless: prints
// "tessaryn: ready" when started, "tessaryn: activated" for every second start, and ends with 0
// on SIGTERM, SIGINT or SIGHUP. Its exit code is returned.
int run_app(platform::ActivationServer& activation, const DesktopShell& desktop = {});

}  // namespace tessaryn::app
