#pragma once
// The desktop application's core: the managed states, the command layer and the set-up, built in
// the fixed order and run until the process is asked to end. The window, tray and shortcut are
// the desktop shell's; until it exists the application runs headless.
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>

#include "app/bridge_thread.hpp"
#include "app/dispatcher.hpp"
#include "app/managed_states.hpp"
#include "common/events.hpp"
#include "common/result.hpp"
#include "platform/instance.hpp"

namespace tessaryn::app {

inline constexpr std::size_t kContextThreadStack = 8 * 1024 * 1024;
inline constexpr std::string_view kContextThreadFailed = "unable to create thread with 8MiB stack";

// Runs `body` on a new thread with an 8 MiB stack and waits for it to finish.
Status run_on_context_thread(const std::function<void()>& body);

// The shell's quit request, the one the tray menu's quit entry makes: filled by the desktop window
// or the test host before it serves. request() answers false while nothing is installed.
class QuitSlot {
 public:
  void fill(std::function<void()> quit) {
    std::lock_guard lock(mutex_);
    quit_ = std::move(quit);
  }
  bool request() const {
    std::function<void()> quit;
    {
      std::lock_guard lock(mutex_);
      quit = quit_;
    }
    if (!quit) return false;
    quit();
    return true;
  }

 private:
  mutable std::mutex mutex_;
  std::function<void()> quit_;
};

// Declared so that the runtime's threads end (destroyed first) before the commands, states and
// event slot they use go. The desktop window or the test host fills `events` before it serves.
struct App {
  StateRegistry states;
  CommandRegistry commands;
  EventSlot events;
  QuitSlot quit;
  CommandRuntime runtime;
  Dispatcher dispatcher{commands, states, events, runtime};
  // Last, so it is stopped and joined before anything it reaches goes.
  std::unique_ptr<BridgeThread> bridge_thread;
};

// The application core: the states in their order and the core's own commands. The features'
// commands and hooks are wired by the composition root (src/main).
std::unique_ptr<App> build_app();

inline constexpr std::string_view kEmergencyLockEvent = "tessaryn://emergency-lock";

// The emergency lock (Ctrl+Shift+L): the service calls running under the session are cancelled
// and the page is told at once; the vault is dropped (drop_vault_session: the features' session
// state too, a poisoned part skipped) on the lock thread, so the caller, the window's thread, never
// waits for a lock. The retry throttles stay as they are. `dropped` runs on the lock thread once
// the drop is done.
void emergency_lock(App& app, std::function<void()> dropped = {});

// What every quit drops before the process ends: the emergency lock's drop, without the event.
void drop_vault_for_quit(VaultState& vault);

// The application core's own commands that need no window.
void register_core_commands(CommandRegistry& commands);

// The desktop shell's run of the built application (window, tray, shortcut, event loop); it
// serves `activation` once its set-up has finished and answers the exit code.
using DesktopShell = std::function<int(App&, platform::ActivationServer&)>;

// Builds the whole application (the composition root's); empty: the core alone.
using AppBuilder = std::function<std::unique_ptr<App>()>;

// Runs the desktop role as the primary instance. `activation` is bound and is served once the
// set-up has finished. With `desktop` the shell takes over after the build; headless: prints
// "tessaryn: ready" when started, "tessaryn: activated" for every second start, and ends with 0
// on SIGTERM, SIGINT or SIGHUP. Its exit code is returned.
int run_app(platform::ActivationServer& activation, const AppBuilder& build = {}, const DesktopShell& desktop = {});

}  // namespace tessaryn::app
