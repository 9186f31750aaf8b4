// tessaryn-fakes: starts the fake services on 127.0.0.1 and prints, one per line, the NAME=value
// settings that point the program at them, the control address last; then serves until its
// standard input ends or SIGINT, SIGTERM or SIGHUP comes. With --https the fakes speak TLS under
// a fresh test CA (TESSARYN_CA_FILE). README.md beside this file describes the lines and routes.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "fakes/fake_services.hpp"

int main(int argc, char** argv) {
  using tessaryn::fakes::FakeServices;
  bool https = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--https") == 0) {
      https = true;
    } else {
      std::fprintf(stderr, "usage: %s [--https]\n", argv[0]);
      return 2;
    }
  }
  // Blocked before any thread starts, so only sigwait below receives them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  FakeServices fakes(https ? FakeServices::Scheme::https : FakeServices::Scheme::http);
  for (const auto& [name, value] : fakes.environment()) std::printf("%s=%s\n", name.c_str(), value.c_str());
  std::printf("TESSARYN_FAKES_CONTROL=%s\n", fakes.control_url().c_str());
  std::fflush(stdout);

  // The end of standard input stops the fakes as a signal does.
  std::thread([] {
    char buf[256];
    for (;;) {
      const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
      if (n == 0 || (n < 0 && errno != EINTR)) break;
    }
    ::kill(::getpid(), SIGTERM);
  }).detach();

  int received = 0;
  sigwait(&stop_signals, &received);
  return 0;
}
