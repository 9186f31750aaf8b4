#include "app/roles.hpp"
#include "common/process.hpp"
#include "main/program.hpp"

// Every role without the GUI libraries; a start with a window becomes tessaryn-desktop.
int main(int argc, char** argv) {
  tessaryn::harden_process();
  tessaryn::tune_allocator();
  tessaryn::app::RoleHooks hooks = tessaryn::composition::program_role_hooks(argc, argv);
  if (tessaryn::app::wants_window(argc, argv))
    hooks.run_window_program = [argv] { return tessaryn::composition::exec_window_program(argv); };
  return tessaryn::app::run_process_main(argc, argv, hooks);
}
