// tessaryn-fakes: starts the fake services on 127.0.0.1 and prints, one per line, the NAME=value
// settings that point the program at them, the control address last; then serves until its
// standard input ends or SIGINT, SIGTERM or SIGHUP comes. With --https the fakes speak TLS under
// a fresh test CA (TESSARYN_CA_FILE); --range-breached PASSWORD:COUNT (repeatable) fills the range
// service's table and --range-delay-ms N holds each of its answers N ms; --exposure-account
// EMAIL:NAME[,NAME]... and --exposure-breach NAME (both repeatable) fill the exposure service's
// tables and --exposure-delay-ms N holds its answers. README.md beside this file describes the
// lines and routes.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "fakes/fake_services.hpp"

int main(int argc, char** argv) {
  using tessaryn::fakes::FakeServices;
  bool https = false;
  std::vector<std::pair<std::string, std::uint64_t>> breached;
  int range_delay_ms = 0;
  std::vector<std::pair<std::string, std::vector<std::string>>> accounts;
  std::vector<std::string> breaches;
  int exposure_delay_ms = 0;
  const auto usage = [&] {
    std::fprintf(stderr,
                 "usage: %s [--https] [--range-breached PASSWORD:COUNT]... [--range-delay-ms N]"
                 " [--exposure-account EMAIL:NAME[,NAME]...]... [--exposure-breach NAME]... [--exposure-delay-ms N]\n",
                 argv[0]);
    return 2;
  };
  // A whole unsigned decimal, nothing else.
  const auto number = [](std::string_view text, auto& out) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return !text.empty() && ec == std::errc() && end == text.data() + text.size();
  };
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--https") {
      https = true;
    } else if (a == "--range-breached" && i + 1 < argc) {
      // The count follows the last colon, so a password may hold colons.
      const std::string_view v = argv[++i];
      const auto colon = v.rfind(':');
      std::uint64_t count = 0;
      if (colon == v.npos || colon == 0 || !number(v.substr(colon + 1), count)) return usage();
      breached.emplace_back(std::string(v.substr(0, colon)), count);
    } else if (a == "--range-delay-ms" && i + 1 < argc) {
      if (!number(argv[++i], range_delay_ms) || range_delay_ms < 0) return usage();
    } else if (a == "--exposure-account" && i + 1 < argc) {
      const std::string_view v = argv[++i];
      const auto colon = v.rfind(':');
      if (colon == v.npos || colon == 0) return usage();
      std::vector<std::string> names;
      for (std::string_view rest = v.substr(colon + 1); !rest.empty();) {
        const auto comma = rest.find(',');
        names.emplace_back(rest.substr(0, comma));
        rest = comma == rest.npos ? std::string_view() : rest.substr(comma + 1);
      }
      accounts.emplace_back(std::string(v.substr(0, colon)), std::move(names));
    } else if (a == "--exposure-breach" && i + 1 < argc) {
      breaches.emplace_back(argv[++i]);
    } else if (a == "--exposure-delay-ms" && i + 1 < argc) {
      if (!number(argv[++i], exposure_delay_ms) || exposure_delay_ms < 0) return usage();
    } else {
      return usage();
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
  for (const auto& [password, count] : breached) fakes.range().add_breached(password, count);
  fakes.range().set_delay_ms(range_delay_ms);
  for (auto& [email, names] : accounts) fakes.exposure().add_account(email, std::move(names));
  for (const std::string& name : breaches) fakes.exposure().add_breach(name, name + " title");
  fakes.exposure().set_delay_ms(exposure_delay_ms);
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
