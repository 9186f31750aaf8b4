#include "app/roles.hpp"
#include "common/process.hpp"
#include "main/compose.hpp"
#include "shell/desktop.hpp"

int main(int argc, char** argv) {
  tessaryn::harden_process();
  tessaryn::reuse_large_buffers();
  tessaryn::app::RoleHooks hooks;
  hooks.compose = [] { return tessaryn::composition::compose_app(); };
  if (tessaryn::shell::wants_window(argc, argv)) hooks.run_desktop = tessaryn::shell::run_desktop;
  return tessaryn::app::run_process_main(argc, argv, hooks);
}
