#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>
#include <vector>

#include "app/roles.hpp"
#include "browser_integration/host.hpp"
#include "common/process.hpp"
#include "main/compose.hpp"
#include "shell/desktop.hpp"

int main(int argc, char** argv) {
  tessaryn::harden_process();
  tessaryn::reuse_large_buffers();
  tessaryn::app::RoleHooks hooks;
  hooks.compose = [] { return tessaryn::composition::compose_app(); };
  hooks.run_browser_host = [argc, argv]() -> tessaryn::Status {
    // A browser that closed its end is a failed write (exit 1), not a signal.
    signal(SIGPIPE, SIG_IGN);
    auto env = tessaryn::browser_integration::browser_host_env_from_process();
    if (!env) return tessaryn::fail(env.error());
    std::vector<std::string_view> args(argv + std::min(argc, 1), argv + argc);
    return tessaryn::browser_integration::run_browser_host(args, STDIN_FILENO, STDOUT_FILENO, *env);
  };
  if (tessaryn::shell::wants_window(argc, argv)) hooks.run_desktop = tessaryn::shell::run_desktop;
  return tessaryn::app::run_process_main(argc, argv, hooks);
}
