#include "app/roles.hpp"
#include "common/process.hpp"
#include "main/program.hpp"
#include "shell/desktop.hpp"

// The whole program, window included.
int main(int argc, char** argv) {
  tessaryn::harden_process();
  tessaryn::reuse_large_buffers();
  tessaryn::app::RoleHooks hooks = tessaryn::composition::program_role_hooks(argc, argv);
  if (tessaryn::app::wants_window(argc, argv)) hooks.run_desktop = tessaryn::shell::run_desktop;
  return tessaryn::app::run_process_main(argc, argv, hooks);
}
