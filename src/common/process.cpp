#include "common/process.hpp"

#include <cstdlib>

#include <malloc.h>
#include <openssl/crypto.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>

#include "common/secret.hpp"

namespace tessaryn {
void harden_process() noexcept {
  umask(077);
  prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

namespace {
// OpenSSL's hooks carry the caller's file and line.
void* openssl_malloc(std::size_t size, const char*, int) { return std::malloc(size); }
void* openssl_realloc(void* block, std::size_t size, const char*, int) { return wiping_realloc(block, size); }
void openssl_free(void* block, const char*, int) { wiping_free(block); }
}  // namespace

void tune_allocator() noexcept {
  // OpenSSL's record buffers hold the decrypted TLS stream (the services' answers): zeroed when
  // freed. Taken only before OpenSSL's first allocation, which is why this runs first at start.
  CRYPTO_set_mem_functions(openssl_malloc, openssl_realloc, openssl_free);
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
