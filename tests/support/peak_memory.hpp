#pragma once
// How much resident memory a piece of work takes at its peak, measured in a forked child so the
// measure starts from a small, settled process and nothing the work allocates stays behind. The
// child makes its input, sets its peak resident size back to the current one (clear_refs 5),
// runs the work and reports the peak's growth and a one-word answer of the work.
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

namespace tessaryn::testing {

struct PeakGrowth {
  std::size_t bytes = 0;        // peak resident size during the work, less the size before it
  std::size_t input_bytes = 0;  // the size of the input the child made
  std::string answer;           // the work's word (no white space)
};

// A field of /proc/self/status in KiB ("VmRSS:", "VmHWM:"); 0 when it cannot be read.
inline std::size_t status_kib(std::string_view field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(field)) return std::strtoull(line.c_str() + field.size(), nullptr, 10);
  return 0;
}

// Hands what the allocator holds unused back to the system and starts the peak resident size
// again from the current one; answers the resident size then, in KiB. What a step adds to it is
// status_kib("VmHWM:") after the step less this.
inline std::size_t reset_peak_resident_kib() {
  ::malloc_trim(0);
  {
    std::ofstream reset("/proc/self/clear_refs");
    reset << "5";
  }
  return status_kib("VmRSS:");
}

// `make()` gives the input text; `work(text)` returns a word. Nothing when the child fails.
template <typename Make, typename Work>
std::optional<PeakGrowth> peak_growth_in_child(Make&& make, Work&& work) {
  int fds[2];
  if (::pipe(fds) != 0) return std::nullopt;
  const pid_t pid = ::fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    ::close(fds[0]);
    const std::string text = make();
    const std::size_t before = reset_peak_resident_kib();
    const std::string answer = work(std::string_view(text));
    const std::size_t peak = status_kib("VmHWM:");
    char line[256];
    const int n = std::snprintf(line, sizeof line, "%zu %zu %.200s\n", (peak - before) * 1024, text.size(),
                                answer.c_str());
    const bool written = n > 0 && ::write(fds[1], line, static_cast<std::size_t>(n)) == n;
    ::_exit(written && before != 0 && peak != 0 ? 0 : 2);
  }
  ::close(fds[1]);
  std::string report;
  char buffer[256];
  for (ssize_t got; (got = ::read(fds[0], buffer, sizeof buffer)) > 0;) report.append(buffer, static_cast<std::size_t>(got));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  PeakGrowth out;
  char word[256] = {};
  if (std::sscanf(report.c_str(), "%zu %zu %255s", &out.bytes, &out.input_bytes, word) != 3) return std::nullopt;
  out.answer = word;
  return out;
}

}  // namespace tessaryn::testing
