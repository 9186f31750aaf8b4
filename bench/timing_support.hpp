#pragma once
// What the benchmarks share: a fatal exit with the benchmark's name, elapsed times and medians, the
// median of timed runs after a warm-up, the raw write + fsync that the vault saves are measured
// against, and this process's peak resident size.
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "support/peak_memory.hpp"

namespace tessaryn::timing {

[[noreturn]] inline void die_in(const char* bench, const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s: %s: %s\n", bench, what, detail.c_str());
  std::exit(1);
}

inline double ms_since(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since).count();
}

// Milliseconds one call of `body` takes.
template <typename F>
double ms_of(F&& body) {
  const auto start = std::chrono::steady_clock::now();
  body();
  return ms_since(start);
}

// The middle value (the mean of the two middle ones for an even count).
inline double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

template <typename F>
double median_ms(int runs, F&& run) {
  run();  // warm-up
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) times.push_back(ms_of(run));
  return median(std::move(times));
}

inline void raw_write(const char* bench, const std::string& path, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) die_in(bench, "open", path);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) die_in(bench, "write", path);
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) die_in(bench, "fsync", path);
  ::close(fd);
}

// This process's resident size after handing unused memory back and restarting its peak, and
// the peak since, in bytes: a step's growth is the second after it less the first before it.
inline std::size_t reset_peak_resident(const char* bench) {
  const std::size_t kib = testing::reset_peak_resident_kib();
  if (kib == 0) die_in(bench, "status", "VmRSS");
  return kib * 1024;
}
inline std::size_t peak_resident_bytes(const char* bench) {
  const std::size_t kib = testing::status_kib("VmHWM:");
  if (kib == 0) die_in(bench, "status", "VmHWM");
  return kib * 1024;
}

}  // namespace tessaryn::timing
