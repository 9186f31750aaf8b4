#include "app/roles.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>
#include <thread>

#include "app/app.hpp"
#include "common/utf8.hpp"
#include "platform/instance.hpp"
#include "platform/paths.hpp"

namespace tessaryn::app {

namespace {

bool has_argument(int argc, char** argv, std::string_view wanted) {
  for (int i = 1; i < argc; ++i)
    if (argv[i] != nullptr && wanted == argv[i]) return true;
  return false;
}

void show_failure(const RoleHooks& hooks, const std::string& message) {
  if (hooks.show_start_failure) hooks.show_start_failure(message);
}

// Step 4 of the role order, before anything else of the desktop role: the lock is held from here
// on. Answers the exit code when this process must end, or -1 when it is the primary.
int take_primary_role(platform::InstanceLock& lock, platform::ActivationServer& activation, const RoleHooks& hooks) {
  auto runtime_dir = platform::prepare_runtime_dir();
  if (!runtime_dir) {
    std::fprintf(stderr, "tessaryn: %s; not starting a second, unguarded instance\n", runtime_dir.error().c_str());
    show_failure(hooks, runtime_folder_failure_text(runtime_dir.error()));
    return kExitNoInstanceGuard;
  }
  auto outcome = platform::InstanceLock::acquire(*runtime_dir, lock);
  if (!outcome) {
    std::fprintf(stderr, "tessaryn: unable to take the instance lock %s; not starting unguarded\n",
                 outcome.error().c_str());
    show_failure(hooks, "Tessaryn 无法取得单实例锁，为避免两个不受保护的实例同时打开保险箱，本次启动已停止。\n\n详细信息：" +
                            outcome.error());
    return kExitNoInstanceGuard;
  }
  if (*outcome == platform::InstanceLock::Outcome::AlreadyRunning) {
    // The primary may still be starting and not listen yet; either way this start ends quietly.
    (void)platform::request_activation(*runtime_dir);
    return kExitOk;
  }
  // Without the endpoint a second start cannot bring this one to the front, but the lock still
  // keeps it out, so the start goes on.
  (void)activation.bind(*runtime_dir, getuid());
  return -1;
}

}  // namespace

std::string runtime_folder_failure_text(std::string_view detail) {
  return "Tessaryn 无法准备自己的运行文件夹（它只能是当前用户私有的文件夹），为避免两个不受保护的实例同时打开保险箱，"
         "本次启动已停止。请检查该文件夹的所有者和权限后重新启动。\n\n详细信息：" +
         std::string(detail);
}

bool is_browser_host_name(std::string_view file_name) {
  return ascii_iequals(file_name, kBrowserHostName);
}

bool is_browser_host_invocation() {
  const auto exe = platform::running_executable();
  return !exe.empty() && is_browser_host_name(exe.filename().native());
}

bool wants_window(int argc, char** argv) {
  if (has_argument(argc, argv, "--headless")) return false;
  const char* display = std::getenv("DISPLAY");
  return display != nullptr && display[0] != '\0';
}

void spawn_startup_cleanup_thread(std::filesystem::path data_dir,
                                  std::function<void(const std::filesystem::path&)> cleanup,
                                  std::chrono::milliseconds delay) {
  // Started before the application blocks the quit signals: the thread takes every signal
  // blocked, so a SIGTERM still reaches the thread that ends the application cleanly.
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &previous);
  struct Restore {
    sigset_t* mask;
    ~Restore() { pthread_sigmask(SIG_SETMASK, mask, nullptr); }
  } restore{&previous};
  std::thread([data_dir = std::move(data_dir), cleanup = std::move(cleanup), delay] {
    std::this_thread::sleep_for(delay);
    cleanup(data_dir);
  }).detach();
}

int run_process_main(int argc, char** argv, const RoleHooks& hooks) {
  if (is_browser_host_invocation()) {
    if (!hooks.run_browser_host) {
      std::fputs("tessaryn: the browser host is not part of this build\n", stderr);
      return kExitHostFailed;
    }
    // The host's failure text is not printed: stdout/stderr belong to the browser's protocol.
    return hooks.run_browser_host() ? kExitOk : kExitHostFailed;
  }
  if (has_argument(argc, argv, kApplyUpdateSwitch)) {
    if (!hooks.run_update_installer) {
      std::fputs("tessaryn: the update installer is not part of this build\n", stderr);
      return kExitUpdateInstallerMissing;
    }
    hooks.run_update_installer();
    return kExitOk;
  }
  if (has_argument(argc, argv, kUpdateSmokeExitSwitch)) return kExitOk;
  if (hooks.run_window_program) return hooks.run_window_program();

  // Both live until the process ends.
  static platform::InstanceLock instance_lock;
  static platform::ActivationServer activation;
  if (int code = take_primary_role(instance_lock, activation, hooks); code >= 0) return code;

  if (hooks.cleanup_old_update_files) {
    try {
      spawn_startup_cleanup_thread(platform::resolve_app_data_dir(), hooks.cleanup_old_update_files);
    } catch (const std::system_error&) {
      std::fputs("tessaryn: unable to start the housekeeping thread\n", stderr);
      show_failure(hooks, "Tessaryn 无法创建启动所需的线程，本次启动已停止。请关闭其他程序后重试。");
      return kExitStartFailed;
    }
  }
  return run_app(activation, hooks.compose, hooks.run_desktop);
}

}  // namespace tessaryn::app
