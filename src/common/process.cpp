#include "common/process.hpp"

#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>

namespace tessaryn {
void harden_process() noexcept {
  umask(077);
  prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

void tune_allocator() noexcept {
  // 32 MiB is the largest mapping threshold the allocator takes on a 64-bit system.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 128 << 20);
  mallopt(M_MXFAST, 0);
}

namespace {
sigset_t quit_signal_set() noexcept {
  sigset_t quit;
  sigemptyset(&quit);
  sigaddset(&quit, SIGTERM);
  sigaddset(&quit, SIGINT);
  sigaddset(&quit, SIGHUP);
  return quit;
}
}  // namespace

void block_quit_signals() noexcept {
  const sigset_t quit = quit_signal_set();
  pthread_sigmask(SIG_BLOCK, &quit, nullptr);
}

void wait_for_quit_signal() noexcept {
  const sigset_t quit = quit_signal_set();
  int signal_number = 0;
  while (sigwait(&quit, &signal_number) != 0) {
  }
}
}  // namespace tessaryn
