/*
 * Hardens the process before run_process_main runs and sets the exit code.
 */
#include "app/roles.hpp"
#include "common/process.hpp"

int main(int argc, char** argv) {
  tessaryn::harden_process();
  return tessaryn::app::run_process_main(argc, argv);
}
