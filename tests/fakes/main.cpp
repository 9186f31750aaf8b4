// tessaryn-fakes: starts the fake services on 127.0.0.1 and prints, one per line, the
// NAME=value environment settings that point the program at them, then serves until SIGINT or
// SIGTERM. With --https the fakes speak TLS under a fresh test CA (TESSARYN_CA_FILE).
#include <csignal>
#include <cstdio>
#include <cstring>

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
  // Block the stop signals before any thread starts, so only sigwait below receives them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  FakeServices fakes(https ? FakeServices::Scheme::https : FakeServices::Scheme::http);
  for (const auto& [name, value] : fakes.environment()) std::printf("%s=%s\n", name.c_str(), value.c_str());
  std::fflush(stdout);

  int received = 0;
  sigwait(&stop_signals, &received);
  return 0;
}
