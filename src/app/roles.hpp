#pragma once
// Process entry: which role this process plays, decided before any window, state or thread exists.
//   1. browser host   — the executable is named tessaryn-browser-host (any ASCII case)
//   2. update installer — the switch --tessaryn-apply-update
//   3. update smoke test — the switch --tessaryn-update-smoke-exit: exit 0 at once
//   4. desktop application — one primary per user; a second start activates it and exits 0. With
//      a window it may run in another program, which then takes over this process first of all.
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "app/app.hpp"
#include "common/result.hpp"

namespace tessaryn::app {

// Exit codes of the process.
inline constexpr int kExitOk = 0;
inline constexpr int kExitHostFailed = 1;              // the browser host failed (or is not built in)
inline constexpr int kExitWindowProgramFailed = 1;     // the program of the window could not be started
inline constexpr int kExitUpdateInstallerMissing = 2;  // this build has no update installer yet
inline constexpr int kExitNoInstanceGuard = 3;         // no runtime folder or instance lock: refused
inline constexpr int kExitStartFailed = 4;             // set-up or start of the desktop role failed
inline constexpr int kExitContextFailed = 101;         // the application context could not be made

inline constexpr std::string_view kBrowserHostName = "tessaryn-browser-host";
inline constexpr std::string_view kApplyUpdateSwitch = "--tessaryn-apply-update";
inline constexpr std::string_view kUpdateSmokeExitSwitch = "--tessaryn-update-smoke-exit";

// Whether an executable file name selects the host role: exactly the 21 bytes of the host name,
// ASCII case ignored. Linux executables have no extension, so the whole file name is compared
// (a copy named tessaryn-browser-host.old is not the host).
bool is_browser_host_name(std::string_view file_name);

// The same for the running executable (/proc/self/exe); false when its path cannot be read.
bool is_browser_host_invocation();

// Whether the desktop role shows a window: not with the switch --headless and not without an X
// display (the process then runs headless, as before the window existed).
bool wants_window(int argc, char** argv);

// The roles other subsystems provide; an empty one is not part of this build.
struct RoleHooks {
  std::function<Status()> run_browser_host;
  std::function<void()> run_update_installer;
  // The housekeeping body, given the data folder; run once, after a delay, on its own thread.
  std::function<void(const std::filesystem::path&)> cleanup_old_update_files;
  // The whole application with every feature wired (run_app's `build`); empty: the core alone.
  AppBuilder compose;
  // The desktop window (run_app's `desktop`); empty: the desktop role runs headless.
  DesktopShell run_desktop;
  // The desktop role in the program that has the window: replaces this process with it before
  // anything else of the role (instance lock, runtime folder) and answers the exit code only when
  // that failed. Set instead of `run_desktop` by a program built without the window.
  std::function<int()> run_window_program;
  // A start of the desktop role that fails before its window: the reason, in the user's words, is
  // shown (a dialog of the window program, since a start from the desktop's menu shows no
  // standard error); empty: standard error only.
  std::function<void(const std::string& message)> show_start_failure;
};

// What a start that found no usable runtime folder tells the user; `detail` is the folder's fault.
std::string runtime_folder_failure_text(std::string_view detail);

// Starts the detached housekeeping thread: it waits `delay`, then runs `cleanup` on `data_dir`.
void spawn_startup_cleanup_thread(std::filesystem::path data_dir,
                                  std::function<void(const std::filesystem::path&)> cleanup,
                                  std::chrono::milliseconds delay = std::chrono::seconds(3));

// The body of main(): chooses the role, runs it and answers the process's exit code.
int run_process_main(int argc, char** argv, const RoleHooks& hooks = {});

}  // namespace tessaryn::app
