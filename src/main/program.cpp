/*
 * Supplies the process roles with their actions: composing the application, serving the browser
 * host, running the update installer and clearing old update files. The hooks only capture what
 * they need and do their work when called, so a caller may replace one beforehand. Starting the
 * window program is separate and replaces the current process.
 */
#include "main/program.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "browser_integration/host.hpp"
#include "main/compose.hpp"
#include "platform/paths.hpp"
#include "update/installer.hpp"

namespace tessaryn::composition {

app::RoleHooks program_role_hooks(int argc, char** argv) {
  app::RoleHooks hooks;
  hooks.compose = [] { return compose_app(); };
  hooks.run_browser_host = [argc, argv]() -> Status {
    // A browser that closed its end is a failed write (exit 1), not a signal.
    signal(SIGPIPE, SIG_IGN);
    auto env = browser_integration::browser_host_env_from_process();
    if (!env) return fail(env.error());
    // Skips the program name; min() keeps the start within the array when argc is 0. The views
    // point into argv, which must outlive the call.
    std::vector<std::string_view> args(argv + std::min(argc, 1), argv + argc);
    return browser_integration::run_browser_host(args, STDIN_FILENO, STDOUT_FILENO, *env);
  };
  hooks.run_update_installer = [argc, argv] {
    const std::vector<std::string> args(argv, argv + argc);
    (void)update::run_update_helper(args, update::program_installer_context());
  };
  hooks.cleanup_old_update_files = [](const std::filesystem::path& data_dir) {
    update::cleanup_old_update_files(data_dir, platform::running_executable());
  };
  return hooks;
}

int exec_window_program(char** argv) {
  const std::filesystem::path self = platform::running_executable();
  if (self.empty()) {
    std::fprintf(stderr, "tessaryn: unable to find this program's folder, so %s cannot be started\n",
                 std::string(kWindowProgramName).c_str());
    return app::kExitWindowProgramFailed;
  }
  const std::filesystem::path program = self.parent_path() / kWindowProgramName;
  // On success execv does not return, so everything below is the failure path.
  execv(program.c_str(), argv);
  // Saved at once, because later library calls may overwrite errno.
  const int err = errno;
  std::fprintf(stderr, "tessaryn: unable to start the window program %s: %s\n", program.c_str(), std::strerror(err));
  return app::kExitWindowProgramFailed;
}

}  // namespace tessaryn::composition
